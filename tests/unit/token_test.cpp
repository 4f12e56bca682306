#include "fernet/fernet.hpp"
#include "fernet/testing.hpp"
#include "test_support.hpp"
#include "piecewise.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

using fernet::Verdict;
using testsupport::as_bytes;
using testsupport::pattern;

namespace {

const fernet::Key& test_key() {
    static const fernet::Key key = testsupport::key_from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    return key;
}

std::vector<std::uint8_t> raw_token(const std::string& text) {
    auto raw = fernet::base64url::decode(text);
    if (!raw) throw std::runtime_error("not base64url");
    return *raw;
}

std::string text_of(const std::vector<std::uint8_t>& raw) { return fernet::base64url::encode(raw); }

// Encrypts through the program's sealer, handing it `piece` bytes at a time.
std::string encrypt_in_pieces(const std::vector<std::uint8_t>& plain, std::size_t piece, std::uint64_t ts,
                              const fernet::Iv& iv) {
    fernet::Sealer sealer = fernet::testing::sealer_at(test_key(), ts, iv);
    std::string text;
    std::vector<std::uint8_t> buffer(fernet::Sealer::room(piece));
    std::vector<char> out(fernet::Sealer::max_text(buffer.size()) + fernet::Sealer::kMaxFinishText);
    for (std::size_t i = 0; i <= plain.size(); i += piece) {
        const std::size_t n = std::min(piece, plain.size() - i);
        const bool last = i + piece > plain.size();
        std::copy_n(plain.begin() + static_cast<long>(i), n, buffer.begin());
        const auto ct = sealer.encrypt(buffer, n, last);
        sealer.authenticate(ct);
        std::size_t t = sealer.encode(ct, out.data());
        if (last) t += sealer.finish(out.data() + t);
        text.append(out.data(), t);
        if (last) break;
    }
    return text;
}

fernet::Decrypted decrypt_in_pieces(const std::string& text, std::size_t piece) {
    return testsupport::decrypt_in_pieces(test_key(), text, piece);
}

TEST(Token, SizesAndRoundTrips) {
    struct Case {
        std::size_t n;
        std::size_t text_chars;
    };
    for (const auto& [n, chars] : std::vector<Case>{
             {0, 100}, {1, 100}, {15, 100}, {16, 120}, {17, 120}, {31, 120}, {32, 140}, {1000, 1420}}) {
        const auto plain = pattern(n);
        const std::string text = fernet::encrypt(test_key(), plain);
        EXPECT_EQ(text.size(), chars) << n;
        EXPECT_EQ(text.size(), fernet::token_text_size(n)) << n;
        EXPECT_EQ(raw_token(text).size(), fernet::token_size(n)) << n;
        const auto back = fernet::decrypt(test_key(), text);
        ASSERT_EQ(back.verdict, Verdict::ok) << n;
        EXPECT_EQ(testsupport::plain(back.plaintext), plain) << n;
    }
}

TEST(Token, HeaderAndMacAreTheFernetLayout) {
    const fernet::Iv iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const std::uint64_t ts = 0x0102030405060708ull;
    const auto raw = raw_token(fernet::testing::encrypt_at(test_key(), as_bytes("hello, world"), ts, iv));
    ASSERT_EQ(raw.size(), 73u);
    EXPECT_EQ(raw[0], 0x80);
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 1, raw.begin() + 9),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(std::equal(iv.begin(), iv.end(), raw.begin() + 9));
    // The last 32 bytes are HMAC-SHA256 under the first half of the key.
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), fernet::testing::signing_key(test_key()).data(), 16, raw.data(), raw.size() - 32, mac, &mac_len);
    ASSERT_EQ(mac_len, 32u);
    EXPECT_EQ(0, std::memcmp(mac, raw.data() + raw.size() - 32, 32));
}

TEST(Token, FreshIvMakesEveryTokenDifferent) {
    const auto plain = pattern(40);
    EXPECT_NE(fernet::encrypt(test_key(), plain), fernet::encrypt(test_key(), plain));
}

