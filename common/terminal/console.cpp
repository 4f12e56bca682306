#include "common/terminal/console.hpp"

#include "common/process/signals.hpp"
#include "common/terminal/completion.hpp"
#include "common/terminal/typed_path.hpp"
#include "common/terminal/utf8_decoder.hpp"
#include "common/terminal/display.hpp"
#include "common/files/io.hpp"

#include <histedit.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace terminal {
namespace {

bool g_ended = false;
bool g_cancelled = false;  // the last answer was given up with Ctrl-C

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

// What an answer is, for completion and for recall: each path prompt
// recalls its own earlier answers, key files at key prompts and files at
// file prompts, as a shell keeps no history that mixes the two.
enum class Kind { other, key, files };

const char* current_prompt(EditLine*) { return g_prompt.c_str(); }

std::optional<std::string> g_home;

unsigned char complete(EditLine* el, int) {
    if (!g_paths) return CC_ERROR;
    const LineInfo* li = el_line(el);
    const std::string typed(li->buffer, li->cursor);
    const Completion c = complete_path_or_word(typed, g_home);
    if (!c.found) return CC_ERROR;
    if (!c.insert.empty()) {
        // A name that is not text in this locale (not UTF-8) cannot go into
        // the line: it is refused before the line is touched.
        if (std::mbstowcs(nullptr, c.insert.c_str(), 0) == static_cast<std::size_t>(-1)) return CC_ERROR;
        // What is erased, to be put back should the line not grow to take
        // what replaces it (libedit's buffers grow by allocation, which
        // can fail).
        std::size_t from = typed.size();
        for (std::size_t n = c.erase; n > 0 && from > 0;)
            if ((static_cast<unsigned char>(typed[--from]) & 0xc0) != 0x80) --n;
        if (c.erase != 0) el_deletestr(el, static_cast<int>(c.erase));
        if (el_insertstr(el, c.insert.c_str()) == 0) return CC_REFRESH;
        if (c.erase != 0) (void)el_insertstr(el, typed.c_str() + from);
        return CC_REFRESH_BEEP;
    }
    // In columns that fit the window, as a shell lists them: a name cut
    // across two lines is hard to read.
    std::vector<std::string> shown;
    for (const auto& name : c.choices) shown.push_back(safe_to_show(name));
    const std::size_t columns = terminal_columns(STDOUT_FILENO);
    // (Appended, not "\n" + ...: GCC 12 at -O3 sees an overlap that cannot
    // happen in the insert that operator+ would make.)
    std::string listing = "\n";
    listing += in_columns(shown, columns ? columns : 80);
    write_out(listing);
    return CC_REDISPLAY;
}

// libedit reads and shows UTF-8 only in a UTF-8 locale, and the program's
// own is "C" (it reads no LANG or LC_*). Apple's libedit would otherwise set
// one from the environment itself. Only the character type: messages and
// dates stay as they are. False where the system has none of them.
bool use_utf8_characters() {
    for (const char* name : {"C.UTF-8", "UTF-8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name)) return true;
    return false;
}

// libedit's own reader stumbles on a byte that is not UTF-8: Debian's drops
// it, but Apple's goes on reading until MB_LEN_MAX bytes have failed to make
// a character (the line seems to hang), then fails, and el_gets() returns as
// if input had ended. A stray byte (a Latin-1 key, a binary paste) must cost
// that byte and nothing more, whichever libedit the program runs with, so
// the editor takes its characters from read_character().
//
// The terminal's modes as the program found them, put back before it ends
// by a signal and before it stops for Ctrl-Z: the line editor keeps the
// terminal in raw mode while a line is read, and a shell left in raw mode
// shows nothing the user types. Set once, in begin(), before any other
// thread; read in signal handlers.
struct termios g_start_modes {};
bool g_have_start_modes = false;
// While a line is read (SignalNotes): only then are the modes the line
// editor's. At any other moment they are left as they are, which may be
// another program's sharing the terminal.
volatile std::sig_atomic_t g_editing = 0;
// While an operation runs (QuietInput): the modes it runs under, which
// echo nothing, and whether they are the ones in force.
volatile std::sig_atomic_t g_quiet = 0;
struct termios g_quiet_modes {};

// Whether the program is in the foreground of the terminal on `fd`. A
// terminal that is not the program's controlling one (started under
// setsid, by some consoles) has no foreground to be out of: no job control
// stops a process for using it, and tcgetpgrp() fails there with ENOTTY
// (Linux's tiocgpgrp() in drivers/tty/tty_jobctrl.c; XNU's TIOCGPGRP,
// which asks isctty(), in bsd/kern/tty.c).
bool in_foreground(int fd = STDIN_FILENO) noexcept {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground < 0 || foreground == ::getpgrp();
}

// Whether two sets of modes are the same, but for the flags the terminal
// changes on its own: XNU sets PENDIN whenever ICANON is turned on and
// clears it once input comes (ttioctl_locked() and ttyinput() in
// bsd/kern/tty.c), so any key typed since would otherwise make the modes
// look set by someone else; FLUSHO comes and goes with the discard key.
bool same_modes(const struct termios& a, const struct termios& b) {
    constexpr tcflag_t kTerminalsOwn = PENDIN | FLUSHO;
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           (a.c_lflag & ~kTerminalsOwn) == (b.c_lflag & ~kTerminalsOwn) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Calls `change` (a tcsetattr() or tcflush() on standard input) until it
// goes through, which from the background it does only once the program is
// brought back: the system stops the program there with SIGTTOU, and then
// Linux's tty_check_change() (drivers/tty/tty_jobctrl.c) restarts the call,
// while XNU's ttioctl_locked() (bsd/kern/tty.c) returns EINTR as soon as the
// program runs again, in the background too (bg). Where SIGTTOU is ignored
// or blocked the call goes through at once; in a group that no shell can
// bring back (orphaned) it fails with EIO. Not for signal handlers, which
// change the modes only from the foreground.
template <typename Change>
int in_the_foreground(Change change) {
    int result;
    do result = change();
    while (result != 0 && errno == EINTR);
    return result;
}

// Returns once the program is in the foreground of its terminal (standard
// input), stopped until then as the system stops a background process that
// sets the terminal's modes: here the modes it has already.
void wait_until_foreground() {
    struct termios modes {};
    if (in_foreground() || ::tcgetattr(STDIN_FILENO, &modes) != 0) return;
    (void)in_the_foreground([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &modes); });
}

// Whether the terminal's modes are still the operation's: another program
// sharing the terminal may have set its own since, which stay.
bool still_quiet() noexcept {
    struct termios now {};
    return ::tcgetattr(STDIN_FILENO, &now) == 0 && same_modes(now, g_quiet_modes);
}

void restore_start_modes() noexcept {
    const int saved_errno = errno;
    // Only from the foreground: a process in the background that sets the
    // terminal's modes is stopped with SIGTTOU, and would then stay stopped
    // in the middle of ending, instead of ending. And only where the modes
    // are the program's: while a line is read (which takes the foreground),
    // and while an operation runs, as long as nothing else has set others.
    if (g_have_start_modes && (g_editing || (g_quiet && still_quiet())) && in_foreground())
        (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_start_modes);
    errno = saved_errno;
}

// A line redrawn in place is on the screen (redrawn_line_shown()).
volatile std::sig_atomic_t g_line_shown = 0;
// Standard error's terminal, opened again without blocking (begin()), or
// -1: a handler that writes to a terminal whose output is stopped (Ctrl-S)
// would wait there until it is started again, and a signal that should end
// the program, or Ctrl-Z (which on XNU does not start the output again, as
// Linux's n_tty does), would seem to do nothing.
int g_erase_fd = -1;

// Takes it off, from a signal handler: only from the foreground, where it
// was drawn, and only if the terminal takes it at once.
void take_redrawn_line_off() noexcept {
    const int saved_errno = errno;
    if (g_line_shown && g_erase_fd >= 0 && in_foreground(STDERR_FILENO)) {
        (void)!::write(g_erase_fd, kRedrawnLineErase, sizeof kRedrawnLineErase - 1);
        g_line_shown = 0;
    }
    errno = saved_errno;
}

// What a signal that ends the program leaves: a clean row, and the modes.
void on_abnormal_end() noexcept {
    take_redrawn_line_off();
    restore_start_modes();
}

// The operation's modes, again (back from a stop, or after a question that
// the line editor read in modes of its own). Only from the foreground, for
// the reason above; a return to the foreground brings SIGCONT, and this.
void set_quiet_modes() noexcept {
    const int saved_errno = errno;
    if (g_quiet && in_foreground()) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet_modes);
    errno = saved_errno;
}

// Written to by the handlers below, waited on by read_character(): a
// signal handled on another thread (a library's), or between its flag's
// check and the wait, still wakes the reader.
process::WakePipe g_wake_pipe;

// Only the program's own handlers see signals: libedit's (EL_SIGNAL) would
// send each one it catches again to the whole process group with kill(0),
// ending the shell script that started the program and whatever runs
// beside it (sig_handler() in libedit's sig.c, Apple's and NetBSD's alike).
// So while a line is read, these stand in for it: every resize and every
// return from a stop is noted and acted on by read_character(); Ctrl-Z
// puts the terminal back before the program stops; and a signal that ends
// the program puts it back through the abnormal-end hook (begin()).
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_continued = 0;
// Set by Ctrl-Z's own handler, which stops the program: a SIGCONT that
// follows no stop of ours changes nothing on the screen.
volatile std::sig_atomic_t g_stopped = 0;
// The line editor's modes as it set them for the line being read, to tell
// whether anything else had the terminal meanwhile (a shell, after a stop
// the program did not see coming: SIGSTOP).
struct termios g_editor_modes {};
bool g_editor_modes_known = false;
// What was on the screen before the prompt and is drawn again after a stop
// (the menu, whose question is a line of its own), or empty.
std::string g_redraw;

extern "C" void note_signal(int sig) {
    if (sig == SIGWINCH) g_resized = 1;
    else g_continued = 1;
    g_wake_pipe.wake();
}

struct sigaction g_stop_action {};
struct sigaction g_quiet_stop_action {};

// Ctrl-Z's stop itself, from its handler, once the terminal is as it was
// found: the default action, raised with the signal let through; on return
// from the stop, `again` handles the next one.
void stop_now(int sig, const struct sigaction& again) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);  // stopped here until continued
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::sigaction(sig, &again, nullptr);
}

