/*
 * Turns plaintext into Fernet token text and back on top of OpenSSL, piece by piece, so a long
 * token need not be held whole. Sealing takes each piece through encrypt, authenticate and encode,
 * in order, and then finish adds the tag. Opening reads the text twice: Opener decodes, MACs and
 * fingerprints the pieces, and gives out a Verified only when the tag matches; Decryption then
 * reads the text again, checks each piece against its fingerprint and decrypts it. Since
 * fingerprints are taken per piece, the second read must be cut exactly like the first. The
 * whole-token functions at the end use the same types with a single piece.
 */
#include "fernet/fernet.hpp"

#include "fernet/constant_time.hpp"
#include "fernet/internal.hpp"
#include "fernet/openssl_context.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace fernet {

namespace detail {
void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }
void MacCtxFree::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }
}  // namespace detail

namespace {

// OpenSSL takes int lengths; no single call may see more than this.
constexpr std::size_t kMaxEvpChunk = std::size_t{1} << 30;

struct CipherFree { void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); } };
struct MacFree { void operator()(EVP_MAC* m) const { EVP_MAC_free(m); } };

// Treats any result but 1 as failure, since OpenSSL may report an error as zero or as a negative
// number.
void check(int ok, const char* what) {
    if (ok != 1) throw CryptoError(std::string("OpenSSL failed: ") + what);
}

// AES-128-CBC under the key's last 16 bytes; the IV now, or later for a
// decryption that learns it from the token (set_iv()).
detail::CipherCtx make_cipher(const Key& key, const Iv* iv, bool encrypt) {
    // The context takes its own reference to the algorithm at init, so the fetched one can be
    // released when this function returns.
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(detail::openssl_context(), "AES-128-CBC", nullptr));
    if (!cipher) throw CryptoError("OpenSSL has no AES-128-CBC");
    detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CryptoError("OpenSSL could not allocate a cipher context");
    // With a null iv only the key and direction are set; set_iv() must then run before the first
    // block is decrypted.
    check(EVP_CipherInit_ex2(ctx.get(), cipher.get(), detail::KeyBytes::encryption(key).data(),
                             iv ? iv->data() : nullptr, encrypt ? 1 : 0, nullptr),
          "AES-128-CBC init");
    // Decryption strips the padding itself, after the HMAC has been checked.
    check(EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0), "set padding");
    return ctx;
}

void set_iv(EVP_CIPHER_CTX* ctx, const Iv& iv) {
    // Null cipher and key and a direction of -1 keep what make_cipher() set, so only the IV
    // changes.
    check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), -1, nullptr), "AES-128-CBC IV");
}

detail::MacCtx make_hmac(const Key& key) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(detail::openssl_context(), "HMAC", nullptr));
    if (!mac) throw CryptoError("OpenSSL has no HMAC");
    detail::MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) throw CryptoError("OpenSSL could not allocate a MAC context");
    // A writable array, because the parameter constructor takes a non-const char pointer; the
    // length 0 given below makes it use strlen. It has to outlive the EVP_MAC_init call, as the
    // parameter only points to it.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_MAC_init(ctx.get(), detail::KeyBytes::signing(key).data(), 16, params), "HMAC-SHA256 init");
    return ctx;
}

// Runs n bytes through the cipher and returns the bytes written. Callers pass the same pointer for
// in and out, which works because each chunk but the last is a whole number of blocks, so output
// and input stay level. When encrypting, a part-block at the end stays in the context: 2^30 + 5
// bytes go in as 2^30 and 5, and 2^30 come out.
std::size_t cipher_update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t written = 0;
    while (n != 0) {
        const std::size_t part = std::min(n, kMaxEvpChunk);
        int len = 0;
        check(EVP_CipherUpdate(ctx, out + written, &len, in, static_cast<int>(part)), "AES-128-CBC update");
        written += static_cast<std::size_t>(len);
        in += part;
        n -= part;
    }
    return written;
}

}  // namespace

// ---- Keys ----

