// expect: record
// The bypass: the HMAC computed over the pieces of one token while the
// pieces of another, altered without the key, are recorded for the second
// read. Recording is part of decoding, and nothing else can be recorded.
#include "fernet/fernet.hpp"

#include <utility>

void first_read(fernet::Opener& opener, fernet::SecureBuffer work_a, fernet::SecureBuffer work_b,
                std::span<const char> a, std::span<const char> b) {
    auto piece_a = opener.decode(a, std::move(work_a));
#ifdef FERNLOCK_BREAK
    fernet::TokenTextDecoder other;
    fernet::TokenTextDecoder::Piece piece_b;
    other.update(b.data(), b.size(), work_b.data(), piece_b);
    opener.record(piece_b);
    opener.authenticate(std::move(*piece_a));
#else
    (void)work_b;
    (void)b;
    opener.authenticate(std::move(*piece_a));
#endif
}