// Ctrl-Z while a line is read: the terminal as it was found, then the
// stop; on return from it (SIGCONT, noted), the line is drawn again.
extern "C" void stop_signal(int sig) {
    const int saved_errno = errno;
    restore_start_modes();
    g_stopped = 1;
    stop_now(sig, g_stop_action);
    g_continued = 1;
    g_wake_pipe.wake();
    errno = saved_errno;
}

// Ctrl-Z while an operation runs: the shell gets the terminal as it was
// found, with its echo; back in the foreground, the operation's modes.
extern "C" void quiet_stop_signal(int sig) {
    const int saved_errno = errno;
    take_redrawn_line_off();
    restore_start_modes();
    stop_now(sig, g_quiet_stop_action);
    set_quiet_modes();
    errno = saved_errno;
}

// A return from a stop that the program did not see coming (SIGSTOP),
// while an operation runs: the shell that had the terminal meanwhile set
// modes of its own (bash, which echoes).
extern "C" void quiet_continue_signal(int) { set_quiet_modes(); }

class SignalNotes {
public:
    // `restart`: for libedit's own reader, which takes an interrupted read
    // for the end of input.
    explicit SignalNotes(bool restart) {
        struct sigaction note {};
        note.sa_handler = note_signal;
        sigemptyset(&note.sa_mask);
        // Without SA_RESTART the wait in read_character() returns to act on it.
        note.sa_flags = restart ? SA_RESTART : 0;
        ::sigaction(SIGWINCH, &note, &winch_);
        ::sigaction(SIGCONT, &note, &cont_);
        // A stop ignored when the program started (an orphaned group, a
        // parent's choice) stays ignored.
        ::sigaction(SIGTSTP, nullptr, &tstp_);
        if (tstp_.sa_handler != SIG_IGN) {
            g_stop_action = {};
            g_stop_action.sa_handler = stop_signal;
            sigemptyset(&g_stop_action.sa_mask);
            g_stop_action.sa_flags = note.sa_flags;
            ::sigaction(SIGTSTP, &g_stop_action, nullptr);
            stop_handled_ = true;
        }
        g_editing = 1;
    }
    ~SignalNotes() {
        g_editing = 0;
        ::sigaction(SIGWINCH, &winch_, nullptr);
        ::sigaction(SIGCONT, &cont_, nullptr);
        if (stop_handled_) ::sigaction(SIGTSTP, &tstp_, nullptr);
    }
    SignalNotes(const SignalNotes&) = delete;
    SignalNotes& operator=(const SignalNotes&) = delete;

private:
    struct sigaction winch_ {};
    struct sigaction cont_ {};
    struct sigaction tstp_ {};
    bool stop_handled_ = false;
};