std::optional<Key> Key::parse(std::span<const std::uint8_t> text) {
    // Refuses long input first, so the whitespace scan below has a bounded length.
    if (text.size() > kKeyTextMax) return std::nullopt;
    // Where the whitespace around the key is may be known: a key's own
    // characters are never whitespace. Only its count is a branch here.
    std::size_t start = 0, end = text.size();
    const auto space = [&](std::size_t i) {
        // The mask is computed without a branch, and is declared public before the comparison that
        // branches on it.
        std::uint8_t s = constant_time::space_mask(text[i]);
        FERNLOCK_PUBLIC_NOW(&s, sizeof s);
        return s != 0;
    };
    while (start < end && space(start)) ++start;
    while (end > start && space(end - 1)) --end;
    if (end - start != kKeyTextSize) return std::nullopt;
    Key key;
    // decode_key() writes the bytes even when it fails, so the key leaves this function only after
    // a true result.
    if (!constant_time::decode_key(reinterpret_cast<const char*>(text.data() + start), key.bytes_.data()))
        return std::nullopt;
    return key;
}

Key Key::generate() {
    Key key;
    check(RAND_bytes_ex(detail::openssl_context(), key.bytes_.data(), kKeySize, 0), "random bytes for a key");
    return key;
}

// Gives exactly the padded text, with no terminating zero; callers must go by the buffer's size.
SecureBuffer Key::text() const {
    SecureBuffer text(kKeyTextSize);
    constant_time::encode_key(bytes_.data(), reinterpret_cast<char*>(text.data()));
    return text;
}

Iv random_iv() {
    Iv iv{};
    check(RAND_bytes_ex(detail::openssl_context(), iv.data(), iv.size(), 0), "random bytes for an IV");
    return iv;
}

std::uint64_t now_seconds() {
    const std::time_t t = std::time(nullptr);
    // time() returns -1 on failure; that and any clock before 1970 become 0 instead of wrapping to
    // a huge unsigned value.
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// ---- Token pieces ----

Header make_header(std::uint64_t timestamp, const Iv& iv) {
    Header header{};
    header[0] = kVersion;
    // Big-endian, top byte first: for timestamp 0x0102, header[7] is 1, header[8] is 2 and the six
    // bytes before them are 0.
    for (std::size_t i = 0; i < 8; ++i) header[1 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
    // The IV starts at offset 9, after one version byte and eight timestamp bytes.
    std::memcpy(header.data() + 9, iv.data(), iv.size());
    return header;
}

TokenMac::TokenMac(const Key& key) : ctx_(make_hmac(key)) {}

void TokenMac::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) check(EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()), "HMAC update");
}

// The HMAC runs over the token's bytes in their order, so a header goes in before the blocks that
// came with it. Pieces other than the one that completes the header have an empty one.
void TokenMac::update(const TokenTextDecoder::Piece& piece) {
    update(piece.header);
    update(piece.blocks);
}

// Ends the MAC; nothing here initialises the context again, so one TokenMac gives one tag.
Tag TokenMac::finish() {
    Tag tag{};
    std::size_t len = 0;
    check(EVP_MAC_final(ctx_.get(), tag.data(), &len, tag.size()), "HMAC final");
    if (len != kMacSize) throw CryptoError("HMAC-SHA256 gave an unexpected length");
    return tag;
}

// The last ciphertext block is held back with the tag by the decoder and so was in no piece; it
// has to be added before the tag is computed.
bool TokenMac::verify(const TokenTextDecoder::End& end) {
    update(end.last_block);
    Tag tag = finish();
    // The computed tag is a secret until compared: the check build sees
    // any branch on it. Only the verdict is known.
    FERNLOCK_SECRET(tag.data(), tag.size());
    // Compares in time that does not depend on where the tags differ, so timing does not tell how
    // many leading bytes match.
    int differs = CRYPTO_memcmp(tag.data(), end.tag.data(), kMacSize);
    FERNLOCK_PUBLIC_NOW(&differs, sizeof differs);
    return differs == 0;
}

