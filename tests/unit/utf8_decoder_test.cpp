// The characters the line editor gets from the bytes a terminal sends.

#include "common/terminal/utf8_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace terminal;  // the room under test

namespace {

// Gives each call its own decoder, so a partial sequence cannot carry over from one case to the
// next. A character is appended only when take returns one, and nothing is flushed after the last
// byte, so "ab\xf0\x9f\x98" must give just "ab".
std::u32string decode(const std::string& bytes) {
    Utf8Decoder decoder;
    std::u32string out;
    // The cast matters where char is signed: 0xc3 would otherwise be negative.
    for (const char b : bytes)
        if (const auto c = decoder.take(static_cast<unsigned char>(b))) out += *c;
    return out;
}

// A byte that interrupts a sequence still counts as a possible start: in e6 97 c3 a9 the first two
// are dropped and the last two give U+00E9.
TEST(Utf8Decoder, KeepsTextDropsOnlyWhatIsNotText) {
    const struct {
        const char* name;
        // The NUL case passes its length, 6, since a plain literal would end at the NUL. Elsewhere
        // "b" is a separate literal because a hex escape would absorb it as another digit.
        std::string bytes;
        std::u32string chars;
    } cases[] = {
        {"ASCII, controls and NUL included", std::string("a\t\x1b\x7f\0z", 6), std::u32string(U"a\t\x1b\x7f\0z", 6)},
        {"two, three and four bytes", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", U"caf\u00e9 \u65e5 \U0001F600"},
        {"the first and last of each length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         U"\u0080\u07ff\u0800\uffff\U00010000\U0010FFFF"},
        {"a Latin-1 byte between letters", "not\xe9.txt", U"not.txt"},
        {"a lone continuation byte", "a\x80\xbf" "b", U"ab"},
        {"bytes that never start a character", "a\xc0\xc1\xf5\xf8\xfe\xff" "b", U"ab"},
        {"a character cut short by a letter", "a\xe6\x97z", U"az"},
        {"a character cut short by another", "\xe6\x97\xc3\xa9", U"\u00e9"},
        {"a character cut short by the end", "ab\xf0\x9f\x98", U"ab"},
        {"an overlong slash, two and three bytes", "a\xc0\xaf\xe0\x80\xaf" "b", U"ab"},
        {"an overlong four-byte form", "a\xf0\x80\x80\xaf" "b", U"ab"},
        {"a surrogate half", "a\xed\xa0\x80\xed\xbf\xbf" "b", U"ab"},
        {"past U+10FFFF", "a\xf4\x90\x80\x80" "b", U"ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.chars) << c.name;
}

}  // namespace