TEST(Token, StreamingStagesMatchOneShotForAnySplit) {
    const fernet::Iv iv{};
    for (const std::size_t n : {0u, 5u, 16u, 47u, 48u, 49u, 1000u}) {
        const auto plain = pattern(n);
        const std::string whole = fernet::testing::encrypt_at(test_key(), plain, 1234, iv);
        // Sealing takes whole blocks but at the end; opening, any cut.
        for (const std::size_t piece : {16u, 48u, 4096u})
            EXPECT_EQ(encrypt_in_pieces(plain, piece, 1234, iv), whole) << n << "/" << piece;
        for (const std::size_t piece : {1u, 2u, 3u, 15u, 16u, 17u, 48u, 4096u}) {
            const auto back = decrypt_in_pieces(whole, piece);
            ASSERT_EQ(back.verdict, Verdict::ok) << n << "/" << piece;
            EXPECT_EQ(testsupport::plain(back.plaintext), plain) << n << "/" << piece;
        }
    }
}

// In place, a part-block held back from one piece would be overwritten by
// the next piece's output before it is read.
TEST(Token, SealingRefusesAPartBlockBeforeTheEnd) {
    fernet::Sealer sealer(test_key());
    std::vector<std::uint8_t> buffer(fernet::Sealer::room(17));
    EXPECT_THROW(sealer.encrypt(buffer, 17, false), std::invalid_argument);
    EXPECT_EQ(sealer.encrypt(buffer, 17, true).size(), 32u);
}

TEST(Token, NoAgeLimit) {
    for (const std::uint64_t ts : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
        const auto back = fernet::decrypt(test_key(), fernet::testing::encrypt_at(test_key(), as_bytes("x"), ts, fernet::Iv{}));
        EXPECT_EQ(back.verdict, Verdict::ok);
        EXPECT_EQ(back.timestamp, ts);
    }
}

TEST(Token, EveryAlteredByteIsRefused) {
    const auto raw = raw_token(fernet::encrypt(test_key(), pattern(20)));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
            auto bad = raw;
            bad[i] ^= flip;
            const auto verdict = fernet::decrypt(test_key(), text_of(bad)).verdict;
            // Only the version byte can be judged without the key.
            EXPECT_EQ(verdict, i == 0 ? Verdict::not_a_token : Verdict::not_authentic) << "byte " << i;
            EXPECT_EQ(decrypt_in_pieces(text_of(bad), 7).verdict, verdict) << "byte " << i;
        }
    }
}

TEST(Token, EveryTruncationAndExtensionIsRefused) {
    const auto raw = raw_token(fernet::encrypt(test_key(), pattern(40)));
    for (std::size_t len = 0; len < raw.size(); ++len) {
        const std::vector<std::uint8_t> cut(raw.begin(), raw.begin() + static_cast<long>(len));
        EXPECT_NE(fernet::decrypt(test_key(), text_of(cut)).verdict, Verdict::ok) << len;
        EXPECT_NE(decrypt_in_pieces(text_of(cut), 5).verdict, Verdict::ok) << len;
    }
    const std::string text = text_of(raw);
    for (std::size_t len = 0; len < text.size(); ++len)
        EXPECT_EQ(fernet::decrypt(test_key(), text.substr(0, len)).verdict, Verdict::not_a_token) << len;
    for (std::size_t extra = 1; extra <= 48; ++extra) {
        auto longer = raw;
        longer.insert(longer.end(), extra, 0x42);
        EXPECT_NE(fernet::decrypt(test_key(), text_of(longer)).verdict, Verdict::ok) << extra;
    }
    EXPECT_EQ(fernet::decrypt(test_key(), text + "AAAA").verdict, Verdict::not_a_token);
    EXPECT_EQ(fernet::decrypt(test_key(), text + text).verdict, Verdict::not_a_token);
}

// A token whose HMAC is right but whose plaintext, once decrypted, ends in
// `last_block` as it stands: padding this codec never writes. Built with
// OpenSSL directly, not with the code under test.
std::string token_with_final_block(const std::vector<std::uint8_t>& before, const std::array<std::uint8_t, 16>& last_block) {
    const fernet::Iv iv{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    std::vector<std::uint8_t> plain = before;
    plain.insert(plain.end(), last_block.begin(), last_block.end());
    std::vector<std::uint8_t> raw(fernet::kHeaderSize + plain.size());
    const fernet::Header header = fernet::make_header(1, iv);
    std::copy(header.begin(), header.end(), raw.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, fernet::testing::encryption_key(test_key()).data(), iv.data()), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, raw.data() + fernet::kHeaderSize, &len, plain.data(), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(static_cast<std::size_t>(len), plain.size());
    EVP_CIPHER_CTX_free(ctx);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), fernet::testing::signing_key(test_key()).data(), 16, raw.data(), raw.size(), mac, &mac_len);
    raw.insert(raw.end(), mac, mac + mac_len);
    return text_of(raw);
}

