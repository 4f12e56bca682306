#pragma once
// The Fernet token codec (version 0x80): keys, and tokens built or checked a
// piece at a time so that files of any size pass through bounded memory.
//
// Token bytes: 0x80 | timestamp (8, big-endian seconds) | IV (16) |
// AES-128-CBC ciphertext with PKCS #7 (16 x k, k >= 1) | HMAC-SHA256 (32)
// over everything before it. The token text is their padded base64url form.
// A key is 32 bytes: the first 16 sign, the last 16 encrypt.
//
// Failures: malformed input is reported by return values (Key::parse,
// Verdict). An OpenSSL call that fails, which only happens when the library
// itself is broken or out of memory, throws CryptoError.

#include "fernet/base64url.hpp"
#include "fernet/secure_buffer.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace fernet {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keeps OpenSSL from ever reading a configuration file (OPENSSL_CONF, the
// system's openssl.cnf). Call it before anything else in the process uses
// OpenSSL; the codec calls it itself on first use, which is enough where
// nothing uses OpenSSL before it. Throws CryptoError if OpenSSL fails.
void initialize();

inline constexpr std::uint8_t kVersion = 0x80;
inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kMacSize = 32;
inline constexpr std::size_t kHeaderSize = 1 + 8 + kBlockSize;          // version, time, IV
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kKeyTextSize = 44;
// Longest key text worth reading: room for the key and generous whitespace.
inline constexpr std::size_t kKeyTextMax = 4096;

using Iv = std::array<std::uint8_t, kBlockSize>;

// Token and token-text sizes for a plaintext of n bytes.
constexpr std::uint64_t token_size(std::uint64_t n) { return kHeaderSize + kMacSize + kBlockSize * (n / kBlockSize + 1); }
constexpr std::uint64_t token_text_size(std::uint64_t n) { return (token_size(n) + 2) / 3 * 4; }

namespace detail {
struct KeyBytes;
struct SealerAt;
}  // namespace detail

// A valid Fernet key. Only the factories make one, so a Key that exists is
// always 32 bytes; its bytes are wiped when it goes away, and only the
// codec itself ever sees them.
class Key {
public:
    // The key in text, or nullopt unless `text` is exactly 44 characters of
    // canonical padded base64url for 32 bytes, optionally surrounded by ASCII
    // whitespace (an editor's line end, CRLF).
    static std::optional<Key> parse(std::span<const std::uint8_t> text);
    // 32 bytes from OpenSSL's CSPRNG. Throws CryptoError if it has no entropy.
    static Key generate();
    // The 44-character text form, in a buffer that wipes itself.
    SecureBuffer text() const;

private:
    friend struct detail::KeyBytes;
    Key() : bytes_(kKeySize) {}
    SecureBuffer bytes_;
};

// Fresh random IV. Throws CryptoError if the CSPRNG fails.
Iv random_iv();

namespace detail {
struct CipherCtxFree { void operator()(evp_cipher_ctx_st* ctx) const; };
struct MacCtxFree { void operator()(evp_mac_ctx_st* ctx) const; };
using CipherCtx = std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree>;
using MacCtx = std::unique_ptr<evp_mac_ctx_st, MacCtxFree>;
}  // namespace detail

// ---- The pieces of a token. Sealing and opening are each split into
// stages that may run on different threads, so that a file of any size
// passes through bounded memory at the pace of its slowest stage. ----

using Tag = std::array<std::uint8_t, kMacSize>;
using Header = std::array<std::uint8_t, kHeaderSize>;

// Version, big-endian timestamp and IV: the first 25 bytes of a token.
Header make_header(std::uint64_t timestamp, const Iv& iv);

// Header, ciphertext and tag to padded base64url text.
class TokenTextEncoder {
public:
    explicit TokenTextEncoder(const Header& header) : header_(header) {}
    // Room that update() needs for n bytes of ciphertext, and finish() needs.
    static constexpr std::size_t max_update_text(std::size_t n) { return (n + 2) / 3 * 4 + 48; }
    static constexpr std::size_t kMaxFinishText = 48;
    std::size_t update(const std::uint8_t* ciphertext, std::size_t n, char* out);
    // Appends the tag and the padding; returns the characters written.
    std::size_t finish(const Tag& tag, char* out);

private:
    std::size_t emit(const std::uint8_t* bytes, std::size_t n, char* out);
    Header header_;
    bool header_sent_ = false;
    std::uint8_t carry_[3] = {};
    std::size_t carry_len_ = 0;
};

