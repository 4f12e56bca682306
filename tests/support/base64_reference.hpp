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

// A character's value in the alphabet, or -1.
inline int reference_value(char c) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto at = c == '\0' ? std::string::npos : abc.find(c);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Text of whole 4-character groups of the alphabet, no padding.
inline std::vector<std::uint8_t> reference_decode(const std::string& text) {
    std::vector<std::uint8_t> out;
    unsigned acc = 0, bits = 0;
    for (char c : text) {
        acc = (acc << 6) | static_cast<unsigned>(reference_value(c));
        bits += 6;
        if (bits >= 8) out.push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
    }
    return out;
}

// Every byte value at `pos` of `text` (whole groups, no padding): the
// alphabet decodes as the reference does, anything else is refused.
// Returns the number of byte values judged wrongly.
template <typename Decode>
int misjudged_bytes_at(const std::string& text, std::size_t pos, Decode decode) {
    int wrong = 0;
    for (int b = 0; b < 256; ++b) {
        std::string changed = text;
        changed[pos] = static_cast<char>(b);
        const auto got = decode(changed);
        if (reference_value(changed[pos]) < 0 ? static_cast<bool>(got) : !got || *got != reference_decode(changed))
            ++wrong;
    }
    return wrong;
}

// Characters that must never pass in place of a valid one.
inline constexpr char kBadCharacters[] = {'+', '/', '=', ' ', '\n', '\x80', '\xff', '\0', '@', '[', '`', '{', '.', ':'};

}  // namespace testsupport