TEST(Token, BadPaddingUnderAValidMacIsRefused) {
    using Block = std::array<std::uint8_t, 16>;
    const auto filled = [](std::uint8_t v) { Block b; b.fill(v); return b; };
    Block inconsistent = filled(0x03);
    inconsistent[14] = 0x04;
    Block sixteen_but_one = filled(0x10);
    sixteen_but_one[0] = 0x0f;
    Block zero_after_data = filled(0x41);
    zero_after_data[15] = 0x00;
    const struct {
        const char* name;
        Block last;
    } bad[] = {
        {"padding byte 0", filled(0x00)},
        {"padding byte 0 after data", zero_after_data},
        {"padding byte 17", filled(0x11)},
        {"padding byte 0xff", filled(0xff)},
        {"padding bytes that disagree", inconsistent},
        {"a whole block of padding but one byte", sixteen_but_one},
    };
    for (const auto& before : {std::vector<std::uint8_t>{}, pattern(32)}) {
        for (const auto& c : bad) {
            const std::string text = token_with_final_block(before, c.last);
            EXPECT_EQ(fernet::decrypt(test_key(), text).verdict, Verdict::not_authentic) << c.name;
            EXPECT_EQ(decrypt_in_pieces(text, 7).verdict, Verdict::not_authentic) << c.name;
        }
        // The same construction with good padding decrypts, so the refusals
        // above are the padding's doing.
        const auto good = fernet::decrypt(test_key(), token_with_final_block(before, filled(0x10)));
        ASSERT_EQ(good.verdict, Verdict::ok);
        EXPECT_EQ(testsupport::plain(good.plaintext), before);
    }
}

TEST(Token, TextFormsAccepted) {
    const auto plain = pattern(33);
    const std::string text = fernet::encrypt(test_key(), plain);
    for (const std::string& form : {text, text + "\n", text + "\r\n", " " + text + " "}) {
        const auto back = fernet::decrypt(test_key(), form);
        ASSERT_EQ(back.verdict, Verdict::ok);
        EXPECT_EQ(testsupport::plain(back.plaintext), plain);
    }
    // Built by concatenation: GCC 12's -Wrestrict misfires on string::insert.
    const std::string broken = text.substr(0, 40) + "\n" + text.substr(40);
    EXPECT_EQ(fernet::decrypt(test_key(), broken).verdict, Verdict::not_a_token);
}

TEST(Token, WrongKeyIsNotAuthentic) {
    const auto other = fernet::Key::generate();
    const std::string text = fernet::encrypt(test_key(), pattern(100));
    EXPECT_EQ(fernet::decrypt(other, text).verdict, Verdict::not_authentic);
}

}  // namespace

namespace {

TEST(Fingerprint, EqualForTheSameBytesHoweverSplitDifferentOtherwise) {
    const auto data = pattern(5000);
    fernet::Fingerprint fp;
    fp.update(data);
    const auto whole = fp.next();
    for (const std::size_t piece : {1u, 16u, 999u}) {
        for (std::size_t i = 0; i < data.size(); i += piece)
            fp.update({data.data() + i, std::min(piece, data.size() - i)});
        EXPECT_EQ(fp.next(), whole) << piece;
    }
    for (const std::size_t at : {0u, 2500u, 4999u}) {
        auto changed = data;
        changed[at] ^= 1;
        fp.update(changed);
        EXPECT_NE(fp.next(), whole) << at;
    }
    fp.update({data.data(), data.size() - 1});
    EXPECT_NE(fp.next(), whole);
    // Each object has its own key, so nobody can know a fingerprint ahead.
    fernet::Fingerprint other;
    other.update(data);
    EXPECT_NE(other.next(), whole);
}

}  // namespace

