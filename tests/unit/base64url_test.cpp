#include "fernet/base64url.hpp"
#include "base64_reference.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

using fernet::base64url::decode;
using fernet::base64url::encode;
using testsupport::as_bytes;
using testsupport::bytes;

namespace {

struct Pair {
    std::vector<std::uint8_t> raw;
    std::string text;
};

// RFC 4648's test strings, and bytes that need the two url-safe characters.
const std::vector<Pair> kPairs = {
    {bytes(""), ""},
    {bytes("f"), "Zg=="},
    {bytes("fo"), "Zm8="},
    {bytes("foo"), "Zm9v"},
    {bytes("foob"), "Zm9vYg=="},
    {bytes("fooba"), "Zm9vYmE="},
    {bytes("foobar"), "Zm9vYmFy"},
    {{0xfb, 0xff}, "-_8="},
    {{0xfb, 0xef, 0xbe}, "----"},
    {{0xff, 0xff, 0xff}, "____"},
};

TEST(Base64url, EncodesAndDecodesKnownPairs) {
    for (const auto& [raw, text] : kPairs) {
        EXPECT_EQ(encode(raw), text);
        const auto back = decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, raw) << text;
    }
}

TEST(Base64url, AcceptsSurroundingWhitespaceOnly) {
    EXPECT_EQ(decode(" \t\r\nZm9vYg==\r\n \v\f"), bytes("foob"));
    EXPECT_EQ(decode("\n"), bytes(""));
}

TEST(Base64url, RefusesEverythingElse) {
    for (const char* text : {
             "Zm9vYg",       // padding missing
             "Zm9vYg=",      // padding short
             "Zm9vY",        // not a whole group
             "Zm9v Yg==",    // whitespace inside
             "Zm9v\nYg==",   // line break inside
             "QUJDQ\n",      // whitespace cannot end a group begun: not "ABC"
             "QUJDQUI \n",
             "Zm9vYg==Zg==", // text after the padding
             "Zm9vYg===",    // too much padding
             "Zm9vYg==x",    // text after the padding and whitespace rules
             "Zm9vYg== x",
             "=Zm9",         // padding first
             "Zg=a",         // padding in the middle of a group
             "+/8=",         // standard alphabet, not url-safe
             "Zh==",         // unused bits not zero
             "Zm9=",         // unused bits not zero
             "Zm8.",
             "Zm8\0",
         }) {
        EXPECT_FALSE(decode(text)) << text;
    }
    EXPECT_FALSE(decode(std::string_view("Zm8=\0", 5)));
}

TEST(Base64url, StreamingDecodeMatchesAnySplit) {
    const auto raw = testsupport::pattern(300);
    const std::string text = "  " + encode(raw) + "\r\n";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u, 401u}) {
        fernet::base64url::Decoder decoder;
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> buf(fernet::base64url::Decoder::max_decoded_size(piece));
        for (std::size_t i = 0; i < text.size(); i += piece) {
            const std::size_t n = std::min(piece, text.size() - i);
            std::size_t got = 0;
            ASSERT_TRUE(decoder.update(text.data() + i, n, buf.data(), got)) << piece;
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(got));
        }
        EXPECT_TRUE(decoder.finish());
        EXPECT_EQ(out, raw) << "piece " << piece;
    }
}

TEST(Base64url, EveryByteValueRoundTrips) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t len = 0; len <= all.size(); len += 1) {
        const std::span<const std::uint8_t> part(all.data(), len);
        const auto back = decode(encode(part));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

}  // namespace

namespace {

using testsupport::reference_encode;

TEST(Base64url, LongInputsMatchTheReference) {
    for (std::size_t n : {31u, 32u, 47u, 48u, 49u, 100u, 1000u, 4099u}) {
        auto raw = testsupport::pattern(n);
        for (std::size_t i = 0; i < n; i += 7) raw[i] ^= static_cast<std::uint8_t>(i * 37);
        const std::string text = reference_encode(raw);
        EXPECT_EQ(encode(raw), text) << n;
        EXPECT_EQ(decode(text), raw) << n;
    }
}

TEST(Base64url, EveryByteValueInEveryLaneIsJudgedRight) {
    // 300 bytes: 400 characters and no padding. Positions 0..127 cover
    // every lane of every vector width, then the scalar tail.
    const std::string text = encode(testsupport::pattern(300));
    for (std::size_t pos = 0; pos < text.size(); pos += pos < 128 ? 1 : 37)
        EXPECT_EQ(testsupport::misjudged_bytes_at(text, pos, [](const std::string& t) { return decode(t); }), 0)
            << "position " << pos;
}

TEST(Base64url, ABadCharacterAnywhereInALongTextIsRefused) {
    const std::string text = encode(testsupport::pattern(300));
    for (std::size_t pos = 0; pos + 4 < text.size(); ++pos) {
        for (const char bad : testsupport::kBadCharacters) {
            std::string broken = text;
            broken[pos] = bad;
            EXPECT_FALSE(decode(broken)) << "position " << pos << " char " << int(bad);
        }
    }
}

}  // namespace