// Both editors accept this function through el_wset() as
// int (*)(EditLine*, wchar_t*) storing a wide character. Through el_set(),
// Apple's would take only the first byte of it as a char (Debian's
// histedit.h declares that type as el_rfunc_t; Apple's declares none).
// Returns 1 with a character, 0 at the end of input, -1 on an error.
int read_character(EditLine* el, wchar_t* out) {
    FILE* in = nullptr;
    const int fd = el_get(el, EL_GETFP, 0, &in) == 0 && in ? ::fileno(in) : STDIN_FILENO;
    Utf8Decoder decoder;
    for (;;) {
        // Before the flags are looked at: a signal after this sets its flag
        // first, and leaves a byte that ends the wait below at once.
        g_wake_pipe.drain();
        if (!g_editor_modes_known) g_editor_modes_known = ::tcgetattr(fd, &g_editor_modes) == 0;
        if (g_continued) {
            // A return from a stop, whether Ctrl-Z's or one the program did
            // not see (its modes changed meanwhile, by the shell that had
            // the terminal): the modes set again, and what was asked drawn
            // again. A SIGCONT that follows no stop leaves the line be.
            struct termios now {};
            const bool stopped = g_stopped || !g_editor_modes_known || ::tcgetattr(fd, &now) != 0 ||
                                 !same_modes(now, g_editor_modes);
            if (stopped) {
                // The shell may have reset the terminal's modes while we
                // were stopped; libedit sets them again only if it had
                // given them back. Continued in the background (bg), it
                // is stopped there until fg, whose return is then this one:
                // it makes each call again after an EINTR (tty_setty() in
                // libedit's tty.c, Apple's and NetBSD's alike), which is how
                // XNU answers once the program runs on.
                el_set(el, EL_PREP_TERM, 0);
                el_set(el, EL_PREP_TERM, 1);
            }
            // Only now, so that the return to the foreground is drawn once.
            g_continued = 0;
            if (stopped) {
                g_stopped = 0;
                if (!g_redraw.empty()) write_out(g_redraw);
                el_set(el, EL_REFRESH);
            }
        }
        if (g_resized) {
            g_resized = 0;
            el_resize(el);
        }
        // Ctrl-C at a prompt that can be given up (a CancelScope is open):
        // the line is dropped, however far the reading had got.
        if (process::cancel_requested()) {
            *out = L'\0';
            return -1;
        }
        // Also woken by Ctrl-C and by a resize or a return from a stop.
        const int wait = process::wait_readable(fd, g_wake_pipe.read_end());
        const bool waited = wait == 0 || wait == EINTR || wait == ECANCELED;
        if (process::cancel_requested() || g_resized || g_continued) continue;
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n > 0) {
            if (const auto c = decoder.take(byte)) {
                *out = static_cast<wchar_t>(*c);
                return 1;
            }
            continue;
        }
        *out = L'\0';
        if (n == 0) return 0;  // even in the middle of a character
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Left non-blocking by another program sharing the terminal:
            // waited on above; without that wait, a short sleep, never a
            // busy loop.
            if (!waited) ::usleep(20000);
            continue;
        }
        return -1;
    }
}

