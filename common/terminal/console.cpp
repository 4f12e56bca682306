#include "common/terminal/console.hpp"

#include "common/terminal/completion.hpp"
#include "common/terminal/typed_path.hpp"
#include "common/terminal/visible.hpp"

#include <histedit.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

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

std::optional<std::string> g_home;

unsigned char complete(EditLine* el, int) {
    if (!g_paths) return CC_ERROR;
    const LineInfo* li = el_line(el);
    const Completion c = complete_path_or_word(std::string(li->buffer, li->cursor), g_home);
    if (!c.found) return CC_ERROR;
    if (!c.insert.empty()) {
        // A name that is not text in this locale (not UTF-8) cannot go into
        // the line: it is refused before the line is touched.
        if (std::mbstowcs(nullptr, c.insert.c_str(), 0) == static_cast<std::size_t>(-1)) return CC_ERROR;
        if (c.erase != 0) el_deletestr(el, static_cast<int>(c.erase));
        return el_insertstr(el, c.insert.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
    }
    std::string listing = "\n";
    for (const auto& name : c.choices) listing += visible(name) + "  ";
    listing += "\n";
    write_out(listing);
    return CC_REDISPLAY;
}

// libedit reads and shows UTF-8 only in a UTF-8 locale, and the program's
// own is "C" (it reads no LANG or LC_*). Apple's libedit would otherwise set
// one from the environment itself. Only the character type: messages and
// dates stay as they are.
void use_utf8_characters() {
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name)) return;
}

class Editor {
public:
    Editor() {
        use_utf8_characters();
        g_home = home_directory();
        el_ = el_init("fernlock", stdin, stdout, stderr);
        history_ = history_init();
        if (!el_ || !history_) return;
        HistEvent event;
        history(history_, &event, H_SETSIZE, 200);
        el_set(el_, EL_EDITOR, "emacs");
        el_set(el_, EL_SIGNAL, 1);  // the terminal is put back before a signal ends the program
        el_set(el_, EL_PROMPT, current_prompt);
        el_set(el_, EL_HIST, history, history_);
        el_set(el_, EL_ADDFN, "fernlock-complete", "Complete a file name", complete);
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
    return interpret_typed_path(*answer, g_home);
}

std::optional<std::vector<std::string>> ask_paths(std::string_view prompt) {
    auto answer = read_answer(prompt, true);
    if (!answer) write_out("\n");
    if (!answer) return std::nullopt;
    if (!editor()) return std::vector<std::string>{std::move(*answer)};
    return interpret_typed_paths(*answer, g_home);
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

bool at_terminal() {
    static const bool terminal = ::isatty(STDIN_FILENO);
    return terminal;
}

void show_waiting(const std::string& path, bool waiting) {
    if (!::isatty(STDERR_FILENO)) return;
    const std::string line = waiting ? "Waiting for something to write to '" + visible(path) + "'..." +
                                           (at_terminal() ? " (Ctrl-C gives up)" : "")
                                     : "\r\033[K";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace console