namespace {

// The pieces of a token's text cut every `every` characters, decoded.
struct Cut {
    std::unique_ptr<fernet::TokenTextDecoder> decoder = std::make_unique<fernet::TokenTextDecoder>();  // holds the header
    std::vector<std::vector<std::uint8_t>> works;
    std::vector<fernet::TokenTextDecoder::Piece> pieces;
    fernet::TokenTextDecoder::End end{};
};

Cut cut(const std::string& text, std::size_t every) {
    Cut c;
    fernet::TokenTextDecoder& decoder = *c.decoder;
    for (std::size_t i = 0; i < text.size(); i += every) {
        c.works.emplace_back(fernet::TokenTextDecoder::work_size(every));
        fernet::TokenTextDecoder::Piece piece;
        EXPECT_TRUE(decoder.update(text.data() + i, std::min(every, text.size() - i), c.works.back().data(), piece));
        c.pieces.push_back(piece);
    }
    c.end = *decoder.finish();
    return c;
}

TEST(SameRead, AcceptsTheSamePiecesInOrderAndNothingElse) {
    const std::string text = fernet::testing::encrypt_at(test_key(), pattern(3000), 7, fernet::Iv{1});
    const Cut first = cut(text, 1000);
    ASSERT_EQ(first.pieces.size(), 5u);
    auto altered = fernet::base64url::decode(text).value();
    altered[1500] ^= 1;
    const Cut other = cut(fernet::base64url::encode(altered), 1000);
    auto other_end = first.end;
    other_end.tag[31] ^= 1;

    const auto recorded = [&] {
        fernet::SameRead read;
        for (const auto& piece : first.pieces) read.record(piece);
        read.record_end(first.end);
        return read;
    };
    {
        auto read = recorded();
        for (const auto& piece : first.pieces) EXPECT_TRUE(read.check(piece));
        EXPECT_TRUE(read.check_end(first.end));
    }
    {   // A piece changed: refused, and everything after it too.
        auto read = recorded();
        bool all = true;
        for (std::size_t i = 0; i < other.pieces.size(); ++i) all = read.check(other.pieces[i]) && all;
        EXPECT_FALSE(all);
        EXPECT_FALSE(read.check_end(first.end));
    }
    {   // Two pieces swapped.
        auto read = recorded();
        EXPECT_TRUE(read.check(first.pieces[0]));
        EXPECT_FALSE(read.check(first.pieces[2]));
    }
    {   // A piece missing: the end comes too early.
        auto read = recorded();
        for (std::size_t i = 0; i + 1 < first.pieces.size(); ++i) EXPECT_TRUE(read.check(first.pieces[i]));
        EXPECT_FALSE(read.check_end(first.end));
    }
    {   // A piece too many.
        auto read = recorded();
        for (const auto& piece : first.pieces) EXPECT_TRUE(read.check(piece));
        EXPECT_FALSE(read.check(first.pieces.back()));
    }
    {   // Another end.
        auto read = recorded();
        for (const auto& piece : first.pieces) EXPECT_TRUE(read.check(piece));
        EXPECT_FALSE(read.check_end(other_end));
    }
    {   // Nothing recorded: nothing is the same.
        fernet::SameRead read;
        EXPECT_FALSE(read.check(first.pieces[0]));
    }
}

// The first read of `text` through an Opener, `every` characters a piece.
fernet::Opener::Opened first_read(const std::string& text, std::size_t every) {
    fernet::Opener opener(test_key());
    for (std::size_t i = 0; i < text.size(); i += every) {
        auto piece = opener.decode({text.data() + i, std::min(every, text.size() - i)},
                                   fernet::SecureBuffer::uninitialised(fernet::TokenTextDecoder::work_size(every)));
        EXPECT_TRUE(piece);
        if (!piece) return {Verdict::not_a_token, std::nullopt};
        opener.authenticate(std::move(*piece));
    }
    return opener.finish();
}

// The second read of a verified token gives no blocks to decrypt once it
// differs from the first (the file was changed between the reads).
TEST(Decryption, ASecondReadThatDiffersGivesNothingToDecrypt) {
    const std::string text = fernet::encrypt(test_key(), pattern(3000));
    auto raw = fernet::base64url::decode(text).value();
    raw[2000] ^= 1;
    const std::string changed = fernet::base64url::encode(raw);
    auto opened = first_read(text, 1000);
    ASSERT_EQ(opened.verdict, Verdict::ok);
    fernet::Decryption decryption(std::move(*opened.verified));
    std::size_t decrypted = 0;
    bool refused = false;
    for (std::size_t i = 0; i < changed.size() && !refused; i += 1000) {
        auto blocks = decryption.decode({changed.data() + i, std::min<std::size_t>(1000, changed.size() - i)},
                                        fernet::SecureBuffer::uninitialised(fernet::TokenTextDecoder::work_size(1000)));
        if (!blocks) refused = true;
        else decrypted += decryption.decrypt(std::move(*blocks)).bytes().size();
    }
    EXPECT_TRUE(refused);
    // Byte 2000 of the token is in the third piece of 750 bytes: the first
    // two were decrypted, nothing of the third.
    EXPECT_GT(decrypted, 0u);
    EXPECT_LE(decrypted, 2 * 750 - fernet::kHeaderSize);
}

// Each step takes only what the step before it made, in the order it made
// it: pieces authenticated out of turn, or another opener's, would let the
// HMAC vouch for other bytes than those recorded for the second read, and
// blocks decrypted out of turn would break the CBC chain into altered
// plaintext. Each is refused, and nothing verifies or decrypts.
TEST(Opening, EachStepTakesOnlyItsOwnPiecesInTurn) {
    const std::string text = fernet::encrypt(test_key(), pattern(3000));
    const auto work = [] { return fernet::SecureBuffer::uninitialised(fernet::TokenTextDecoder::work_size(1000)); };
    const auto part = [&](std::size_t i) { return std::span<const char>(text.data() + 1000 * i, 1000); };
    {   // Two pieces authenticated the other way round.
        fernet::Opener opener(test_key());
        auto a = opener.decode(part(0), work());
        auto b = opener.decode(part(1), work());
        ASSERT_TRUE(a && b);
        EXPECT_THROW(opener.authenticate(std::move(*b)), std::logic_error);
    }
    {   // A piece of another opener.
        fernet::Opener opener(test_key()), other(test_key());
        auto a = other.decode(part(0), work());
        ASSERT_TRUE(a);
        EXPECT_THROW(opener.authenticate(std::move(*a)), std::logic_error);
    }
    {   // A piece decoded and never authenticated: no verdict.
        fernet::Opener opener(test_key());
        auto a = opener.decode(part(0), work());
        ASSERT_TRUE(a);
        EXPECT_THROW(opener.finish(), std::logic_error);
    }
    {   // A piece authenticated twice: the second time it is empty, and out of turn.
        fernet::Opener opener(test_key());
        auto a = opener.decode(part(0), work());
        ASSERT_TRUE(a);
        opener.authenticate(std::move(*a));
        EXPECT_THROW(opener.authenticate(std::move(*a)), std::logic_error);
    }
    {   // Blocks decrypted the other way round, or before their turn.
        auto opened = first_read(text, 1000);
        ASSERT_EQ(opened.verdict, Verdict::ok);
        fernet::Decryption decryption(std::move(*opened.verified));
        auto a = decryption.decode(part(0), work());
        auto b = decryption.decode(part(1), work());
        ASSERT_TRUE(a && b);
        EXPECT_THROW(decryption.decrypt(std::move(*b)), std::logic_error);
        decryption.decrypt(std::move(*a));
        std::uint8_t tail[fernet::kBlockSize];
        std::size_t n = 0;
        EXPECT_THROW(decryption.finish(tail, n), std::logic_error);  // b was never decrypted
    }
}

}  // namespace

