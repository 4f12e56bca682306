#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a shell would make of `text` as one word: quotes removed, backslash
// escapes undone, and the trailing blank that terminals add after a dropped
// file taken off. Terminals type a file dragged onto them that way (macOS
// Terminal escapes with backslashes, others wrap the path in single
// quotes). nullopt when the text is not one word: an unclosed quote, a
// backslash at the very end, or a blank between two parts.
std::optional<std::string> shell_unescape(std::string_view text);