class Editor {
public:
    Editor() {
        const bool utf8 = use_utf8_characters();
        g_home = home_directory();
        el_ = el_init("fernlock", stdin, stdout, stderr);
        history_ = history_init();
        key_history_ = history_init();
        no_history_ = history_init();
        if (!ready()) return;
        // Outside UTF-8 neither built-in reader waits on a byte it cannot decode.
        own_reader_ = utf8 && el_wset(el_, EL_GETCFN, read_character) == 0;
        HistEvent event;
        history(history_, &event, H_SETSIZE, 200);
        history(key_history_, &event, H_SETSIZE, 200);
        // An answer given twice in a row is recalled once, as in a shell
        // that ignores duplicates: Up goes back to something else.
        history(history_, &event, H_SETUNIQUE, 1);
        history(key_history_, &event, H_SETUNIQUE, 1);
        el_set(el_, EL_EDITOR, "emacs");
        el_set(el_, EL_SIGNAL, 0);  // see SignalNotes
        // The keys a shell user's hands know, the same on every libedit:
        // Apple's emacs map has Ctrl-W erase a region (from a mark nobody
        // set: the whole line) and Ctrl-U the whole line, where a shell's
        // take the word and the part before the cursor.
        for (const auto& [keys, function] : {std::pair{"^W", "ed-delete-prev-word"},
                                             std::pair{"^U", "vi-kill-line-prev"},
                                             std::pair{"^K", "ed-kill-line"},
                                             std::pair{"^A", "ed-move-to-beg"},
                                             std::pair{"^E", "ed-move-to-end"},
                                             std::pair{"\\eb", "ed-prev-word"},
                                             std::pair{"\\ef", "em-next-word"}})
            el_set(el_, EL_BIND, keys, function, nullptr);
        el_set(el_, EL_PROMPT, current_prompt);
        el_set(el_, EL_HIST, history, history_);
        el_set(el_, EL_ADDFN, "fernlock-complete", "Complete a file name", complete);
        el_set(el_, EL_BIND, "^I", "fernlock-complete", nullptr);
    }
    ~Editor() {
        if (el_) el_end(el_);
        if (history_) history_end(history_);
        if (key_history_) history_end(key_history_);
        if (no_history_) history_end(no_history_);
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    bool ready() const { return el_ && history_ && key_history_ && no_history_; }

    std::optional<std::string> read(std::string_view prompt, Kind kind, std::string_view redraw) {
        g_prompt.assign(prompt);
        g_redraw.assign(redraw);
        g_editor_modes_known = false;  // set by el_gets() before it reads
        g_paths = kind != Kind::other;
        // Menu answers and questions recall nothing (a single digit, a y or n).
        History* const recall = kind == Kind::key ? key_history_ : kind == Kind::files ? history_ : no_history_;
        el_set(el_, EL_HIST, history, recall);
        int count = 0;
        const char* line = nullptr;
        {
            const SignalNotes notes(!own_reader_);
            line = el_gets(el_, &count);
        }
        // Asked while an operation runs: the line editor has left the
        // modes it reads in for its own idea of the ordinary ones, which echo.
        set_quiet_modes();
        g_prompt.clear();
        g_redraw.clear();
        if (!line || count <= 0) return std::nullopt;
        std::string answer(line, static_cast<std::size_t>(count));
        if (answer.back() == '\n') answer.pop_back();
        if (kind != Kind::other && !answer.empty()) {
            HistEvent event;
            history(recall, &event, H_ENTER, answer.c_str());
        }
        return answer;
    }

private:
    EditLine* el_ = nullptr;
    History* history_ = nullptr;      // files
    History* key_history_ = nullptr;  // key files
    History* no_history_ = nullptr;   // always empty
    bool own_reader_ = false;
};

// The one decision every terminal extra follows (begin()).
enum class Mode { undecided, plain, interactive };
Mode g_mode = Mode::undecided;
bool g_stderr_terminal = false;

Editor* editor() {
    static Editor* const instance = [] {
        if (!at_terminal()) return static_cast<Editor*>(nullptr);
        static Editor e;
        return e.ready() ? &e : nullptr;
    }();
    return instance;
}

std::optional<std::string> read_answer(std::string_view prompt, Kind kind, std::string_view redraw = {}) {
    g_cancelled = false;
    if (g_ended) return std::nullopt;
    if (process::cancel_requested()) {  // Ctrl-C came just before the question
        g_cancelled = true;
        return std::nullopt;
    }
    std::optional<std::string> line;
    if (Editor* e = editor()) {
        line = e->read(prompt, kind, redraw);
        // Given up with Ctrl-C (inside a CancelScope): whatever was typed
        // is dropped, and input goes on.
        if (process::cancel_requested()) {
            g_cancelled = true;
            return std::nullopt;
        }
    } else {
        write_out(prompt);
        line = plain_read_line();
        // Standard input a terminal, standard output not: Ctrl-C interrupts
        // the read itself.
        if (!line && process::cancel_requested()) {
            std::clearerr(stdin);
            g_cancelled = true;
            return std::nullopt;
        }
    }
    if (!line) g_ended = true;
    return line;
}

// A prompt that Ctrl-C gives up at a terminal, bringing the menu back.
std::optional<std::string> read_cancellable_answer(std::string_view prompt, Kind kind) {
    if (!editor()) return read_answer(prompt, kind);
    const process::CancelScope cancellable;
    return read_answer(prompt, kind);
}

// The terminal on `fd` opened again, for writing without ever blocking, or
// -1. Not `fd` itself with O_NONBLOCK set: that flag belongs to the open
// file description, which the shell and whatever else writes there share.
int open_without_blocking(int fd) {
    const char* name = ::ttyname(fd);
    if (!name) return -1;
    const int again = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat here {}, there {};
    if (again >= 0 && ::fstat(fd, &here) == 0 && ::fstat(again, &there) == 0 && here.st_rdev == there.st_rdev)
        return again;
    if (again >= 0) ::close(again);
    return -1;
}

}  // namespace

