// expect: private|protected|no matching|deleted
// Nothing but an Opener whose HMAC verified makes a Verified.
#include "fernet/fernet.hpp"

#include <optional>
#include <utility>

std::optional<fernet::Verified> verified(fernet::Opener& opener) {
#ifdef FERNLOCK_BREAK
    return fernet::Verified(fernet::detail::CipherCtx{}, 0, fernet::SameRead{});
#else
    return std::move(opener.finish().verified);
#endif
}
