// expect: deleted|implicitly-deleted
// A piece or blocks exist once: a copy kept back could be handed in again.
#include "fernet/fernet.hpp"

#include <utility>

void keep(fernet::Decryption& decryption, fernet::SecureBuffer work, std::span<const char> text) {
    auto blocks = decryption.decode(text, std::move(work));
#ifdef FERNLOCK_BREAK
    fernet::Decryption::Blocks copy = *blocks;
#else
    fernet::Decryption::Blocks copy = std::move(*blocks);
#endif
    (void)copy;
}
