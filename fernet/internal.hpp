#pragma once
// What the codec shares between its own files and its test doors (the raw
// bytes of a Key, sealing of a whole token). Nothing outside fernet/
// includes this; the test command checks.

#include "fernet/fernet.hpp"

#include <cstring>
#include <span>
#include <string>

namespace fernet::detail {

struct KeyBytes {
    static std::span<const std::uint8_t, 16> signing(const Key& key) {
        return std::span<const std::uint8_t, kKeySize>(key.bytes_.data(), kKeySize).first<16>();
    }
    static std::span<const std::uint8_t, 16> encryption(const Key& key) {
        return std::span<const std::uint8_t, kKeySize>(key.bytes_.data(), kKeySize).last<16>();
    }
    static Key make(std::span<const std::uint8_t, kKeySize> bytes) {
        Key key;
        std::memcpy(key.bytes_.data(), bytes.data(), kKeySize);
        return key;
    }
};

// Seals a whole plaintext in memory, through the same stages as a file.
std::string seal_whole(Sealer& sealer, std::span<const std::uint8_t> plaintext);

}  // namespace fernet::detail
