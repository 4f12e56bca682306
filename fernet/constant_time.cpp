#include "fernet/constant_time.hpp"

namespace fernet::constant_time {
namespace {

// All ones if a < b, else zero; for a, b < 2^31, so the difference's top
// bit is the answer.
std::uint32_t below(std::uint32_t a, std::uint32_t b) { return 0u - ((a - b) >> 31); }
std::uint32_t within(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) { return ~below(c, lo) & below(c, hi + 1); }
std::uint32_t equal(std::uint32_t a, std::uint32_t b) { return within(a, b, b); }

// A 6-bit value to its character, by arithmetic on the value's range.
char to_char(std::uint32_t v) {
    std::uint32_t c = v + 'A';                                      // 0..25: 'A'..'Z'
    c += ~below(v, 26) & std::uint32_t{'a' - 'A' - 26};             // 26..51: 'a'..'z'
    c -= ~below(v, 52) & std::uint32_t{('a' - 26) - ('0' - 52)};    // 52..61: '0'..'9'
    c -= equal(v, 62) & std::uint32_t{('0' - 52 + 62) - '-'};       // 62: '-'
    c += equal(v, 63) & std::uint32_t{'_' - ('0' - 52 + 63)};       // 63: '_'
    return static_cast<char>(c & 0xff);
}

// A character to its 6-bit value; `valid` loses its ones unless it is in
// the alphabet.
std::uint32_t from_char(std::uint8_t ch, std::uint32_t& valid) {
    const std::uint32_t c = ch;
    const std::uint32_t upper = within(c, 'A', 'Z'), lower = within(c, 'a', 'z'), digit = within(c, '0', '9');
    const std::uint32_t dash = equal(c, '-'), underscore = equal(c, '_');
    valid &= upper | lower | digit | dash | underscore;
    return (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) | (dash & 62u) |
           (underscore & 63u);
}

}  // namespace

void encode_key(const std::uint8_t* bytes, char* text) {
    // 30 bytes in 10 groups of three, then two bytes and the padding.
    for (std::size_t g = 0; g < 10; ++g) {
        const std::uint32_t n = std::uint32_t{bytes[3 * g]} << 16 | std::uint32_t{bytes[3 * g + 1]} << 8 | bytes[3 * g + 2];
        for (std::size_t k = 0; k < 4; ++k) text[4 * g + k] = to_char((n >> (18 - 6 * k)) & 63);
    }
    const std::uint32_t n = std::uint32_t{bytes[30]} << 16 | std::uint32_t{bytes[31]} << 8;
    for (std::size_t k = 0; k < 3; ++k) text[40 + k] = to_char((n >> (18 - 6 * k)) & 63);
    text[43] = '=';
}

bool decode_key(const char* text, std::uint8_t* bytes) {
    std::uint32_t valid = ~0u;
    for (std::size_t g = 0; g < 10; ++g) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k)
            n = n << 6 | from_char(static_cast<std::uint8_t>(text[4 * g + k]), valid);
        bytes[3 * g] = static_cast<std::uint8_t>(n >> 16);
        bytes[3 * g + 1] = static_cast<std::uint8_t>(n >> 8);
        bytes[3 * g + 2] = static_cast<std::uint8_t>(n);
    }
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 3; ++k) n = n << 6 | from_char(static_cast<std::uint8_t>(text[40 + k]), valid);
    bytes[30] = static_cast<std::uint8_t>(n >> 10);
    bytes[31] = static_cast<std::uint8_t>(n >> 2);
    // Canonical: the two bits past the 32nd byte are zero, and "=" ends it.
    valid &= equal(n & 3, 0);
    valid &= equal(static_cast<std::uint8_t>(text[43]), '=');
    // Whether the text is a key may be known; the key may not.
    std::uint8_t ok = static_cast<std::uint8_t>(valid & 1);
    FERNLOCK_PUBLIC_NOW(&ok, sizeof ok);
    return ok != 0;
}

std::uint8_t space_mask(std::uint8_t c) {
    const std::uint32_t x = c;
    return static_cast<std::uint8_t>((equal(x, ' ') | within(x, '\t', '\r')) & 0xff);
}

}  // namespace fernet::constant_time
