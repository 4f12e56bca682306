#pragma once
// Bit-at-a-time base64url, independent of the table and vector code it checks.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::string reference_encode(const std::vector<std::uint8_t>& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0, bits = 0;
    for (auto b : in) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) out += abc[(acc >> (bits -= 6)) & 63];
    }
    if (bits) out += abc[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

// Characters that must never pass in place of a valid one.
inline constexpr char kBadCharacters[] = {'+', '/', '=', ' ', '\n', '\x80', '\xff', '\0', '@', '[', '`', '{', '.', ':'};

}  // namespace testsupport
