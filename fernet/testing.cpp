/*
 * Reaches the codec's private parts through two friend structs, KeyBytes for key bytes and
 * SealerAt for a Sealer with a chosen time and IV.
 */
#include "fernet/testing.hpp"

#include "fernet/internal.hpp"

namespace fernet {
namespace detail {

// Sealer befriends exactly this name in fernet::detail, which opens its private constructor.
struct SealerAt {
    static Sealer make(const Key& key, std::uint64_t timestamp, const Iv& iv) { return Sealer(key, timestamp, iv); }
};

}  // namespace detail

namespace testing {

Key key_from_bytes(std::span<const std::uint8_t, kKeySize> bytes) { return detail::KeyBytes::make(bytes); }
// The view points into the key's own buffer, so it must not outlive the key.
std::span<const std::uint8_t, 16> signing_key(const Key& key) { return detail::KeyBytes::signing(key); }
std::span<const std::uint8_t, 16> encryption_key(const Key& key) { return detail::KeyBytes::encryption(key); }

Sealer sealer_at(const Key& key, std::uint64_t timestamp, const Iv& iv) {
    return detail::SealerAt::make(key, timestamp, iv);
}

std::string encrypt_at(const Key& key, std::span<const std::uint8_t> plaintext, std::uint64_t timestamp, const Iv& iv) {
    Sealer sealer = sealer_at(key, timestamp, iv);
    return detail::seal_whole(sealer, plaintext);
}

}  // namespace testing
}  // namespace fernet