std::optional<std::string> read_line(std::string_view redraw_after_stop) {
    auto line = read_answer("", Kind::other, redraw_after_stop);
    // At a terminal the farewell that follows gets a line of its own.
    if (!line && editor()) write_out("\n");
    return line;
}

void begin() {
    if (g_mode != Mode::undecided) return;
    g_mode = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) ? Mode::interactive : Mode::plain;
    g_stderr_terminal = g_mode == Mode::interactive && ::isatty(STDERR_FILENO);
    if (g_mode != Mode::interactive) return;
    if (g_stderr_terminal) g_erase_fd = open_without_blocking(STDERR_FILENO);
    if (::tcgetattr(STDIN_FILENO, &g_start_modes) == 0) {
        g_have_start_modes = true;
        process::set_abnormal_end_hook(on_abnormal_end);
    }
    g_wake_pipe.open();
}

bool at_terminal() {
    begin();
    return g_mode == Mode::interactive;
}

bool draws_on_stderr() {
    begin();
    return g_stderr_terminal;
}

void redrawn_line_shown(bool shown) noexcept { g_line_shown = shown ? 1 : 0; }

bool may_draw() { return draws_on_stderr() && in_foreground(STDERR_FILENO); }

void wait_for_foreground() {
    if (at_terminal()) wait_until_foreground();
}

