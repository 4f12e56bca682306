#include "fernet/base64url.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define FERNLOCK_BASE64_SSSE3 1
#include <immintrin.h>
#elif defined(__aarch64__)
#define FERNLOCK_BASE64_NEON 1
#include <arm_neon.h>
#endif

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

#ifdef FERNLOCK_BASE64_SSSE3
// Thirty-two characters per step with AVX2, or sixteen with SSSE3; the
// scalar code does the rest. Chosen at run time, so the program still runs
// on any x86-64 processor.
const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// Encodes 12 bytes into 16 characters per step while at least 16 bytes can
// be loaded. Returns the bytes consumed (a multiple of 3).
__attribute__((target("ssse3"))) std::size_t encode_ssse3(const std::uint8_t* in, std::size_t n, char* out) {
    // Each 32-bit lane gets one 3-byte group, arranged so that two 16-bit
    // multiplies move the four 6-bit fields into four bytes.
    const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    // Offset to add to each 6-bit value, chosen by a small class index.
    const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 12, out += 16) {
        __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
        const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i idx = _mm_or_si128(hi, lo);
        // 0..25 -> 13, 26..51 -> 0, 52..63 -> 1..12
        __m128i cls = _mm_subs_epu8(idx, _mm_set1_epi8(51));
        cls = _mm_or_si128(cls, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(_mm_shuffle_epi8(offsets, cls), idx));
    }
    return i;
}

// Character classes by nibble, for checking and decoding 16 or 32
// characters at once with byte shuffles. A character is in the alphabet
// when kInvalidByLow[low nibble] & kClassOfHigh[high nibble] is 0: each bit
// stands for a class of high nibbles, and is set for the low nibbles that
// make no alphabet character with it. Bytes of 0x80 and above fall in the
// class that no low nibble completes.
//   bit 0: 0x2_  only '-' (0x2d)         bit 3: 0x5_  'P'..'Z' (0..a), '_' (f)
//   bit 1: 0x3_  '0'..'9' (0..9)         bit 4: 0x7_  'p'..'z' (0..a)
//   bit 2: 0x4_, 0x6_  all but 0x40, 0x60   bit 5: every other high nibble
#define FERNLOCK_NIBBLE_TABLES                                                                                     \
    const auto invalid_by_low = _mm_setr_epi8(0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x23,     \
                                              0x3b, 0x3b, 0x3a, 0x3b, 0x33);                                     \
    const auto class_of_high = _mm_setr_epi8(0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20,     \
                                             0x20, 0x20, 0x20, 0x20, 0x20);                                      \
    /* What to add to a character for its value, by high nibble; '_' needs 33 more than 'P'..'Z'. */            \
    const auto shift_by_high = _mm_setr_epi8(0, 0, 62 - '-', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, \
                                             0, 0, 0, 0)

// Decodes 16 characters into 12 bytes per step while all 16 are in the
// alphabet and 16 more characters follow the group (so the 16-byte store
// stays inside the caller's slack). Returns the characters consumed.
__attribute__((target("ssse3"))) std::size_t decode_ssse3(const char* in, std::size_t n, std::uint8_t* out) {
    FERNLOCK_NIBBLE_TABLES;
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16, out += 12) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(invalid_by_low, _mm_and_si128(c, nibble)),
                                          _mm_shuffle_epi8(class_of_high, hi));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) break;
        const __m128i under = _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('_')), _mm_set1_epi8(33));
        const __m128i values = _mm_add_epi8(c, _mm_add_epi8(_mm_shuffle_epi8(shift_by_high, hi), under));
        // aaaaaa bbbbbb cccccc dddddd -> 24 bits per lane -> 3 bytes in order.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
    }
    return i;
}

// The same steps as the SSSE3 code, on two 16-character lanes at once.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
    const __m256i spread = _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m256i offsets = _mm256_broadcastsi128_si256(
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0));
    std::size_t i = 0;
    for (; i + 32 <= n; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
        const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                             _mm256_set1_epi32(0x01000010));
        const __m256i idx = _mm256_or_si256(a, b);
        __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
        cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), idx));
    }
    return i;
}

// Stores 32 bytes for every 24 it decodes, so it needs the same slack as
// the SSSE3 code: 32 characters after each group.
__attribute__((target("avx2"))) std::size_t decode_avx2(const char* in, std::size_t n, std::uint8_t* out) {
    FERNLOCK_NIBBLE_TABLES;
    const __m256i low_bad = _mm256_broadcastsi128_si256(invalid_by_low);
    const __m256i high_class = _mm256_broadcastsi128_si256(class_of_high);
    const __m256i high_shift = _mm256_broadcastsi128_si256(shift_by_high);
    const __m256i pack = _mm256_broadcastsi128_si256(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, out += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i bad_low = _mm256_shuffle_epi8(low_bad, _mm256_and_si256(c, nibble));
        if (!_mm256_testz_si256(bad_low, _mm256_shuffle_epi8(high_class, hi))) break;
        const __m256i under = _mm256_and_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('_')), _mm256_set1_epi8(33));
        const __m256i values = _mm256_add_epi8(c, _mm256_add_epi8(_mm256_shuffle_epi8(high_shift, hi), under));
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    }
    return i;
}
#endif

