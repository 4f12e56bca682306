#pragma once
// Tab at a path prompt. complete_path() takes the whole answer up to the
// cursor as the path, so a name with blanks completes like any other, and
// gives the name itself, with no quotes or escapes.
// complete_path_or_word() is what the prompt uses: it writes what it
// inserts the way the answer is read back (typed_path.hpp), escaped where
// a shell would split the name.
//
// Names match whatever their Unicode normalization: a file system may keep
// a name decomposed (APFS can: "e" + U+0301) while the keyboard types it
// composed ("é"), so both sides are compared in NFC, and what is put in the
// line is the name as the directory holds it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace terminal {

struct Completion {
    // Characters (code points) before the cursor to take out first, and
    // the text to put in their place. Both empty when there is nothing to add.
    std::size_t erase = 0;
    std::string insert;
    // With nothing to add and several choices: the names to show, in order,
    // directories with a trailing "/".
    std::vector<std::string> choices;
    bool found = false;  // whether any name matched at all
};

// `typed` is the line up to the cursor; a leading "~/" is looked up in
// `home`.
Completion complete_path(const std::string& typed, const std::optional<std::string>& home);

// The completion for a path prompt's line up to the cursor, `typed`:
// - the whole line as one path, when it completes: a name that a shell
//   would split is put back escaped in place of the whole line (erase
//   covers all of `typed`), so that words typed after it keep it one name;
// - otherwise the shell word under the cursor (the last of several, or an
//   escaped or quoted one), written back escaped in place of the word as
//   typed.
// Either way the line then names exactly the files it shows.
Completion complete_path_or_word(const std::string& typed, const std::optional<std::string>& home);

}  // namespace terminal
