#pragma once

#include <optional>

namespace terminal {

// Characters from the bytes a terminal sends, one byte at a time, as they
// arrive. What is not UTF-8 is dropped, and only that: a stray Latin-1 byte,
// a lone continuation byte, a sequence cut short by a byte that cannot
// continue it (that byte then counts as a start of its own), an overlong
// form, a surrogate or a value past U+10FFFF.
class Utf8Decoder {
public:
    // The character that this byte completes, if any.
    std::optional<char32_t> take(unsigned char byte);

private:
    unsigned char bytes_[4] = {};
    int have_ = 0;
    int need_ = 0;
};

}  // namespace terminal
