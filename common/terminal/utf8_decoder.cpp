#include "common/terminal/utf8_decoder.hpp"

#include <utf8proc.h>

namespace terminal {

namespace {

// The length of the sequence that a byte starts, 0 for one that starts none.
int sequence_length(unsigned char byte) {
    if (byte < 0x80) return 1;
    if (byte < 0xc2) return 0;  // a continuation byte, or the start of an overlong form
    if (byte < 0xe0) return 2;
    if (byte < 0xf0) return 3;
    if (byte < 0xf5) return 4;
    return 0;
}

}  // namespace

std::optional<char32_t> Utf8Decoder::take(unsigned char byte) {
    if (have_ != 0 && (byte & 0xc0) != 0x80) have_ = 0;  // cut short: this byte starts anew
    if (have_ == 0) {
        need_ = sequence_length(byte);
        if (need_ == 0) return std::nullopt;
        if (need_ == 1) return byte;
    }
    bytes_[have_++] = byte;
    if (have_ < need_) return std::nullopt;
    have_ = 0;
    // utf8proc judges the whole sequence: overlong forms, surrogates and
    // values past U+10FFFF are refused there.
    utf8proc_int32_t cp = 0;
    if (utf8proc_iterate(bytes_, need_, &cp) != need_) return std::nullopt;
    return static_cast<char32_t>(cp);
}

}  // namespace terminal
