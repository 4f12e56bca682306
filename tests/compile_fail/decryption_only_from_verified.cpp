// expect: no matching|cannot convert|invalid initialization|no viable
// A decryption is had only from a Verified, never from a key alone.
#include "fernet/fernet.hpp"

#include <utility>

void decrypt(const fernet::Key& key, fernet::Verified&& verified) {
#ifdef FERNLOCK_BREAK
    fernet::Decryption decryption(key);
    (void)verified;
#else
    fernet::Decryption decryption(std::move(verified));
    (void)key;
#endif
}
