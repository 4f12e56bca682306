// expect: private|protected|no matching
// The program seals under the current time and a fresh IV only: a chosen
// IV, used twice under one key, gives plaintext away.
#include "fernet/fernet.hpp"

void seal(const fernet::Key& key) {
#ifdef FERNLOCK_BREAK
    fernet::Sealer sealer(key, 0, fernet::Iv{});
#else
    fernet::Sealer sealer(key);
#endif
    (void)sealer;
}
