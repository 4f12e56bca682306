// What a person at a terminal types and sees: completion, path
// interpretation, escaped names, the progress line.

#include "common/terminal/completion.hpp"
#include "common/terminal/progress.hpp"
#include "common/terminal/shellpath.hpp"
#include "common/terminal/typed_path.hpp"
#include "common/terminal/display.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace terminal;  // the room under test

namespace {

// "é" composed (NFC) and decomposed (NFD), as a keyboard and APFS may have it.
const std::string kComposed = "caf\xc3\xa9";
const std::string kDecomposed = "cafe\xcc\x81";

class Dir : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/fernlock-term-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = std::string(name) + "/";
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
    void touch(const std::string& name) const { std::ofstream(dir_ + name) << "x"; }
    void mkdir(const std::string& name) const { ASSERT_EQ(::mkdir((dir_ + name).c_str(), 0700), 0); }
    Completion complete(const std::string& typed, std::optional<std::string> home = std::nullopt) const {
        return complete_path(dir_ + typed, home);
    }
    std::string dir_;
};

using CompletionTest = Dir;

TEST_F(CompletionTest, InsertsTheRestOfAUniqueNameLiterally) {
    touch("my file (1).txt");
    touch("other");
    const auto c = complete("my");
    EXPECT_EQ(c.erase, 0u);
    EXPECT_EQ(c.insert, " file (1).txt");
}

TEST_F(CompletionTest, CommonPartThenTheChoices) {
    touch("same-one");
    touch("same-two");
    mkdir("sub");
    EXPECT_EQ(complete("sa").insert, "me-");
    const auto listed = complete("same-");
    EXPECT_TRUE(listed.insert.empty());
    EXPECT_EQ(listed.choices, (std::vector<std::string>{"same-one", "same-two"}));
    EXPECT_EQ(complete("su").insert, "b/");  // a directory gets its slash
    EXPECT_FALSE(complete("zz").found);
}

TEST_F(CompletionTest, HiddenNamesOnlyWhenAsked) {
    touch(".hidden");
    touch("shown");
    EXPECT_EQ(complete("").insert, "shown");
    EXPECT_EQ(complete(".h").insert, "idden");
}

TEST_F(CompletionTest, NamesMatchWhateverTheirNormalization) {
    touch(kDecomposed + " stored decomposed.txt");
    // Typed composed: the typed part is replaced by the name as stored.
    const auto c = complete(kComposed);
    EXPECT_EQ(c.erase, 4u);
    EXPECT_EQ(c.insert, kDecomposed + " stored decomposed.txt");
    // Typed as stored: only the rest.
    EXPECT_EQ(complete(kDecomposed).insert, " stored decomposed.txt");
}

TEST_F(CompletionTest, ComposedNamesFromDecomposedTyping) {
    touch(kComposed + ".txt");
    const auto c = complete("cafe\xcc\x81");
    EXPECT_EQ(c.erase, 5u);
    EXPECT_EQ(c.insert, kComposed + ".txt");
}

TEST_F(CompletionTest, NeverSplitsACharacter) {
    touch("x\xc3\xa9" "1");  // "xé1"
    touch("x\xc3\xa8" "2");  // "xè2": the same first byte
    const auto c = complete("x");
    EXPECT_TRUE(c.insert.empty());
    EXPECT_EQ(c.choices.size(), 2u);
    touch("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\xa1\xe3\x83\xa2.txt");  // 日本語メモ.txt
    EXPECT_EQ(complete("\xe6\x97\xa5\xe6\x9c\xac").insert, "\xe8\xaa\x9e\xe3\x83\xa1\xe3\x83\xa2.txt");
}

TEST_F(CompletionTest, NamesThatAreNotUtf8MatchByteForByte) {
    touch("bad-\xff-name");
    EXPECT_EQ(complete("bad").insert, "-\xff-name");
}

TEST_F(CompletionTest, HomeDirectoryAfterTilde) {
    touch("in-home.txt");
    const std::string home = dir_.substr(0, dir_.size() - 1);
    const auto c = complete_path("~/in-", home);
    EXPECT_EQ(c.insert, "home.txt");
    EXPECT_FALSE(complete_path("~/in-", std::nullopt).found);
}

using TypedPathTest = Dir;

