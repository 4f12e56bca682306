#include "fernet/base64url.hpp"

#include <array>
#include <cstring>

namespace fernet::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

// Two output characters for every 12-bit value: one lookup per half of a
// 3-byte group instead of four.
struct PairTable {
    std::array<std::array<char, 2>, 4096> pairs{};
    constexpr PairTable() {
        for (unsigned i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    }
};
constexpr PairTable kPairs;

struct DecodeTable {
    std::array<std::uint8_t, 256> value{};
    constexpr DecodeTable() {
        for (auto& v : value) v = kInvalid;
        for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
};
constexpr DecodeTable kDecode;

inline std::uint8_t value_of(char c) { return kDecode.value[static_cast<unsigned char>(c)]; }

}  // namespace

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t encode(const std::uint8_t* in, std::size_t n, char* out) {
    char* const start = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, kPairs.pairs[v >> 12].data(), 2);
        std::memcpy(out + 2, kPairs.pairs[v & 0xfff].data(), 2);
        out += 4;
    }
    const std::size_t rest = n - i;
    if (rest != 0) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0u);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return static_cast<std::size_t>(out - start);
}

std::string encode(std::span<const std::uint8_t> in) {
    std::string text(encoded_size(in.size()), '\0');
    encode(in.data(), in.size(), text.data());
    return text;
}

bool Decoder::update(const char* in, std::size_t n, std::uint8_t* out, std::size_t& out_len) {
    out_len = 0;
    std::size_t i = 0;
    while (i < n) {
        if (state_ == State::body && quad_len_ == 0) {
            // Whole groups of four alphabet characters: the common case.
            while (i + 4 <= n) {
                const std::uint8_t a = value_of(in[i]), b = value_of(in[i + 1]);
                const std::uint8_t c = value_of(in[i + 2]), d = value_of(in[i + 3]);
                if ((a | b | c | d) & 0xc0) break;
                const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
                out[out_len] = static_cast<std::uint8_t>(v >> 16);
                out[out_len + 1] = static_cast<std::uint8_t>(v >> 8);
                out[out_len + 2] = static_cast<std::uint8_t>(v);
                out_len += 3;
                i += 4;
            }
            if (i == n) break;
        }
        if (!slow_char(in[i], out, out_len)) return false;
        ++i;
    }
    return true;
}

bool Decoder::slow_char(char c, std::uint8_t* out, std::size_t& out_len) {
    const std::uint8_t v = value_of(c);
    switch (state_) {
        case State::leading:
            if (is_space(c)) return true;
            state_ = State::body;
            [[fallthrough]];
        case State::body:
            if (v != kInvalid) {
                quad_[quad_len_++] = v;
                if (quad_len_ == 4) {
                    out[out_len++] = static_cast<std::uint8_t>((quad_[0] << 2) | (quad_[1] >> 4));
                    out[out_len++] = static_cast<std::uint8_t>((quad_[1] << 4) | (quad_[2] >> 2));
                    out[out_len++] = static_cast<std::uint8_t>((quad_[2] << 6) | quad_[3]);
                    quad_len_ = 0;
                }
                return true;
            }
            if (c == '=' && quad_len_ == 2 && (quad_[1] & 0x0f) == 0) {
                out[out_len++] = static_cast<std::uint8_t>((quad_[0] << 2) | (quad_[1] >> 4));
                state_ = State::second_pad;
                return true;
            }
            if (c == '=' && quad_len_ == 3 && (quad_[2] & 0x03) == 0) {
                out[out_len++] = static_cast<std::uint8_t>((quad_[0] << 2) | (quad_[1] >> 4));
                out[out_len++] = static_cast<std::uint8_t>((quad_[1] << 4) | (quad_[2] >> 2));
                state_ = State::trailing;
                return true;
            }
            if (is_space(c) && quad_len_ == 0) {
                state_ = State::trailing;
                return true;
            }
            break;
        case State::second_pad:
            if (c == '=') {
                state_ = State::trailing;
                return true;
            }
            break;
        case State::trailing:
            if (is_space(c)) return true;
            break;
        case State::failed:
            break;
    }
    state_ = State::failed;
    return false;
}

bool Decoder::finish() const {
    return state_ == State::leading || state_ == State::trailing || (state_ == State::body && quad_len_ == 0);
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<std::uint8_t> bytes(Decoder::max_decoded_size(text.size()));
    Decoder decoder;
    std::size_t n = 0;
    if (!decoder.update(text.data(), text.size(), bytes.data(), n) || !decoder.finish()) return std::nullopt;
    bytes.resize(n);
    return bytes;
}

}  // namespace fernet::base64url
