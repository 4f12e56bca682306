#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

// The words a shell would make of `text`: split at unquoted blanks, quotes
// removed, backslash escapes undone. Terminals type a file dragged onto
// them that way (macOS Terminal escapes with backslashes, others wrap the
// path in single quotes), and several files dropped at once as several
// such words with blanks between and one after. nullopt when the text is
// not whole words: an unclosed quote, or a backslash at the very end.
std::optional<std::vector<std::string>> shell_words(std::string_view text);

// What a shell would make of `text` as one word (the trailing blank that
// terminals add after a dropped file taken off); nullopt unless it is
// exactly one word.
std::optional<std::string> shell_unescape(std::string_view text);

// `word` written so that shell_words() gives it back as one word: blanks,
// quotes, backslashes and the other characters a shell treats specially
// escaped with a backslash, as macOS Terminal types a dropped file.
std::string shell_escape(std::string_view word);

// The last word of `text`, unfinished as it may be (an open quote, a
// trailing backslash), for completing it: where it starts in `text` and
// what it says. Empty, starting at the end, when `text` ends with a blank.
struct LastWord {
    std::size_t start = 0;
    std::string word;
};
LastWord last_shell_word(std::string_view text);

}  // namespace terminal