// Token text to header and ciphertext blocks, checking the form: base64url,
// version, length and block size, all of which need no key. The final
// block and the tag are held back until the text ends, since until then
// any bytes could be the last.
class TokenTextDecoder {
public:
    struct Piece {
        std::span<const std::uint8_t> header;  // the 25 header bytes, in exactly one piece
        // Whole ciphertext blocks, possibly none, always in `work`: whoever
        // owns `work` may write there (decryption does, in place).
        std::span<std::uint8_t> blocks;
    };
    struct End {
        std::array<std::uint8_t, kBlockSize> last_block;
        Tag tag;
    };
    // Room that update() needs in `work` for n characters.
    static constexpr std::size_t work_size(std::size_t n) { return n / 4 * 3 + 3 + 64; }
    // Reads n more characters. The piece's header points into this object
    // and stays valid until the next call; its blocks point into `work` and
    // stay valid as long as `work` is not given to another call. Returns
    // false as soon as the text cannot be a token.
    bool update(const char* in, std::size_t n, std::uint8_t* work, Piece& piece);
    // At the end of the text: nullopt unless the whole text was a token.
    std::optional<End> finish();
    // Known once the header has been read.
    const std::optional<Iv>& iv() const { return iv_; }
    std::uint64_t timestamp() const { return timestamp_; }

private:
    base64url::Decoder decoder_;
    bool failed_ = false;
    Header header_{};
    std::size_t header_len_ = 0;
    std::optional<Iv> iv_;
    std::uint64_t timestamp_ = 0;
    std::array<std::uint8_t, 64> tail_{};
    std::size_t tail_len_ = 0;
};

// HMAC-SHA256 under the key's first 16 bytes over a token's pieces, in
// order: for telling which key a token was made under. Decrypts nothing.
class TokenMac {
public:
    explicit TokenMac(const Key& key);
    void update(const TokenTextDecoder::Piece& piece);
    // After the last piece: whether the tag in `end` is the one computed,
    // compared in constant time.
    bool verify(const TokenTextDecoder::End& end);

private:
    friend class Sealer;
    friend class Opener;
    void update(std::span<const std::uint8_t> bytes);
    Tag finish();
    detail::MacCtx ctx_;
};

// For text that is not a token: whether it would have the form of one but
// for line breaks put into it (a token wrapped at 64 or 76 columns, as mail
// and some tools do), so that the user can be told how to join it. The
// decoder itself stays strict. Fed the same text in pieces of any size.
class LineBrokenToken {
public:
    void update(const char* in, std::size_t n);
    // True if the text holds a line break inside it and, with every CR
    // and LF taken out, has the form of a token.
    bool finish();
    // False once the text can be no token, line breaks or not.
    bool possible() const { return form_ok_; }

private:
    TokenTextDecoder decoder_;
    std::vector<std::uint8_t> work_;
    std::string joined_;
    bool form_ok_ = true;
    bool seen_text_ = false, breaks_inside_ = false, pending_break_ = false;
};

// Tells whether two reads of the same input gave the same bytes, piece by
// piece, for an input that is authenticated on one read and decrypted on
// another: a value for each piece of the first read is kept, and each piece
// of the second is compared with it before any of it is decrypted.
//
// A value is the whole 16-byte Poly1305 tag of the piece, under one key
// drawn afresh for each object. That one key serves every piece of both
// reads, which is sound only because no value is ever shown to anyone:
// values are compared with each other and dropped, so whoever changes the
// input between the reads learns nothing of the key and cannot aim at an
// equal value. Two different pieces of at most L bytes then get equal
// values with probability at most 8 * ceil(L / 16) / 2^106 (Poly1305's
// differential bound; the key's second half, added to both, cancels out):
// below 2^-87 for the program's pieces, which are under 2^20 bytes. Many
// times faster than a second HMAC-SHA256. Throws CryptoError if OpenSSL
// fails.
class Fingerprint {
public:
    using Value = std::array<std::uint8_t, 16>;
    Fingerprint();
    void update(std::span<const std::uint8_t> bytes);
    // The value of everything since construction or the last call; the
    // next bytes start a new piece under the same keys.
    Value next();

private:
    SecureBuffer key_;
    detail::MacCtx mac_;
};


