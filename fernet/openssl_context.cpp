#include "fernet/openssl_context.hpp"

#include "fernet/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace fernet {

void initialize() {
    // Once OpenSSL has initialised itself it never reads a configuration
    // again; initialising it first with this flag means it never does. Its
    // default context is then left unconfigured even for whatever else in
    // the process may use it.
    static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
    if (!done) throw CryptoError("OpenSSL failed: initialisation");
}

namespace detail {
namespace {

struct Library {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* provider = nullptr;

    Library() {
        initialize();
        // A new context loads no configuration unless asked to.
        ctx = OSSL_LIB_CTX_new();
        if (!ctx) return;
        provider = OSSL_PROVIDER_load(ctx, "default");
    }
    // Left to the end of the process: threads still working at exit may
    // hold objects fetched from it.
};

}  // namespace

ossl_lib_ctx_st* openssl_context() {
    static const Library lib;
    if (!lib.ctx) throw CryptoError("OpenSSL could not make a library context");
    if (!lib.provider) throw CryptoError("OpenSSL could not load its default provider");
    return lib.ctx;
}

}  // namespace detail
}  // namespace fernet
