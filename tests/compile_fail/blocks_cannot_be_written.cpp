// expect: private|protected
// Between the comparison with the first read and decryption, nothing can
// write the blocks: they own their memory and show none of it.
#include "fernet/fernet.hpp"

#include <utility>

void second_read(fernet::Decryption& decryption, fernet::SecureBuffer work, std::span<const char> text) {
    auto blocks = decryption.decode(text, std::move(work));
#ifdef FERNLOCK_BREAK
    blocks->blocks_[0] ^= 1;
#endif
    auto plain = decryption.decrypt(std::move(*blocks));
    (void)plain;
}