// Whether a second read of an input gives the pieces of the first, in the
// same order, cut at the same places: each piece of the first read leaves
// its fingerprint, and each piece of the second is compared with the one at
// its position. For a token authenticated on one read and decrypted on
// another, whatever another process does to the file between or during
// the reads.
class SameRead {
public:
    SameRead() = default;
    SameRead(SameRead&&) = default;
    SameRead& operator=(SameRead&&) = default;
    // The first read: each piece in order, then its end.
    void record(const TokenTextDecoder::Piece& piece);
    void record_end(const TokenTextDecoder::End& end);
    // The second read, in order: true if this piece is the one recorded at
    // its position. Once false, always false.
    bool check(const TokenTextDecoder::Piece& piece);
    // True if the end is the one recorded and every piece before it was
    // checked and found equal.
    bool check_end(const TokenTextDecoder::End& end);

private:
    Fingerprint::Value value_of(const TokenTextDecoder::Piece& piece);
    Fingerprint fingerprint_;
    std::vector<Fingerprint::Value> values_;
    std::size_t checked_ = 0;
    bool ended_ = false, failed_ = false;
};

// Seals a plaintext into token text a piece at a time, under a fresh IV and
// the current time. Three stages, which may run on three threads at once:
// encrypt() on one, then authenticate() and encode() on the same piece side
// by side (both only read it). Each stage takes the pieces in the same
// order, and a piece only once encrypt() has returned it.
class Sealer {
public:
    // The key is not kept: the Sealer holds its own keyed cipher and
    // HMAC. Throws CryptoError if OpenSSL fails.
    explicit Sealer(const Key& key);

    // Room that encrypt() needs in its buffer for n bytes of plaintext.
    static constexpr std::size_t room(std::size_t n) { return n + 2 * kBlockSize; }
    // Encrypts the first n bytes of `buffer` (at least room(n) bytes) in
    // place, with the padding after them if `last`; n must be whole blocks
    // but for the last piece. Returns the ciphertext, whole blocks at the
    // start of `buffer`, valid as long as `buffer` is not written.
    std::span<const std::uint8_t> encrypt(std::span<std::uint8_t> buffer, std::size_t n, bool last);
    // The ciphertext encrypt() returned, piece by piece.
    void authenticate(std::span<const std::uint8_t> ciphertext);
    // Room that encode() needs for n bytes of ciphertext.
    static constexpr std::size_t max_text(std::size_t n) { return TokenTextEncoder::max_update_text(n); }
    // The ciphertext encrypt() returned as text into `out`; returns its length.
    std::size_t encode(std::span<const std::uint8_t> ciphertext, char* out);
    // Once every piece has been through every stage: the tag and the text's
    // end into `out` (kMaxFinishText characters at most); returns the length.
    static constexpr std::size_t kMaxFinishText = TokenTextEncoder::kMaxFinishText;
    std::size_t finish(char* out);

private:
    friend struct detail::SealerAt;
    Sealer(const Key& key, std::uint64_t timestamp, const Iv& iv);
    detail::CipherCtx cipher_;
    TokenMac mac_;
    TokenTextEncoder encoder_;
};

enum class Verdict {
    ok,
    not_a_token,    // bad base64url, version, length or block size: no key needed to tell
    not_authentic,  // wrong key, or the token was altered: HMAC or padding
};

class Opener;
class Decryption;

// A token whose tag has verified under its key: the only thing that a
// decryption can be had from. Only an Opener makes one, and it owns all it
// holds: the cipher, keyed and given the token's IV, and what the first
// read saw, for the second read to be compared with.
class Verified {
public:
    Verified(Verified&&) = default;
    Verified& operator=(Verified&&) = delete;
    std::uint64_t timestamp() const { return timestamp_; }

private:
    friend class Opener;
    friend class Decryption;
    Verified(detail::CipherCtx cipher, std::uint64_t timestamp, SameRead&& read)
        : cipher_(std::move(cipher)), timestamp_(timestamp), read_(std::move(read)) {}
    detail::CipherCtx cipher_;
    std::uint64_t timestamp_;
    SameRead read_;
};

// The first read of token text: its form checked, each piece's fingerprint
// recorded and its HMAC computed, so that finish() can say whether it
// verified. Decrypts nothing.
//
// Each step is whole or nothing, and hands on only what the next step
// takes: decode() turns text into a Piece, which owns the memory it was
// decoded into and has been recorded as it is; authenticate() takes that
// Piece alone, the pieces of this Opener in the order decode() made them,
// and gives the memory back. So what the HMAC vouches for is exactly what
// the second read will be compared with. decode() runs on one thread and
// authenticate() may run on another at the same time, on a piece before.
class Opener {
public:
    // The key is not kept: the Opener holds its own keyed HMAC and cipher.
    explicit Opener(const Key& key);

    class Piece {
    public:
        Piece() = default;
        Piece(Piece&&) noexcept = default;
        Piece& operator=(Piece&&) noexcept = default;

