#pragma once

#include "fernet/fernet.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A decrypted plaintext as a plain vector, to compare with what went in.
inline std::vector<std::uint8_t> plain(const fernet::SecretBytes& s) { return {s.begin(), s.end()}; }

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline fernet::Key key_from_text(std::string_view text) {
    auto key = fernet::Key::parse(as_bytes(text));
    if (!key) throw std::runtime_error("test key text is not a key");
    return std::move(*key);
}

// A plaintext whose bytes differ from position to position, so a misplaced
// block shows.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return v;
}

}  // namespace testsupport