namespace {

bool line_broken(const std::string& text, std::size_t piece) {
    fernet::LineBrokenToken check;
    for (std::size_t i = 0; i < text.size(); i += piece) check.update(text.data() + i, std::min(piece, text.size() - i));
    return check.finish();
}

std::string wrapped(const std::string& text, std::size_t width, const std::string& end) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + end;
    return out;
}

// Told apart however the text comes in pieces: a line end may fall between
// two pieces, CR in one and LF in the next.
TEST(LineBrokenToken, ATokenWrappedIntoLinesAndNothingElse) {
    const std::string token = fernet::encrypt(test_key(), pattern(500));
    auto cut = fernet::base64url::decode(token).value();
    cut.pop_back();
    const struct {
        const char* name;
        std::string text;
        bool broken;
    } cases[] = {
        {"wrapped at 76, LF", wrapped(token, 76, "\n"), true},
        {"wrapped at 64, CRLF", wrapped(token, 64, "\r\n"), true},
        {"wrapped, with blank lines around", "\n\n" + wrapped(token, 76, "\n") + "\n", true},
        {"one line, with its line end", token + "\r\n", false},
        {"wrapped, a byte short", wrapped(fernet::base64url::encode(cut), 76, "\n"), false},
        {"wrapped, a space inside", wrapped(token.substr(0, 100) + " " + token.substr(100), 76, "\n"), false},
        {"wrapped text that is no token", wrapped(std::string(400, 'A'), 76, "\n"), false},
    };
    for (const auto& c : cases)
        for (const std::size_t piece : {1u, 2u, 77u, 4096u})
            EXPECT_EQ(line_broken(c.text, piece), c.broken) << c.name << " / " << piece;
}

}  // namespace
