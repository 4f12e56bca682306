// expect: no matching|cannot convert|no viable conversion|invalid initialization
// A piece decoded anywhere else cannot be handed to the HMAC as one of the
// Opener's: it takes only what its own decode() made.
#include "fernet/fernet.hpp"

#include <utility>

void first_read(fernet::Opener& opener, fernet::SecureBuffer work, std::span<const char> text) {
#ifdef FERNLOCK_BREAK
    fernet::TokenTextDecoder decoder;
    fernet::TokenTextDecoder::Piece piece;
    decoder.update(text.data(), text.size(), work.data(), piece);
    opener.authenticate(std::move(piece));
#else
    auto piece = opener.decode(text, std::move(work));
    opener.authenticate(std::move(*piece));
#endif
}