QuietInput::QuietInput() {
    if (!at_terminal() || g_quiet || ::tcgetattr(STDIN_FILENO, &modes_) != 0) return;
    g_quiet_modes = modes_;
    // Lines, signals and the rest as they were: only the echo goes, and with
    // it the terminal's own "^C".
    g_quiet_modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // As the terminal holds them, to tell them from another program's later.
    if (in_foreground() && ::tcsetattr(STDIN_FILENO, TCSANOW, &g_quiet_modes) == 0)
        (void)::tcgetattr(STDIN_FILENO, &g_quiet_modes);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = quiet_continue_signal;
    ::sigaction(SIGCONT, &action, &cont_);
    // A stop ignored when the program started stays ignored.
    ::sigaction(SIGTSTP, nullptr, &tstp_);
    if (tstp_.sa_handler != SIG_IGN) {
        g_quiet_stop_action = action;
        g_quiet_stop_action.sa_handler = quiet_stop_signal;
        ::sigaction(SIGTSTP, &g_quiet_stop_action, nullptr);
        stop_handled_ = true;
    }
    g_quiet = 1;
    active_ = true;
}

QuietInput::~QuietInput() {
    if (!active_) return;
    // The handlers first, then the flag: a stop or a return from one after
    // this sets nothing of the operation's again.
    if (stop_handled_) ::sigaction(SIGTSTP, &tstp_, nullptr);
    ::sigaction(SIGCONT, &cont_, nullptr);
    // As they were, unless another program sharing the terminal has set
    // its own meanwhile. From the background this waits to be brought back,
    // looking again each time the program runs (a shell may have set its
    // own modes while it was stopped).
    (void)in_the_foreground([&] { return still_quiet() ? ::tcsetattr(STDIN_FILENO, TCSANOW, &modes_) : 0; });
    g_quiet = 0;
}

