// expect: private|protected|incomplete|no member
// A key's bytes are the codec's alone.
#include "fernet/fernet.hpp"

#include <cstdint>

std::uint8_t first_byte(const fernet::Key& key) {
#ifdef FERNLOCK_BREAK
    return key.bytes_.data()[0];
#else
    return key.text().data()[0];
#endif
}
