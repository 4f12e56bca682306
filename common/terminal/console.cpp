#include "common/terminal/console.hpp"

#include "common/files/io.hpp"
#include "common/terminal/shellpath.hpp"
#include "common/terminal/visible.hpp"

#include <histedit.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace console {
namespace {

bool g_ended = false;

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> plain_read_line() {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    std::optional<std::string> line;
    if (n > 0) {
        line.emplace(buffer, static_cast<std::size_t>(n));
        if (line->back() == '\n') line->pop_back();
    }
    std::free(buffer);
    return line;
}

// ---- The terminal line editor ----

std::string g_prompt;
bool g_paths = false;

const char* current_prompt(EditLine*) { return g_prompt.c_str(); }

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tab at a path prompt: the whole answer up to the cursor is the path, so a
// name with blanks completes like any other, and what is inserted is the
// name itself, with no quotes or escapes, since the answer is used as typed.
unsigned char complete_path(EditLine* el, int) {
    if (!g_paths) return CC_ERROR;
    const LineInfo* li = el_line(el);
    const std::string typed(li->buffer, li->cursor);
    const auto slash = typed.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : typed.substr(0, slash + 1);
    const std::string base = typed.substr(dir.size());
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return CC_ERROR;
    std::vector<std::string> matches;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && (base.empty() || base[0] != '.')) continue;
        if (name.compare(0, base.size(), base) == 0) matches.push_back(name);
    }
    ::closedir(d);
    if (matches.empty()) return CC_ERROR;
    std::sort(matches.begin(), matches.end());
    std::size_t common = matches.front().size();
    for (const auto& m : matches) {
        std::size_t k = 0;
        while (k < common && k < m.size() && m[k] == matches.front()[k]) ++k;
        common = k;
    }
    std::string insert = matches.front().substr(base.size(), common - base.size());
    if (matches.size() == 1 && is_directory(dir + matches.front())) insert += '/';
    if (!insert.empty()) {
        el_insertstr(el, insert.c_str());
        return CC_REFRESH;
    }
    std::string listing = "\n";
    for (const auto& m : matches) listing += visible(m) + (is_directory(dir + m) ? "/  " : "  ");
    listing += "\n";
    write_out(listing);
    return CC_REDISPLAY;
}

class Editor {
public:
    Editor() {
        el_ = el_init("fernlock", stdin, stdout, stderr);
        history_ = history_init();
        if (!el_ || !history_) return;
        HistEvent event;
        history(history_, &event, H_SETSIZE, 200);
        el_set(el_, EL_EDITOR, "emacs");
        el_set(el_, EL_SIGNAL, 1);  // the terminal is put back before a signal ends the program
        el_set(el_, EL_PROMPT, current_prompt);
        el_set(el_, EL_HIST, history, history_);
        el_set(el_, EL_ADDFN, "fernlock-complete", "Complete a file name", complete_path);
        el_set(el_, EL_BIND, "^I", "fernlock-complete", nullptr);
    }
    ~Editor() {
        if (el_) el_end(el_);
        if (history_) history_end(history_);
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    bool ready() const { return el_ && history_; }

    std::optional<std::string> read(std::string_view prompt, bool paths) {
        g_prompt.assign(prompt);
        g_paths = paths;
        int count = 0;
        const char* line = el_gets(el_, &count);
        g_prompt.clear();
        if (!line || count <= 0) return std::nullopt;
        std::string answer(line, static_cast<std::size_t>(count));
        if (answer.back() == '\n') answer.pop_back();
        // Only paths are worth recalling: menu answers are a single digit.
        if (paths && !answer.empty()) {
            HistEvent event;
            history(history_, &event, H_ENTER, answer.c_str());
        }
        return answer;
    }

private:
    EditLine* el_ = nullptr;
    History* history_ = nullptr;
};

Editor* editor() {
    static Editor* const instance = [] {
        if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return static_cast<Editor*>(nullptr);
        static Editor e;
        return e.ready() ? &e : nullptr;
    }();
    return instance;
}

std::optional<std::string> read_answer(std::string_view prompt, bool paths) {
    if (g_ended) return std::nullopt;
    std::optional<std::string> line;
    if (Editor* e = editor()) {
        line = e->read(prompt, paths);
    } else {
        write_out(prompt);
        line = plain_read_line();
    }
    if (!line) g_ended = true;
    return line;
}

}  // namespace

std::optional<std::string> read_line() { return read_answer("", false); }

std::optional<std::string> ask_path(std::string_view prompt) {
    auto answer = read_answer(prompt, true);
    if (!answer) write_out("\n");
    if (!answer || !editor()) return answer;
    int err = 0;
    if (fs::presence(*answer, err) != fs::Presence::absent) return answer;
    const auto unescaped = shell_unescape(*answer);
    if (unescaped && *unescaped != *answer && fs::presence(*unescaped, err) == fs::Presence::present)
        return unescaped;
    return answer;
}

void say(std::string_view line) {
    // Messages carry file names, which at a terminal are shown, not obeyed.
    static const bool terminal = ::isatty(STDOUT_FILENO);
    const std::string shown = terminal ? visible(line) : std::string(line);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    write_out("\n");
}

void say_plain(const char* line) noexcept {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool input_ended() { return g_ended; }

}  // namespace console
