#pragma once
// fernlock's own OpenSSL library context, inside the codec only.

struct ossl_lib_ctx_st;

namespace fernet::detail {

// The context every algorithm is fetched in and every random byte drawn
// from: OpenSSL's default provider, loaded explicitly, and no configuration
// file, so that OPENSSL_CONF or a system openssl.cnf can neither swap the
// implementation of AES, HMAC or the random generator nor break them. Made
// on first use, thread-safely; lives until the process ends. Throws
// CryptoError if OpenSSL cannot make it.
ossl_lib_ctx_st* openssl_context();

}  // namespace fernet::detail
