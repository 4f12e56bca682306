#pragma once
// Doors into the codec for tests, benchmarks and fuzzing only: a key made
// from given bytes and its bytes read back, and sealing under a chosen time
// and IV, the seam through which the published vectors are reproduced. The
// program neither includes this header nor links its library (the test
// command checks): an IV used twice under one key gives plaintext away.

#include "fernet/fernet.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace fernet::testing {

Key key_from_bytes(std::span<const std::uint8_t, kKeySize> bytes);
std::span<const std::uint8_t, 16> signing_key(const Key& key);
std::span<const std::uint8_t, 16> encryption_key(const Key& key);

Sealer sealer_at(const Key& key, std::uint64_t timestamp, const Iv& iv);
std::string encrypt_at(const Key& key, std::span<const std::uint8_t> plaintext, std::uint64_t timestamp, const Iv& iv);

}  // namespace fernet::testing
