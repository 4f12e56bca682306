#pragma once
// Base64url (RFC 4648, section 5) with "=" padding, strict in what it reads.
//
// The decoder accepts exactly the canonical padded text, optionally with
// ASCII whitespace (space, tab, CR, LF, VT, FF) before and after it. Anything
// else fails: "+" and "/", whitespace inside the text, a length that is not a
// multiple of four, text after the padding, or unused bits that are not zero.
// Strictness means one byte string has exactly one accepted text, so a
// re-encoded token always matches what was read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernet::base64url {

constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes n bytes into encoded_size(n) characters, padded. Returns that count.
std::size_t encode(const std::uint8_t* in, std::size_t n, char* out);
std::string encode(std::span<const std::uint8_t> in);

bool is_space(char c);

// Decodes a text that arrives in pieces of any size.
class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    // Largest number of bytes that update() may write for n characters.
    static constexpr std::size_t max_decoded_size(std::size_t n) { return n / 4 * 3 + 3; }

    // Decodes the next n characters into out, setting out_len to the bytes
    // written. Returns false as soon as the text cannot be valid; the
    // decoder is then spent.
    bool update(const char* in, std::size_t n, std::uint8_t* out, std::size_t& out_len);
    // True when everything seen so far forms a complete text.
    bool finish() const;

private:
    enum class State { leading, body, second_pad, trailing, failed };
    bool slow_char(char c, std::uint8_t* out, std::size_t& out_len);
    State state_ = State::leading;
    std::uint8_t quad_[4] = {};
    unsigned quad_len_ = 0;
};

// One-shot decode of a whole text, with the same rules as Decoder.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace fernet::base64url