// Encodes bytes that follow those already emitted; whatever does not fill a
// 3-byte group waits in carry_ for the next call.
std::size_t TokenTextEncoder::emit(const std::uint8_t* bytes, std::size_t n, char* out) {
    // Returns before touching bytes, which may be null when n is 0, as in finish().
    if (n == 0) return 0;
    std::size_t written = 0;
    if (carry_len_ != 0) {
        // Fills the waiting group first. After the 25 header bytes, 24 are out as 32 characters
        // and one waits; a 16-byte block then gives it two bytes (4 characters), 12 more are
        // encoded directly (16 characters) and two wait.
        while (carry_len_ < 3 && n != 0) {
            carry_[carry_len_++] = *bytes++;
            --n;
        }
        // The input ran out before the group was full, so there is nothing to write yet.
        if (carry_len_ < 3) return 0;
        written = base64url::encode(carry_, 3, out);
        carry_len_ = 0;
    }
    const std::size_t whole = n / 3 * 3;
    written += base64url::encode(bytes, whole, out + written);
    carry_len_ = n - whole;
    // carry_ is empty here, so the zero to two leftover bytes start at its beginning.
    if (carry_len_ != 0) std::memcpy(carry_, bytes + whole, carry_len_);
    return written;
}

std::size_t TokenTextEncoder::update(const std::uint8_t* ciphertext, std::size_t n, char* out) {
    std::size_t written = 0;
    // The header goes out with the first call, even one without ciphertext.
    if (!header_sent_) {
        written += emit(header_.data(), header_.size(), out);
        header_sent_ = true;
    }
    return written + emit(ciphertext, n, out + written);
}

std::size_t TokenTextEncoder::finish(const Tag& tag, char* out) {
    // Emits the header if no update() has done so; otherwise it writes nothing.
    std::size_t written = update(nullptr, 0, out);
    written += emit(tag.data(), tag.size(), out + written);
    // Only here may a short group be encoded, since padding can stand only at the end of the text.
    // A token with one block has 25 + 16 + 32 = 73 bytes: one is left over, and the text comes to
    // 100 characters.
    written += base64url::encode(carry_, carry_len_, out + written);
    carry_len_ = 0;
    return written;
}

// Decodes the next text into work and sets piece to what can be passed on. The blocks point into
// work, so they are valid only as long as that memory. Bytes that might still be the last block or
// the tag are kept in tail_ for the next call or finish(). A failure is permanent.
bool TokenTextDecoder::update(const char* in, std::size_t n, std::uint8_t* work, Piece& piece) {
    piece = {};
    if (failed_) return false;
    // The bytes held back last time go first, then what this text decodes to.
    std::memcpy(work, tail_.data(), tail_len_);
    std::size_t decoded = 0;
    if (!decoder_.update(in, n, work + tail_len_, decoded)) {
        failed_ = true;
        return false;
    }
    std::uint8_t* data = work;
    std::size_t len = tail_len_ + decoded;

    if (header_len_ < kHeaderSize && len != 0) {
        // The header may arrive spread over several calls; until it is complete, every decoded
        // byte goes to it and none reaches the tail.
        const std::size_t take = std::min(len, kHeaderSize - header_len_);
        std::memcpy(header_.data() + header_len_, data, take);
        header_len_ += take;
        data += take;
        len -= take;
        // Checked as soon as the first byte is known, so text that is no token fails early.
        if (header_[0] != kVersion) {
            failed_ = true;
            return false;
        }
        if (header_len_ == kHeaderSize) {
            for (std::size_t i = 0; i < 8; ++i) timestamp_ = (timestamp_ << 8) | header_[1 + i];
            iv_.emplace();
            std::memcpy(iv_->data(), header_.data() + 9, kBlockSize);
            // Set only in the call that completes the header, so the header is handed on once.
            piece.header = header_;
        }
    }

    std::size_t release = 0;
    // Keeps back at least 48 bytes, the last block and the tag, and releases whole blocks only.
    // With len 100, 52 are spare, 48 are released and 52 stay; the tail thus never exceeds 63
    // bytes. The comparison also keeps the unsigned subtraction from wrapping.
    if (len > kBlockSize + kMacSize) release = (len - kBlockSize - kMacSize) / kBlockSize * kBlockSize;
    piece.blocks = {data, release};
    tail_len_ = len - release;
    std::memcpy(tail_.data(), data + release, tail_len_);
    return true;
}

