#pragma once
// Tab at a path prompt. The whole answer up to the cursor is the path, so a
// name with blanks completes like any other, and what is inserted is the
// name itself, with no quotes or escapes, since the answer is used as typed.
//
// Names match whatever their Unicode normalization: a file system may keep
// a name decomposed (APFS can: "e" + U+0301) while the keyboard types it
// composed ("é"), so both sides are compared in NFC, and what is put in the
// line is the name as the directory holds it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// For a line that names several files, as a drop of several onto the
// terminal types them: when the line up to the cursor completes to nothing
// as one path, the shell word under the cursor is completed instead, and
// written back escaped (erasing the word as typed) so that the line still
// reads as the same words.
Completion complete_path_or_word(const std::string& typed, const std::optional<std::string>& home);
