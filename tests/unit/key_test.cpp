/*
 * Checks which texts fernet::Key::parse accepts and that text() gives back the one canonical
 * spelling. The tests start from a fixed key text, wrapped in blanks, damaged in chosen ways, or
 * changed one character at a time with the token decoder as the reference. The last test does the
 * same round trip for freshly generated keys.
 */
#include "fernet/base64url.hpp"
#include "fernet/fernet.hpp"
#include "fernet/testing.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

using testsupport::as_bytes;

namespace {

// 44 characters: 43 that carry the 32 bytes, and one '=' of padding. The tests below index into
// it, so its length and layout matter to them.
const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

TEST(KeyText, AcceptedForms) {
    for (const std::string& text : {
             kKey,
             kKey + "\n",
             kKey + "\r\n",
             "  \t" + kKey + " \n\n",
             std::string("\n") + kKey,
         }) {
        const auto key = fernet::Key::parse(as_bytes(text));
        ASSERT_TRUE(key) << text;
        const auto canonical = key->text();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(canonical.data()), canonical.size()), kKey);
    }
}

TEST(KeyText, RefusedForms) {
    std::string plus = kKey;
    // Both '+' and '/' belong to the standard base64 alphabet, not to the URL-safe one, which has
    // '-' and '_' in their place.
    plus[2] = '+';
    std::string slash = kKey;
    slash[2] = '/';
    std::string noncanonical = kKey;
    // 43 characters carry 258 bits and the key takes 256, so the lowest two bits of this last
    // character are spare and must be zero. 'f' has the value 31, 011111 in binary, which sets
    // both.
    noncanonical[42] = 'f';  // 'e' -> 'f' sets an unused low bit
    for (const std::string& text : {
             std::string(),
             std::string("\n"),
             kKey.substr(0, 43),                             // padding dropped
             kKey.substr(0, 40) + "====",                   // 30 bytes
             kKey + "AAAA",                                  // after the padding
             kKey.substr(0, 20) + " " + kKey.substr(20),     // inside
             kKey.substr(0, 20) + "\n" + kKey.substr(20),
             plus, slash, noncanonical,
             std::string("Zm9vYmFy"),                        // decodes, but 6 bytes
             std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="),  // 34 bytes
             kKey + std::string(1, '\0'),
             std::string(fernet::kKeyTextMax, ' ') + kKey,  // longer than any key file
         }) {
        EXPECT_FALSE(fernet::Key::parse(as_bytes(text))) << '"' << text << '"';
    }
}

// The key text's own decoder and encoder (constant time) against the
// token decoder (tables and SIMD): every byte value at every position.
TEST(KeyText, EveryCharacterAtEveryPositionAsTheTokenDecoderReadsIt) {
    // 44 positions times 256 values, the padding's position and the zero byte included.
    for (std::size_t pos = 0; pos < kKey.size(); ++pos) {
        for (int c = 0; c < 256; ++c) {
            std::string text = kKey;
            text[pos] = static_cast<char>(c);
            const auto reference = fernet::base64url::decode(text);
            // The size has to be compared too: a letter in place of the '=' makes 44 full
            // characters, which are valid base64url but stand for 33 bytes.
            const bool expected = reference && reference->size() == fernet::kKeySize;
            const auto key = fernet::Key::parse(as_bytes(text));
            ASSERT_EQ(key.has_value(), expected) << pos << " " << c;
            if (!key) continue;
            const auto signing = fernet::testing::signing_key(*key);
            const auto encryption = fernet::testing::encryption_key(*key);
            // The signing half comes first, then the encryption half, the order in which they lie
            // in the decoded key.
            std::vector<std::uint8_t> bytes(signing.begin(), signing.end());
            bytes.insert(bytes.end(), encryption.begin(), encryption.end());
            ASSERT_EQ(bytes, *reference) << pos << " " << c;
            const auto again = key->text();
            // Compared with the changed text, not with kKey: most accepted changes make a
            // different key, and each must come back as it was spelled.
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(again.data()), again.size()), text) << pos << " " << c;
        }
    }
}

TEST(KeyText, GeneratedKeysAreCanonicalAndDistinct) {
    const auto a = fernet::Key::generate().text();
    const auto b = fernet::Key::generate().text();
    const std::string ta(reinterpret_cast<const char*>(a.data()), a.size());
    const std::string tb(reinterpret_cast<const char*>(b.data()), b.size());
    EXPECT_EQ(ta.size(), 44u);
    EXPECT_EQ(ta.back(), '=');
    // 43 is the index of the '=', so all characters before it are from the URL-safe alphabet.
    EXPECT_EQ(ta.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 43u);
    EXPECT_NE(ta, tb);
    EXPECT_TRUE(fernet::Key::parse(a.bytes()));
}

}  // namespace