#ifdef FERNLOCK_BASE64_NEON
// NEON is part of every 64-bit ARM processor. The structured loads and
// stores split 3-byte groups and 4-character groups into lanes and join them
// again, so each step reads and writes exactly what it uses.

// Encodes 48 bytes into 64 characters per step. Returns the bytes consumed.
std::size_t encode_neon(const std::uint8_t* in, std::size_t n, char* out) {
    uint8x16x4_t alphabet;
    for (int t = 0; t < 4; ++t) alphabet.val[t] = vld1q_u8(reinterpret_cast<const std::uint8_t*>(kAlphabet) + 16 * t);
    const uint8x16_t low6 = vdupq_n_u8(63);
    std::size_t i = 0;
    for (; i + 48 <= n; i += 48, out += 64) {
        const uint8x16x3_t b = vld3q_u8(in + i);
        uint8x16x4_t idx;
        idx.val[0] = vshrq_n_u8(b.val[0], 2);
        idx.val[1] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), low6);
        idx.val[2] = vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), low6);
        idx.val[3] = vandq_u8(b.val[2], low6);
        uint8x16x4_t chars;
        for (int t = 0; t < 4; ++t) chars.val[t] = vqtbl4q_u8(alphabet, idx.val[t]);
        vst4q_u8(reinterpret_cast<std::uint8_t*>(out), chars);
    }
    return i;
}

// Values of 16 characters, and in `bad` a non-zero byte for each that is
// not in the alphabet. The same nibble classes as the x86-64 code.
inline uint8x16_t neon_values(uint8x16_t c, uint8x16_t& bad) {
    static const std::uint8_t invalid_by_low[16] = {0x25, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,
                                                    0x21, 0x21, 0x23, 0x3b, 0x3b, 0x3a, 0x3b, 0x33};
    static const std::uint8_t class_of_high[16] = {0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10,
                                                   0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
    static const std::uint8_t shift_by_high[16] = {0, 0, 62 - '-', 52 - '0', 256 - 'A', 256 - 'A', 256 + 26 - 'a',
                                                   256 + 26 - 'a', 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8x16_t hi = vshrq_n_u8(c, 4);
    bad = vandq_u8(vqtbl1q_u8(vld1q_u8(invalid_by_low), vandq_u8(c, vdupq_n_u8(0x0f))),
                   vqtbl1q_u8(vld1q_u8(class_of_high), hi));
    const uint8x16_t under = vandq_u8(vceqq_u8(c, vdupq_n_u8('_')), vdupq_n_u8(33));
    return vaddq_u8(c, vaddq_u8(vqtbl1q_u8(vld1q_u8(shift_by_high), hi), under));
}

// Decodes 64 characters into 48 bytes per step while all are in the
// alphabet. Returns the characters consumed.
std::size_t decode_neon(const char* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64, out += 48) {
        const uint8x16x4_t c = vld4q_u8(reinterpret_cast<const std::uint8_t*>(in + i));
        uint8x16_t v[4], bad[4];
        for (int t = 0; t < 4; ++t) v[t] = neon_values(c.val[t], bad[t]);
        if (vmaxvq_u8(vorrq_u8(vorrq_u8(bad[0], bad[1]), vorrq_u8(bad[2], bad[3]))) != 0) break;
        uint8x16x3_t b;
        b.val[0] = vorrq_u8(vshlq_n_u8(v[0], 2), vshrq_n_u8(v[1], 4));
        b.val[1] = vorrq_u8(vshlq_n_u8(v[1], 4), vshrq_n_u8(v[2], 2));
        b.val[2] = vorrq_u8(vshlq_n_u8(v[2], 6), v[3]);
        vst3q_u8(out, b);
    }
    return i;
}
#endif

}  // namespace

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t encode(const std::uint8_t* in, std::size_t n, char* out) {
    char* const start = out;
    std::size_t i = 0;
#ifdef FERNLOCK_BASE64_SSSE3
    if (kHaveAvx2) {
        i = encode_avx2(in, n, out);
        out += i / 3 * 4;
    }
    if (kHaveSsse3) {
        const std::size_t more = encode_ssse3(in + i, n - i, out);
        i += more;
        out += more / 3 * 4;
    }
#endif
#ifdef FERNLOCK_BASE64_NEON
    i = encode_neon(in, n, out);
    out += i / 3 * 4;
#endif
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
#ifdef FERNLOCK_BASE64_SSSE3
            if (kHaveAvx2 && n - i >= 64) {
                const std::size_t used = decode_avx2(in + i, n - i - 32, out + out_len);
                i += used;
                out_len += used / 4 * 3;
            }
            if (kHaveSsse3 && n - i >= 32) {
                const std::size_t used = decode_ssse3(in + i, n - i - 16, out + out_len);
                i += used;
                out_len += used / 4 * 3;
            }
#endif
#ifdef FERNLOCK_BASE64_NEON
            {
                const std::size_t used = decode_neon(in + i, n - i, out + out_len);
                i += used;
                out_len += used / 4 * 3;
            }
#endif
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
