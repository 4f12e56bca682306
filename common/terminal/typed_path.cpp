/*
 * Settles what typed text means by asking the file system which reading of it exists.
 * interpret_typed_paths() first takes the single path that interpret_typed_path() picks, and
 * considers the separate shell words only when that path names nothing. Both take the home
 * directory as an argument instead of looking it up.
 */
#include "common/terminal/typed_path.hpp"

#include "common/files/io.hpp"
#include "common/terminal/shellpath.hpp"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace terminal {

std::optional<std::string> home_directory() {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry is reported as success with a null result, hence the separate test
    // of the pointer.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] == '\0')
        return std::nullopt;
    // The entry's strings lie in the local buffer, so the path is copied out before that goes.
    return std::string(found->pw_dir);
}

std::optional<std::string> expand_home(std::string_view typed, const std::optional<std::string>& home) {
    if (!home || typed.substr(0, 2) != "~/") return std::nullopt;
    std::string path = *home;
    // The slash after "~" is kept below, so one at the end of home is dropped: "/" and "~/x" give
    // "/x", not "//x". An empty home must not come here, as back() needs a character.
    if (path.back() == '/') path.pop_back();
    path.append(typed.substr(1));
    return path;
}

std::string interpret_typed_path(const std::string& typed, const std::optional<std::string>& home) {
    int err = 0;
    // Only a definite absence opens the other readings; if the check cannot tell, the typed text
    // stands.
    if (files::presence(typed, err) != files::Presence::absent) return typed;
    std::vector<std::string> candidates;
    const auto unescaped = shell_unescape(typed);
    if (unescaped && *unescaped != typed) candidates.push_back(*unescaped);
    for (const auto& form : {std::optional<std::string>(typed), unescaped})
        if (form)
            if (auto expanded = expand_home(*form, home)) candidates.push_back(std::move(*expanded));
    for (const auto& candidate : candidates)
        if (files::presence(candidate, err) == files::Presence::present) return candidate;
    return typed;
}

std::vector<std::string> interpret_typed_paths(const std::string& typed, const std::optional<std::string>& home) {
    std::string one = interpret_typed_path(typed, home);
    // Whether a path names something; a name too long to exist (a drop of
    // many files is a long line) names nothing.
    const auto names_something = [](const std::string& path) {
        int err = 0;
        const files::Presence p = files::presence(path, err);
        return p == files::Presence::present || (p == files::Presence::unknown && err != ENAMETOOLONG);
    };
    const auto words = shell_words(typed);
    if (names_something(one) || !words || words->size() < 2) return {std::move(one)};
    std::vector<std::string> paths;
    bool any = false;
    for (const auto& word : *words) {
        if (names_something(word)) {
            paths.push_back(word);
            any = true;
            continue;
        }
        // The words are already unescaped, so the home directory is the only other reading to try.
        const auto at_home = expand_home(word, home);
        if (at_home && names_something(*at_home)) {
            paths.push_back(*at_home);
            any = true;
            continue;
        }
        paths.push_back(word);  // names nothing: the caller says which
    }
    // No word names anything either, so the answer stays one path instead of several wrong ones.
    if (!any) return {std::move(one)};
    return paths;
}

}  // namespace terminal