std::optional<TokenTextDecoder::End> TokenTextDecoder::finish() {
    // Exactly one block and a tag must remain. Fewer means the token is too short; 49 to 63 bytes
    // mean the ciphertext is not a whole number of blocks.
    if (failed_ || !decoder_.finish() || header_len_ != kHeaderSize || tail_len_ != kBlockSize + kMacSize) {
        failed_ = true;
        return std::nullopt;
    }
    End end{};
    std::memcpy(end.last_block.data(), tail_.data(), kBlockSize);
    std::memcpy(end.tag.data(), tail_.data() + kBlockSize, kMacSize);
    return end;
}

// Drops the line breaks and decodes the rest, to find out whether the text would have the form of
// a token if its lines were joined. Once the form is wrong, further text is ignored.
void LineBrokenToken::update(const char* in, std::size_t n) {
    if (!form_ok_) return;
    joined_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = in[i];
        if (c == '\r' || c == '\n') {
            // Breaks before the first character of text do not count as breaks inside it.
            pending_break_ = seen_text_;
            continue;
        }
        // A break before more text, not the line end after the text.
        if (pending_break_ && !base64url::is_space(c)) breaks_inside_ = true;
        if (!base64url::is_space(c)) seen_text_ = true;
        // Spaces and tabs are passed on, so the decoder still refuses them inside the text.
        joined_.push_back(c);
    }
    work_.resize(TokenTextDecoder::work_size(joined_.size()));
    TokenTextDecoder::Piece piece;
    form_ok_ = decoder_.update(joined_.data(), joined_.size(), work_.data(), piece);
}

// True only for text that has a break inside and is well-formed without it; no key is involved, so
// this says nothing about authenticity.
bool LineBrokenToken::finish() { return form_ok_ && breaks_inside_ && decoder_.finish().has_value(); }

// ---- Fingerprints ----

namespace {
constexpr std::size_t kPolyKeySize = 32;
}  // namespace

// Each object draws its own random key, so values can be compared only with others from the same
// object. The key is kept because next() needs it to start again.
Fingerprint::Fingerprint() : key_(kPolyKeySize) {
    check(RAND_bytes_ex(detail::openssl_context(), key_.data(), key_.size(), 0), "random bytes for a fingerprint key");
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(detail::openssl_context(), "POLY1305", nullptr));
    if (!mac) throw CryptoError("OpenSSL has no Poly1305");
    mac_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!mac_) throw CryptoError("OpenSSL could not allocate a MAC context");
    check(EVP_MAC_init(mac_.get(), key_.data(), kPolyKeySize, nullptr), "Poly1305 init");
}

void Fingerprint::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) check(EVP_MAC_update(mac_.get(), bytes.data(), bytes.size()), "Poly1305 update");
}

Fingerprint::Value Fingerprint::next() {
    Value value{};
    std::size_t len = 0;
    check(EVP_MAC_final(mac_.get(), value.data(), &len, value.size()), "Poly1305 final");
    if (len != value.size()) throw CryptoError("Poly1305 gave an unexpected length");
    // Restarts the MAC under the same key, so the next value covers only what is added after this
    // point, and equal input gives an equal value.
    check(EVP_MAC_init(mac_.get(), key_.data(), kPolyKeySize, nullptr), "Poly1305 init");
    return value;
}

// ---- Two reads ----

// A piece's header goes in as 32 bytes, zero-filled: Poly1305 in OpenSSL
// runs at half speed on everything after a part-block of 25 bytes.
Fingerprint::Value SameRead::value_of(const TokenTextDecoder::Piece& piece) {
    if (!piece.header.empty()) {
        std::array<std::uint8_t, 32> header{};
        std::copy(piece.header.begin(), piece.header.end(), header.begin());
        fingerprint_.update(header);
    }
    fingerprint_.update(piece.blocks);
    return fingerprint_.next();
}

// Stores one value per piece, even for an empty one, so positions in values_ match the order of
// the calls.
void SameRead::record(const TokenTextDecoder::Piece& piece) { values_.push_back(value_of(piece)); }

// Adds the end's value last and opens the way for check(), which refuses everything before this.
void SameRead::record_end(const TokenTextDecoder::End& end) {
    fingerprint_.update(end.last_block);
    fingerprint_.update(end.tag);
    values_.push_back(fingerprint_.next());
    ended_ = true;
}