TEST_F(TypedPathTest, TheLiteralPathWinsThenDroppedThenHome) {
    touch("a b");
    const std::optional<std::string> home = dir_.substr(0, dir_.size() - 1);
    const struct {
        std::string typed, expected;
    } cases[] = {
        {dir_ + "a\\ b ", dir_ + "a b"},           // dropped: escaped, with a trailing blank
        {"'" + dir_ + "a b' ", dir_ + "a b"},      // dropped: quoted
        {"~/a b", dir_ + "a b"},                   // from the home directory
        {"~/a\\ b ", dir_ + "a b"},                // both
        {dir_ + "missing", dir_ + "missing"},      // nothing exists: as typed
        {"~/missing", "~/missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(interpret_typed_path(c.typed, home), c.expected) << c.typed;
    touch("a\\ b ");  // now the literal name exists too, and wins
    EXPECT_EQ(interpret_typed_path(dir_ + "a\\ b ", home), dir_ + "a\\ b ");
}

TEST_F(TypedPathTest, SeveralDroppedFilesWhenTheLineNamesNothingButAWordDoes) {
    touch("Tax 2025.pdf");
    touch("scan.png");
    touch("Notes (old).txt");
    const std::optional<std::string> home = dir_.substr(0, dir_.size() - 1);
    const std::string tax = dir_ + "Tax 2025.pdf", scan = dir_ + "scan.png", notes = dir_ + "Notes (old).txt";
    using Paths = std::vector<std::string>;
    const struct {
        std::string typed;
        Paths expected;
    } cases[] = {
        // As macOS Terminal types a drop of three: escaped, a blank between, one after.
        {dir_ + "Tax\\ 2025.pdf " + dir_ + "scan.png " + dir_ + "Notes\\ \\(old\\).txt ", {tax, scan, notes}},
        {"'" + tax + "' '" + scan + "'", {tax, scan}},                       // quoted, no blank after
        {"\"" + notes + "\" ~/scan.png", {notes, scan}},                     // double quotes; from home
        {"'" + tax + "' " + dir_ + "missing.png", {tax, dir_ + "missing.png"}},  // one names nothing: said later
        {dir_ + "missing.png " + dir_ + "gone.png", {dir_ + "missing.png " + dir_ + "gone.png"}},  // none: one path
        {"'" + tax + "'", {tax}},                                            // one word: as before
        {"'" + tax + "' '" + scan, {"'" + tax + "' '" + scan}},              // unclosed quote
    };
    for (const auto& c : cases) EXPECT_EQ(interpret_typed_paths(c.typed, home), c.expected) << c.typed;
    // A name that exists as typed wins over its words.
    touch("a b");
    touch("a");
    touch("b");
    EXPECT_EQ(interpret_typed_paths(dir_ + "a b", home), Paths{dir_ + "a b"});
    // A drop of many files is too long to be one name: read as words all the same.
    std::string many;
    Paths each;
    for (int i = 0; i < 300; ++i) {
        many += "'" + tax + "' ";
        each.push_back(tax);
    }
    EXPECT_EQ(interpret_typed_paths(many, home), each);
}

TEST(ShellWords, SplitLikeAShell) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(shell_words("a\\ b 'c d' \"e\\\"f\" g "), (Words{"a b", "c d", "e\"f", "g"}));
    EXPECT_EQ(shell_words("  ''  "), (Words{""}));
    EXPECT_EQ(shell_words(""), Words{});
    EXPECT_FALSE(shell_words("'open"));
    EXPECT_FALSE(shell_words("end\\"));
    EXPECT_EQ(shell_unescape("one\\ word "), "one word");
    EXPECT_FALSE(shell_unescape("two words"));
    for (const std::string word : {"Notes (old).txt", "it's \"quoted\"", "a\\b$c`d&e;f|g*h?i[j]{k}!#~"})
        EXPECT_EQ(shell_words(shell_escape(word) + " x"), (Words{word, "x"})) << word;
}

TEST_F(CompletionTest, TheWordUnderTheCursorOnALineOfSeveral) {
    touch("Tax 2025.pdf");
    touch("scan.png");
    const std::string first = dir_ + "Tax\\ 2025.pdf ";
    // Completed, and written back escaped in place of the word as typed.
    const struct {
        std::string word;
        std::string completed;
    } cases[] = {
        {dir_ + "sc", dir_ + "scan.png"},
        {dir_ + "Tax\\ 2", dir_ + "Tax\\ 2025.pdf"},
        {"'" + dir_ + "Tax 2", dir_ + "Tax\\ 2025.pdf"},  // an open quote
    };
    for (const auto& c : cases) {
        const auto got = complete_path_or_word(first + c.word, std::nullopt);
        EXPECT_EQ(got.erase, c.word.size()) << c.word;
        EXPECT_EQ(got.insert, c.completed) << c.word;
    }
    // The whole line as one path comes first (written back escaped).
    touch("x y1");
    EXPECT_EQ(complete_path_or_word(dir_ + "x y", std::nullopt).insert, dir_ + "x\\ y1");
    EXPECT_FALSE(complete_path_or_word(first + dir_ + "zz", std::nullopt).found);
}

// Lines made with Tab, read back as the prompt reads them: each names
// exactly the files it shows, however it was built.
TEST_F(CompletionTest, LinesBuiltWithTabNameTheFilesTheyShow) {
    const std::string letter = "letter to bank.txt", notes = "notes.md", draft = "it's \"(draft)\" [v2].txt",
                      plain = "plain.txt";
    for (const auto& name : {letter, notes, draft, plain}) touch(name);
    const std::string tab = "\t";
    const struct {
        std::vector<std::string> steps;  // text typed, or a Tab; "D/" is the folder
        std::vector<std::string> files;
    } cases[] = {
        {{"D/lett", tab}, {letter}},                                   // one name with blanks
        {{"D/lett", tab, " D/no", tab}, {letter, notes}},              // then a word completed after it
        {{"D/lett", tab, " D/it", tab}, {letter, draft}},              // two, each with blanks
        {{"D/it", tab}, {draft}},                                      // quotes and brackets
        {{"D/no", tab, " D/lett", tab}, {notes, letter}},              // the name with blanks second
        {{"D/letter to b", tab, " D/pl", tab}, {letter, plain}},       // blanks typed, then Tab
        {{"D/lett", tab, " D/plain.txt"}, {letter, plain}},            // a word typed after, no Tab
        {{"'D/letter to", tab}, {letter}},                             // an open quote
        {{"D/letter\\ to\\ ", tab, " D/it", tab}, {letter, draft}},    // typed escaped
    };
    for (const auto& c : cases) {
        std::string line, shown;
        for (const auto& step : c.steps) {
            shown += step == tab ? "<Tab>" : step;
            if (step != tab) {
                std::string text = step;
                // Past each replacement: the folder's random name may itself hold "D/".
                for (std::size_t at = 0; (at = text.find("D/", at)) != std::string::npos; at += dir_.size())
                    text.replace(at, 2, dir_);
                line += text;
                continue;
            }
            const Completion got = complete_path_or_word(line, std::nullopt);
            ASSERT_FALSE(got.insert.empty()) << shown;
            std::size_t erase = got.erase, end = line.size();
            while (erase > 0 && end > 0)  // code points
                if ((static_cast<unsigned char>(line[--end]) & 0xc0) != 0x80) --erase;
            line = line.substr(0, end) + got.insert;
        }
        std::vector<std::string> expected;
        for (const auto& name : c.files) expected.push_back(dir_ + name);
        EXPECT_EQ(interpret_typed_paths(line, std::nullopt), expected) << shown << " made the line " << line;
    }
    // A name that is the other's escaped form: read as typed first, so the
    // completed name goes in as it is.
    touch("a b");
    touch("a\\ b");
    const std::string typed = dir_ + "a ";
    const Completion c = complete_path_or_word(typed, std::nullopt);
    const std::string line = c.erase == 0 ? typed + c.insert : c.insert;  // or the whole line replaced
    EXPECT_EQ(interpret_typed_paths(line, std::nullopt), std::vector<std::string>{dir_ + "a b"}) << line;
}

TEST(Visible, LinesAreCutToTheColumnsTheyTake) {
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three characters, two columns each
    const std::string combining = "cafe\xcc\x81";                      // five code points, four columns
    EXPECT_EQ(display_width(wide), 6u);
    EXPECT_EQ(display_width(combining), 4u);
    const struct {
        std::string text;
        std::size_t columns;
        std::string expected;
    } cases[] = {
        {"short", 10, "short"},
        {"a longer line", 10, "a longe..."},
        {wide + "x", 7, wide + "x"},
        {wide + "xy", 7, "\xe6\x97\xa5\xe6\x9c\xac..."},  // a wide character is never cut in half
        {combining + " notes", 8, combining + " ..."},  // the mark stays with its letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_width(c.text, c.columns), c.expected) << c.text;
        EXPECT_LE(display_width(fit_width(c.text, c.columns)), c.columns) << c.text;
    }
}

// A line redrawn in place never reaches the last column of the window it
// is drawn on, wide characters counted as they show, and leaves the cursor
// at its start, where the erase begins; so a window narrowed since, which
// rewraps it onto more rows below that start, loses all of it to the
// erase and nothing above.
TEST(Visible, ARedrawnLineStaysClearOfTheLastColumnAndEndsAtItsStart) {
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac";  // two characters, four columns
    const std::string ten = "0123456789";
    const struct {
        const char* what;
        std::string text;
        std::size_t columns;
        std::string shown;
    } cases[] = {
        {"short", "50%", 80, "50%"},
        {"three columns to spare", ten, 13, ten},
        {"a line exactly as wide as the window", ten, 10, "0123..."},
        {"one column short of it", ten, 11, "01234..."},
        {"wide characters by their columns", wide + "ab", 9, wide + "ab"},
        {"a wide character is not cut in half", wide + "ab", 8, "\xe6\x97\xa5..."},
        {"a window of three columns", ten, 3, ".."},
        {"one column: nothing", ten, 1, ""},
        {"no window known: as it is", ten, 0, ten},
    };
    for (const auto& c : cases) {
        const std::string drawn = redrawn_line(c.text, c.columns);
        EXPECT_EQ(drawn, "\r" + c.shown + "\033[J\r") << c.what;
        if (c.columns > 0) {
            EXPECT_LT(display_width(c.shown), c.columns) << c.what;
        }
    }
    EXPECT_STREQ(kRedrawnLineErase, "\r\033[J");
}

// Tab's list of names: down the columns, in the fewest rows whose lines
// stay narrower than the window, so that no name is cut across two lines.
TEST(Visible, NamesAreListedInColumnsThatFitTheWindow) {
    const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac";  // two characters, four columns
    using Names = std::vector<std::string>;
    const struct {
        const char* what;
        Names names;
        std::size_t columns;
        std::string expected;
    } cases[] = {
        {"all on one line", {"a", "bb", "ccc"}, 80, "a  bb  ccc\n"},
        {"down, then across", {"one", "two", "three", "four", "five"}, 20, "one  three  five\ntwo  four\n"},
        {"in more rows when narrower", {"one", "two", "three", "four", "five"}, 16,
         "one    four\ntwo    five\nthree\n"},
        {"a line as wide as the window is not taken", {"abcd", "efgh"}, 10, "abcd\nefgh\n"},
        {"one column short of it is", {"abcd", "efgh"}, 11, "abcd  efgh\n"},
        {"a name wider than the window, alone", {"a-very-long-name.txt", "b"}, 10, "a-very-long-name.txt\nb\n"},
        {"wide characters by their columns", {wide, "ab", "cd"}, 9, wide + "  cd\nab\n"},
        {"nothing", {}, 80, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(in_columns(c.names, c.columns), c.expected) << c.what;
}

TEST(Visible, ControlsAndNonTextAreEscapedTextIsNot) {
    EXPECT_EQ(safe_to_show("plain caf\xc3\xa9 \xe6\x97\xa5"), "plain caf\xc3\xa9 \xe6\x97\xa5");
    EXPECT_EQ(safe_to_show("a\x1b]2;X\x07" "b"), "a\\x1b]2;X\\x07b");
    EXPECT_EQ(safe_to_show(std::string("nul\0!", 5)), "nul\\x00!");
    EXPECT_EQ(safe_to_show("del\x7f"), "del\\x7f");
    EXPECT_EQ(safe_to_show("c1\xc2\x9b" "x"), "c1\\xc2\\x9bx");  // U+009B, CSI
    EXPECT_EQ(safe_to_show("raw\x9b" "x"), "raw\\x9bx");         // not UTF-8
}

// Characters that reorder or hide what the user reads are escaped like the
// controls; letters and marks around them are not.
TEST(Visible, FormatAndBidirectionalControlsAreEscaped) {
    const struct {
        const char* name;
        const char* text;
        const char* shown;
    } rows[] = {
        {"right-to-left override", "invoice\xe2\x80\xaetxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},
        {"left-to-right mark", "a\xe2\x80\x8e" "b", "a\\xe2\\x80\\x8eb"},
        {"right-to-left mark", "a\xe2\x80\x8f" "b", "a\\xe2\\x80\\x8fb"},
        {"left-to-right embedding", "a\xe2\x80\xaa" "b", "a\\xe2\\x80\\xaab"},
        {"pop directional formatting", "a\xe2\x80\xac" "b", "a\\xe2\\x80\\xacb"},
        {"left-to-right isolate", "a\xe2\x81\xa6" "b", "a\\xe2\\x81\\xa6b"},
        {"pop directional isolate", "a\xe2\x81\xa9" "b", "a\\xe2\\x81\\xa9b"},
        {"zero-width space", "a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8bb"},
        {"zero-width joiner", "a\xe2\x80\x8d" "b", "a\\xe2\\x80\\x8db"},
        {"zero-width no-break space", "a\xef\xbb\xbf" "b", "a\\xef\\xbb\\xbfb"},
        {"soft hyphen", "a\xc2\xad" "b", "a\\xc2\\xadb"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8b"},
        {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},
        {"Hebrew letters, shown as they are", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"a combining accent, shown as it is", "e\xcc\x81", "e\xcc\x81"},
        {"a no-break space, shown as it is", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
    };
    for (const auto& row : rows) EXPECT_EQ(safe_to_show(row.text), row.shown) << row.name;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// The line as drawn at moments of one read or another of a 1 GiB file.
TEST(ProgressLine, RateAndTimeLeftOnlyOnceMeasuredAndForTheWholeOperation) {
    struct Case {
        const char* what;
        ProgressFigures figures;
        const char* line;
    };
    const Case cases[] = {
        {"no rate measured yet", {"decrypting", 4 * kMiB, 1024 * kMiB, 0, 0, ""}, "decrypting   0%  4.0 of 1024.0 MiB"},
        {"nothing done yet", {"", 0, 1024 * kMiB, 0, 0, ""}, "  0%  0.0 of 1024.0 MiB"},
        {"one read, measured", {"", 512 * kMiB, 1024 * kMiB, 256.0 * kMiB, 0, "file 1 of 2 'big'"},
         " 50%  512.0 of 1024.0 MiB  268 MB/s  0:02 left  file 1 of 2 'big'"},
        {"the first of two reads: the second counts in the time left",
         {"verifying", 512 * kMiB, 1024 * kMiB, 256.0 * kMiB, 1, ""},
         "verifying  50%  512.0 of 1024.0 MiB  268 MB/s  0:06 left"},
        {"the last of two reads", {"decrypting", 512 * kMiB, 1024 * kMiB, 256.0 * kMiB, 0, ""},
         "decrypting  50%  512.0 of 1024.0 MiB  268 MB/s  0:02 left"},
        {"minutes", {"", 1 * kMiB, 1024 * kMiB, 1.0 * kMiB, 1, ""}, "  0%  1.0 of 1024.0 MiB  1.0 MB/s  34:07 left"},
        {"a fraction of a MB/s is not none", {"", kMiB / 4, 4 * kMiB, kMiB / 32.0, 0, ""},
         "  6%  0.2 of 4.0 MiB  0.03 MB/s  2:00 left"},
        {"more read than the size said (a growing file)", {"", 2048 * kMiB, 1024 * kMiB, 512.0 * kMiB, 0, ""},
         "100%  2048.0 of 1024.0 MiB  537 MB/s  0:00 left"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_text(c.figures), c.line) << c.what;
}

// The rate is that of the work of late, on the caller's clock: a time
// stopped (Ctrl-Z, then fg) stops counting once it is a few seconds behind.
TEST(ProgressLine, TheRateIsThatOfTheWorkOfLate) {
    using namespace std::chrono_literals;
    const RateMeter::Clock::time_point t0{};
    const auto rate_after = [&](std::initializer_list<std::pair<std::chrono::milliseconds, std::uint64_t>> samples) {
        RateMeter meter;
        for (const auto& [at, done] : samples) meter.add(t0 + at, done);
        return meter.rate() / 1e6;  // MB/s
    };
    constexpr std::uint64_t kMB = 1'000'000;
    EXPECT_EQ(rate_after({{0ms, 0}, {1ms, 4 * kMB}}), 0) << "a piece in no time is no rate";
    EXPECT_EQ(rate_after({{0ms, 0}}), 0) << "one look is no rate";
    EXPECT_NEAR(rate_after({{0ms, 0}, {1000ms, 50 * kMB}, {2000ms, 100 * kMB}, {10000ms, 500 * kMB}}), 50, 0.1)
        << "steady work";
    // 200 ms of work at 100 MB/s, 30 s stopped, then 1 s more at that rate.
    EXPECT_NEAR(rate_after({{0ms, 0}, {200ms, 20 * kMB}, {30200ms, 20 * kMB}, {30400ms, 40 * kMB}, {30600ms, 60 * kMB},
                            {30800ms, 80 * kMB}, {31000ms, 100 * kMB}, {31200ms, 120 * kMB}}),
                100, 1)
        << "the time stopped counted";
}

}  // namespace