    private:
        friend class Opener;
        SecureBuffer work_;
        std::optional<Header> header_;
        std::span<const std::uint8_t> blocks_;  // inside work_'s memory
        const Opener* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    // Decodes `text` into `work`, which must hold at least
    // TokenTextDecoder::work_size(text.size()) bytes, and records what it
    // decoded to. nullopt as soon as the text cannot be a token (the
    // memory is then let go, wiped).
    std::optional<Piece> decode(std::span<const char> text, SecureBuffer&& work);
    // The piece into the HMAC; returns its memory for the next decode().
    // Throws std::logic_error for a piece of another Opener or out of turn.
    SecureBuffer authenticate(Piece&& piece);

    struct Opened {
        Verdict verdict;
        std::optional<Verified> verified;  // set when verdict is ok
    };
    // At the end of the text, once every piece decode() made has been
    // authenticated (std::logic_error if not): not_a_token, not_authentic
    // (the HMAC), or ok with the Verified.
    Opened finish();
    // The time the token says it was made (known once its header was read;
    // vouched for only if it verifies).
    std::uint64_t timestamp() const { return decoder_.timestamp(); }

private:
    TokenTextDecoder decoder_;
    TokenMac mac_;
    detail::CipherCtx cipher_;  // keyed; the IV comes with the Verified
    SameRead read_;
    std::size_t decoded_ = 0;
    std::atomic<std::size_t> authenticated_{0};
};

// The second read of a verified token, which decrypts: each piece is
// compared with the first read's before any of it can be decrypted, and
// the padding is judged only at the end.
//
// As with Opener, each step hands on only what the next takes: decode()
// gives Blocks, which own the memory they were compared in, so nothing can
// write them between the comparison and decrypt(); decrypt() takes the
// Blocks of this Decryption in order and gives a Plaintext, which owns
// that memory until it is let go. decode() runs on one thread; decrypt()
// may run on another at the same time, on a piece before.
class Decryption {
public:
    explicit Decryption(Verified&& verified);

    class Blocks {
    public:
        Blocks() = default;
        Blocks(Blocks&&) noexcept = default;
        Blocks& operator=(Blocks&&) noexcept = default;

    private:
        friend class Decryption;
        SecureBuffer work_;
        std::span<std::uint8_t> blocks_;  // inside work_'s memory
        const Decryption* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    // The plaintext of one piece, in the memory its blocks were in.
    class Plaintext {
    public:
        Plaintext(Plaintext&&) noexcept = default;
        Plaintext& operator=(Plaintext&&) noexcept = default;
        std::span<const std::uint8_t> bytes() const { return bytes_; }
        // The memory, for the next decode(); the plaintext in it is wiped
        // when it is written again or let go.
        SecureBuffer release() && { return std::move(work_); }

    private:
        friend class Decryption;
        Plaintext(SecureBuffer&& work, std::span<const std::uint8_t> bytes)
            : work_(std::move(work)), bytes_(bytes) {}
        SecureBuffer work_;
        std::span<const std::uint8_t> bytes_;
    };

    // Decodes `text` into `work` (TokenTextDecoder::work_size(text.size())
    // bytes at least): its blocks if it is the piece the first read
    // verified at this position; nullopt if not (the input changed), the
    // memory then let go, wiped.
    std::optional<Blocks> decode(std::span<const char> text, SecureBuffer&& work);
    // Decrypts in place. Throws std::logic_error for the Blocks of another
    // Decryption or out of turn.
    Plaintext decrypt(Blocks&& blocks);

    enum class Final { ok, changed, not_authentic };
    // At the end of the text, once every piece was decrypted
    // (std::logic_error if not): compares the end with the first read's,
    // then decrypts the last block and strips its padding into `out` (up
    // to 15 bytes, `n` set). not_authentic: bad padding, under a tag that
    // verified (not made by Fernet).
    Final finish(std::uint8_t* out, std::size_t& n);

private:
    Verified verified_;
    TokenTextDecoder decoder_;
    std::size_t decoded_ = 0;
    std::atomic<std::size_t> decrypted_{0};
};


// ---- Whole tokens in memory, for small data and for tests. ----

// Under the current time and a fresh random IV.
std::string encrypt(const Key& key, std::span<const std::uint8_t> plaintext);

struct Decrypted {
    Verdict verdict = Verdict::not_a_token;
    SecretBytes plaintext;  // empty unless ok; wiped when released
    std::uint64_t timestamp = 0;
};
// Verifies the whole token before any byte of it is decrypted. No age limit.
Decrypted decrypt(const Key& key, std::string_view token_text);

std::uint64_t now_seconds();

}  // namespace fernet
