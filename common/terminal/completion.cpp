#include "common/terminal/completion.hpp"

#include "common/files/io.hpp"
#include "common/terminal/shellpath.hpp"
#include "common/terminal/typed_path.hpp"

#include <utf8proc.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace terminal {

namespace {

// The NFC form of a UTF-8 string, or the bytes as they are when they are
// not UTF-8 (such a name then matches only byte for byte).
std::string nfc(const std::string& text) {
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
    if (!composed || text.find('\0') != std::string::npos) return text;
    return reinterpret_cast<const char*>(composed.get());
}

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

// Cut back so that no UTF-8 sequence is split at the end.
void trim_to_whole_characters(std::string& text) {
    std::size_t end = text.size();
    std::size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t need = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    if (end - (start - 1) < need) text.resize(start - 1);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Completion complete_path(const std::string& typed, const std::optional<std::string>& home) {
    Completion result;
    const auto slash = typed.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : typed.substr(0, slash + 1);
    const std::string base = typed.substr(dir.size());
    const std::string where = expand_home(dir, home).value_or(dir);
    DIR* d = ::opendir(where.empty() ? "." : where.c_str());
    if (!d) return result;
    const std::string key = nfc(base);
    std::vector<std::string> matches;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        if (nfc(name).compare(0, key.size(), key) == 0) matches.push_back(name);
    }
    ::closedir(d);
    if (matches.empty()) return result;
    result.found = true;
    std::sort(matches.begin(), matches.end());
    std::string common = matches.front();
    for (const auto& m : matches) {
        std::size_t k = 0;
        while (k < common.size() && k < m.size() && m[k] == common[k]) ++k;
        common.resize(k);
    }
    trim_to_whole_characters(common);
    if (matches.size() == 1 && is_directory(where + matches.front())) common += '/';
    // Something to add: the common part, as stored, says more than the typed part.
    if (nfc(common).size() > key.size()) {
        if (common.compare(0, base.size(), base) == 0) {
            result.insert = common.substr(base.size());
        } else {
            result.erase = code_points(base);
            result.insert = common;
        }
        return result;
    }
    for (const auto& m : matches) result.choices.push_back(m + (is_directory(where + m) ? "/" : ""));
    return result;
}

namespace {

// A completed path written as a shell word, as the line reads it back; a
// leading "~/" stays as typed, since the home directory is looked up for
// it either way, and "\~/" would only puzzle the reader.
std::string as_word(const std::string& path) {
    if (path.rfind("~/", 0) == 0) return "~/" + shell_escape(std::string_view(path).substr(2));
    return shell_escape(path);
}

// `typed` with the completion applied.
std::string completed_text(const std::string& typed, const Completion& c) {
    std::string text = typed;
    if (c.erase != 0) {
        const auto slash = text.rfind('/');
        text.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    return text + c.insert;
}

}  // namespace

Completion complete_path_or_word(const std::string& typed, const std::optional<std::string>& home) {
    Completion whole = complete_path(typed, home);
    if (whole.found) {
        // A name that a shell would split (blanks, quotes, brackets) goes
        // in escaped, replacing the line: a word typed after it then leaves
        // it one name, and the line reads as the files it shows however it
        // goes on. (Read alone, the escaped name is unescaped again.)
        if (whole.insert.empty()) return whole;
        const std::string completed = completed_text(typed, whole);
        const std::string word = as_word(completed);
        // Kept as it is when the escaped text is itself the name of a file
        // (a name with a backslash in it): the line is read as typed first.
        int err = 0;
        if (word == completed || files::presence(word, err) != files::Presence::absent) return whole;
        whole.erase = code_points(typed);
        whole.insert = word;
        return whole;
    }
    // The word under the cursor: the last of several, or the only one when
    // it is written as a shell writes it (escaped, quoted).
    const LastWord last = last_shell_word(typed);
    if (last.start == 0 && last.word == typed) return whole;
    Completion c = complete_path(last.word, home);
    if (c.insert.empty()) return c;
    c.insert = as_word(completed_text(last.word, c));
    c.erase = code_points(typed.substr(last.start));
    return c;
}

}  // namespace terminal
