/*
 * Erases memory through OpenSSL, leaving null or empty ranges alone.
 */
#include "fernet/secure_buffer.hpp"

#include <openssl/crypto.h>

namespace fernet {

void wipe_bytes(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace fernet
