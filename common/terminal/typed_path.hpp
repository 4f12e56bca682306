#pragma once
// What a person at a terminal means by a path they typed, dropped or
// completed. Used only at a terminal: piped answers are taken literally.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

// The user's home directory from the password database (not $HOME, which
// the program does not read), or nullopt.
std::optional<std::string> home_directory();

// "~/rest" as home + "/rest"; nullopt for anything else.
std::optional<std::string> expand_home(std::string_view typed, const std::optional<std::string>& home);

// The path to use for `typed`: typed itself if anything exists under it;
// otherwise the first of these that exists: its shell-unescaped form (a file
// dropped onto the terminal), then either with a leading "~/" taken from
// the home directory. Returns typed when none exists.
std::string interpret_typed_path(const std::string& typed, const std::optional<std::string>& home);

// As interpret_typed_path(), for an answer that may name several files, as
// a drop of several files onto the terminal types them: when nothing
// exists under the answer as typed, nor under its reading as one path (or
// the answer is too long to be a name at all), but it is two or more shell
// words of which at least one names an existing file (as typed, or from
// the home directory), those words, in the order typed: each the file it
// names, or as it reads when it names nothing, so that the caller can say
// which. Otherwise the one path interpret_typed_path() gives.
std::vector<std::string> interpret_typed_paths(const std::string& typed, const std::optional<std::string>& home);

}  // namespace terminal
