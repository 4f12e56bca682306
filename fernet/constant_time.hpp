#pragma once
// Key text in constant time: no branch and no memory index depends on a
// secret character or byte. Used for the 44 characters of a key only;
// tokens, which are not secret, keep the fast table and SIMD code of
// base64url.hpp.

#include <cstddef>
#include <cstdint>

// A build for the constant-time check runs under valgrind's memcheck with
// secrets marked undefined: a branch or an index that depends on one is
// reported. secret() marks bytes so; public_now() says that bytes computed
// from secrets may be known (a verdict, which characters are whitespace).
// Outside that build both are nothing.
#ifdef FERNLOCK_CT_CHECK
#include <valgrind/memcheck.h>
#define FERNLOCK_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define FERNLOCK_PUBLIC_NOW(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#else
#define FERNLOCK_SECRET(p, n) ((void)(p), (void)(n))
#define FERNLOCK_PUBLIC_NOW(p, n) ((void)(p), (void)(n))
#endif

namespace fernet::constant_time {

// 32 bytes to 43 base64url characters and "=" (44 in all).
void encode_key(const std::uint8_t* bytes, char* text);
// 44 characters, without whitespace, to 32 bytes; false unless they are
// the canonical padded text of 32 bytes. `bytes` is written either way.
bool decode_key(const char* text, std::uint8_t* bytes);
// All ones for ASCII whitespace (space, tab, CR, LF, VT, FF), else zero.
std::uint8_t space_mask(std::uint8_t c);

}  // namespace fernet::constant_time