std::optional<std::string> ask_path(std::string_view prompt) {
    auto answer = read_cancellable_answer(prompt, Kind::key);
    if (!answer) write_out("\n");
    if (!answer || !at_terminal()) return answer;
    return interpret_typed_path(*answer, g_home);
}

std::optional<std::vector<std::string>> ask_paths(std::string_view prompt) {
    auto answer = read_cancellable_answer(prompt, Kind::files);
    if (!answer) write_out("\n");
    if (!answer) return std::nullopt;
    if (!at_terminal()) return std::vector<std::string>{std::move(*answer)};
    return interpret_typed_paths(*answer, g_home);
}

void say(std::string_view line) {
    // Messages carry file names, which on a terminal are shown, not obeyed:
    // wherever standard output is one, whoever types the answers (piped
    // answers and a terminal to read them is a common way to try a script).
    // Nothing changes for output kept in a file or a pipe.
    static const bool terminal = ::isatty(STDOUT_FILENO);
    const std::string shown = terminal ? safe_to_show(line) : std::string(line);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    write_out("\n");
}

void say_plain(const char* line) noexcept {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::optional<std::string> ask(std::string_view question) {
    // Whatever was typed before the question is shown (a "y" and Enter
    // while the file before was being done, meant for something else) is
    // no answer to it: the terminal's pending input goes, and the question
    // waits for one typed after it. Nothing of it can be held on our side:
    // the line editor's reader (read_character(), or libedit's own) takes
    // one byte per read() and only while a line is being read, and the
    // plain reader's getline() stops at the line end that ends what one
    // read of a terminal in canonical mode returns.
    // The flush also waits for the foreground (bg), as setting the modes
    // does: asked from the background, the question would be printed into
    // the shell's lines.
    if (at_terminal()) (void)in_the_foreground([] { return ::tcflush(STDIN_FILENO, TCIFLUSH); });
    auto answer = read_answer(question, Kind::other);
    if (!answer) write_out("\n");
    return answer;
}

bool input_ended() { return g_ended; }

bool person_at_input() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ask_person(std::string_view question) {
    g_cancelled = false;
    if (!person_at_input()) return std::nullopt;
    // The terminal that the answers come from, which is the person's.
    const char* name = ::ttyname(STDIN_FILENO);
    int tty = name ? ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    if (tty < 0) tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return std::nullopt;
    // As ask(): in the foreground, and an answer typed before the question
    // is none.
    (void)in_the_foreground([] { return ::tcflush(STDIN_FILENO, TCIFLUSH); });
    (void)files::write_all(tty, question.data(), question.size());
    auto answer = plain_read_line();
    if (!answer) {
        g_ended = true;
        (void)files::write_all(tty, "\n", 1);
    }
    ::close(tty);
    return answer;
}

bool answer_cancelled() { return g_cancelled; }

void note(std::string_view line) {
    if (!draws_on_stderr()) return;
    std::string shown = safe_to_show(line) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
}

void show_waiting(const std::string& path, bool waiting) {
    // The width it was drawn for, while it is on the screen.
    static std::size_t drawn_for = 0;
    if (!may_draw()) {
        if (!waiting) redrawn_line_shown(false);
        return;
    }
    const std::size_t columns = terminal_columns(STDERR_FILENO);
    // Told again while the wait lasts: drawn again only where it is not on
    // the screen as drawn, taken off by a stop (Ctrl-Z, then fg) or drawn
    // for another width.
    if (waiting && g_line_shown && columns == drawn_for) return;
    // Drawn and erased as the progress line is (display.hpp), so that a
    // resize meanwhile leaves no piece of it.
    std::string line = kRedrawnLineErase;
    if (waiting) {
        const std::string before = "Waiting for something to write to '";
        const std::string after = "'... (Ctrl-C gives up)";
        std::string name = safe_to_show(path);
        // One row where it is drawn: the name gives way first.
        if (const std::size_t rest = before.size() + after.size() + 3; columns > 0)
            name = columns > rest + 8 ? fit_width(name, columns - rest) : "";
        line = redrawn_line(before + name + after, columns);
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    drawn_for = columns;
    redrawn_line_shown(waiting);
}

}  // namespace terminal