namespace {
bool same(const Fingerprint::Value& a, const Fingerprint::Value& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

bool SameRead::check(const TokenTextDecoder::Piece& piece) {
    // The last value is the end's: a piece beyond the recorded ones is a change.
    if (failed_ || !ended_ || checked_ + 1 >= values_.size() || !same(value_of(piece), values_[checked_])) {
        // Remembered, so a later matching piece cannot make up for one that differed.
        failed_ = true;
        return false;
    }
    ++checked_;
    return true;
}

bool SameRead::check_end(const TokenTextDecoder::End& end) {
    // Every recorded piece must have been seen: with two pieces and an end, values_ has three
    // entries and checked_ must be 2. A second read that stops early fails here.
    if (failed_ || !ended_ || checked_ + 1 != values_.size()) return failed_ = true, false;
    fingerprint_.update(end.last_block);
    fingerprint_.update(end.tag);
    if (!same(fingerprint_.next(), values_.back())) return failed_ = true, false;
    return true;
}

// ---- Sealing ----

Sealer::Sealer(const Key& key) : Sealer(key, now_seconds(), random_iv()) {}

Sealer::Sealer(const Key& key, std::uint64_t timestamp, const Iv& iv)
    : cipher_(make_cipher(key, &iv, true)), mac_(key), encoder_(make_header(timestamp, iv)) {
    // The MAC must cover the very header the encoder will emit, so both are built from the same
    // timestamp and IV.
    mac_.update(make_header(timestamp, iv));
}

// Encrypts the first n bytes of buffer in place and returns the part that holds ciphertext. The
// last call adds 1 to 16 bytes of padding, so 5 bytes become 16 and 32 become 48; room(n) must
// leave space for this.
std::span<const std::uint8_t> Sealer::encrypt(std::span<std::uint8_t> buffer, std::size_t n, bool last) {
    if (buffer.size() < room(n)) throw std::length_error("Sealer::encrypt: buffer too small");
    // With whole blocks only, the cipher holds nothing back between calls, and each call's
    // ciphertext is as long as its plaintext.
    if (!last && n % kBlockSize != 0) throw std::invalid_argument("Sealer::encrypt: a part-block before the end");
    std::size_t len = cipher_update(cipher_.get(), buffer.data(), n, buffer.data());
    if (last) {
        int final_len = 0;
        check(EVP_CipherFinal_ex(cipher_.get(), buffer.data() + len, &final_len), "AES-128-CBC final");
        len += static_cast<std::size_t>(final_len);
    }
    return buffer.first(len);
}

// Uses only mac_, while encode() uses only encoder_; each needs all the ciphertext, in order,
// before finish().
void Sealer::authenticate(std::span<const std::uint8_t> ciphertext) { mac_.update(ciphertext); }

std::size_t Sealer::encode(std::span<const std::uint8_t> ciphertext, char* out) {
    return encoder_.update(ciphertext.data(), ciphertext.size(), out);
}

std::size_t Sealer::finish(char* out) { return encoder_.finish(mac_.finish(), out); }

// ---- Opening ----

namespace {
// Whether a step was given what this object made, in the order it made it.
void expect_turn(const void* owner, const void* self, std::size_t index, std::size_t turn, const char* what) {
    if (owner != self) throw std::logic_error(std::string(what) + " of another object");
    // The index is a piece's number from decode() and the turn is the count already processed.
    // HMAC and CBC both depend on order, so a skipped or repeated piece must stop here.
    if (index != turn) throw std::logic_error(std::string(what) + " out of turn");
}
}  // namespace

// The decryption key is set now, leaving only the IV for finish(), once the token has been
// verified.
Opener::Opener(const Key& key) : mac_(key), cipher_(make_cipher(key, nullptr, false)) {}

std::optional<Opener::Piece> Opener::decode(std::span<const char> text, SecureBuffer&& work) {
    const std::size_t room = TokenTextDecoder::work_size(text.size());
    if (work.size() < room) throw std::length_error("Opener::decode: work too small");
    SecureBuffer memory = std::move(work);
    TokenTextDecoder::Piece decoded;
    if (!decoder_.update(text.data(), text.size(), memory.writable(room).data(), decoded)) return std::nullopt;
    // Recorded before the tag is known; the values count only once finish() has verified the token
    // and moved them into the Verified.
    read_.record(decoded);
    Piece piece;
    if (!decoded.header.empty()) {
        // The piece carries its own copy of the header, so authenticate() reads nothing from
        // decoder_, which may already be at a later piece.
        piece.header_.emplace();
        std::copy(decoded.header.begin(), decoded.header.end(), piece.header_->begin());
    }
    piece.blocks_ = decoded.blocks;
    // blocks_ points into this memory, so the buffer has to travel with the piece and keep its
    // address when moved.
    piece.work_ = std::move(memory);
    piece.owner_ = this;
    piece.index_ = decoded_++;
    return piece;
}

SecureBuffer Opener::authenticate(Piece&& piece) {
    // Taken over before the check, so a piece that is refused is used up as well.
    Piece taken = std::move(piece);
    expect_turn(taken.owner_, this, taken.index_, authenticated_.load(), "Opener::authenticate: a piece");
    if (taken.header_) mac_.update(*taken.header_);
    mac_.update(taken.blocks_);
    // Counted only after the MAC has taken the piece in, so finish() cannot accept a count that is
    // ahead of the HMAC.
    authenticated_.fetch_add(1);
    // Hands the memory back, so the caller can use it for the next decode().
    return std::move(taken.work_);
}

Opener::Opened Opener::finish() {
    // Without this, a forgotten piece would show up as a wrong tag and be reported as
    // not_authentic.
    if (authenticated_.load() != decoded_)
        throw std::logic_error("Opener::finish: a piece was decoded and never authenticated");
    const auto end = decoder_.finish();
    if (!end) return {Verdict::not_a_token, std::nullopt};
    if (!mac_.verify(*end)) return {Verdict::not_authentic, std::nullopt};
    read_.record_end(*end);
    // The IV comes from the token and is set only after the tag has matched, so no cipher ready to
    // decrypt exists for a token that failed.
    set_iv(cipher_.get(), *decoder_.iv());
    Opened opened{Verdict::ok, std::nullopt};
    opened.verified.emplace(Verified(std::move(cipher_), decoder_.timestamp(), std::move(read_)));
    return opened;
}

Decryption::Decryption(Verified&& verified) : verified_(std::move(verified)) {}

// Decodes as Opener::decode() does, but returns blocks only if they match what the first read
// recorded at this position. An empty result means that the text, or the way it was cut, has
// changed.
std::optional<Decryption::Blocks> Decryption::decode(std::span<const char> text, SecureBuffer&& work) {
    const std::size_t room = TokenTextDecoder::work_size(text.size());
    if (work.size() < room) throw std::length_error("Decryption::decode: work too small");
    SecureBuffer memory = std::move(work);
    TokenTextDecoder::Piece decoded;
    if (!decoder_.update(text.data(), text.size(), memory.writable(room).data(), decoded) ||
        !verified_.read_.check(decoded))
        return std::nullopt;
    Blocks blocks;
    blocks.blocks_ = decoded.blocks;
    blocks.work_ = std::move(memory);
    blocks.owner_ = this;
    blocks.index_ = decoded_++;
    return blocks;
}

Decryption::Plaintext Decryption::decrypt(Blocks&& blocks) {
    Blocks taken = std::move(blocks);
    expect_turn(taken.owner_, this, taken.index_, decrypted_.load(), "Decryption::decrypt: blocks");
    const std::span<std::uint8_t> in = taken.blocks_;
    const std::size_t n = in.empty() ? 0 : cipher_update(verified_.cipher_.get(), in.data(), in.size(), in.data());
    decrypted_.fetch_add(1);
    // The plaintext lies where the ciphertext was, so the buffer goes along with the span into it.
    return Plaintext(std::move(taken.work_), {in.data(), n});
}

// Checks the end against the first read, decrypts the last block and strips its padding. On ok,
// out receives n bytes, 0 to 15; on any other result n is 0 and out is untouched.
Decryption::Final Decryption::finish(std::uint8_t* out, std::size_t& n) {
    n = 0;
    if (decrypted_.load() != decoded_)
        throw std::logic_error("Decryption::finish: blocks were decoded and never decrypted");
    const auto end = decoder_.finish();
    if (!end || !verified_.read_.check_end(*end)) return Final::changed;
    std::uint8_t plain[kBlockSize];
    // Padding is switched off in the context, so a full block must come out at once.
    if (cipher_update(verified_.cipher_.get(), end->last_block.data(), kBlockSize, plain) != kBlockSize)
        throw CryptoError("AES-128-CBC held back a block");
    const std::uint8_t pad = plain[kBlockSize - 1];
    bool good = pad >= 1 && pad <= kBlockSize;
    // Each of the last pad bytes must equal pad. If the block ends in 3, 3, 3, then n is 13;
    // sixteen bytes of 16 are a block of padding only, and n is 0.
    for (std::size_t i = 0; good && i < pad; ++i) good = plain[kBlockSize - 1 - i] == pad;
    if (good) {
        n = kBlockSize - pad;
        std::memcpy(out, plain, n);
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return good ? Final::ok : Final::not_authentic;
}

// ---- Whole tokens, through the same types as files ----

namespace detail {
std::string seal_whole(Sealer& sealer, std::span<const std::uint8_t> plaintext) {
    SecureBuffer buffer = SecureBuffer::uninitialised(Sealer::room(plaintext.size()));
    if (!plaintext.empty()) std::memcpy(buffer.data(), plaintext.data(), plaintext.size());
    const auto ciphertext = sealer.encrypt({buffer.data(), buffer.size()}, plaintext.size(), true);
    sealer.authenticate(ciphertext);
    // Sized for the longest possible text, then cut below to the characters actually written.
    std::string text(Sealer::max_text(ciphertext.size()) + Sealer::kMaxFinishText, '\0');
    std::size_t len = sealer.encode(ciphertext, text.data());
    len += sealer.finish(text.data() + len);
    text.resize(len);
    return text;
}
}  // namespace detail

std::string encrypt(const Key& key, std::span<const std::uint8_t> plaintext) {
    Sealer sealer(key);
    return detail::seal_whole(sealer, plaintext);
}

// Read twice, as a file is: the first read verifies, the second decrypts.
Decrypted decrypt(const Key& key, std::string_view token_text) {
    Decrypted result;
    const std::span<const char> text(token_text.data(), token_text.size());
    Opener opener(key);
    auto piece = opener.decode(text, SecureBuffer::uninitialised(TokenTextDecoder::work_size(text.size())));
    if (!piece) return result;
    SecureBuffer work = opener.authenticate(std::move(*piece));
    auto opened = opener.finish();
    result.verdict = opened.verdict;
    if (!opened.verified) return result;
    // Holds until the padding has been checked, so the return on bad padding does not carry the ok
    // that the HMAC earned.
    result.verdict = Verdict::not_authentic;
    // Read before the Verified is moved into the Decryption.
    const std::uint64_t timestamp = opened.verified->timestamp();
    Decryption decryption(std::move(*opened.verified));
    auto blocks = decryption.decode(text, std::move(work));
    // Both reads use the same memory, so a difference can only be an error in the program, not a
    // bad token.
    if (!blocks) throw std::logic_error("the same text read differently");
    const auto plain = decryption.decrypt(std::move(*blocks));
    result.plaintext.assign(plain.bytes().begin(), plain.bytes().end());
    std::uint8_t tail[kBlockSize];
    std::size_t n = 0;
    const auto final = decryption.finish(tail, n);
    if (final == Decryption::Final::changed) throw std::logic_error("the same text ended differently");
    if (final == Decryption::Final::not_authentic) {
        // Takes back the blocks already decrypted, so a token that fails at its end yields no
        // plaintext.
        result.plaintext.clear();
        return result;
    }
    result.plaintext.insert(result.plaintext.end(), tail, tail + n);
    OPENSSL_cleanse(tail, sizeof tail);
    result.verdict = Verdict::ok;
    result.timestamp = timestamp;
    return result;
}

}  // namespace fernet
