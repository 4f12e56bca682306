#pragma once
// Line dialogue on standard input and output. Every message is one line;
// a prompt stays open on its line until the answer is typed.
//
// Whether a person is at a terminal is decided once, at the start: when
// standard input and output are both a terminal (and only then), answers
// are read with libedit (Tab completes file names at path prompts; the
// arrow keys recall earlier answers of this run, nothing saved to disk),
// dropped paths are unescaped, an output that exists is asked about,
// Ctrl-C stops an operation, and a wrong key starts a look for the right
// one. Lines drawn on standard error (progress, notes) need it to be a
// terminal as well. Otherwise lines are read as they come, byte for byte,
// and the dialogue has not a byte more.

#include <termios.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

// The next line with its "\n" removed and nothing else changed; a last line
// without a line end still counts. nullopt once input has ended.
// At a terminal, back from a stop (Ctrl-Z, then fg), `redraw_after_stop`
// is shown again before the line: what asked for it, when the prompt
// itself is empty (the menu).
std::optional<std::string> read_line(std::string_view redraw_after_stop = {});
// Shows prompt (no line end) and reads the path of a key file, completing
// file names at a terminal, where Up recalls the key files answered
// before. If input ends instead, the prompt's line is closed so the
// terminal is left tidy. At a terminal, Ctrl-C gives up the prompt:
// nullopt, with answer_cancelled() true and input_ended() false; and if
// nothing exists under the path as typed but something does under its
// shell-unescaped form (a file dropped onto the terminal), that form is
// returned.
std::optional<std::string> ask_path(std::string_view prompt);
// As ask_path(), for a prompt that takes the files to work on, several at
// once at a terminal: several files dropped onto it (interpret_typed_paths()
// in typed_path.hpp). Always one path otherwise. Up recalls the files
// answered before (not the key files).
std::optional<std::vector<std::string>> ask_paths(std::string_view prompt);
// At a terminal only (at_terminal()): shows `question` (no line end) and reads the answer,
// without completion or recall. Input typed before the question is shown
// is discarded: only what is typed after it answers it. Ctrl-C gives it up
// when a CancelScope (common/process/signals.hpp) is open: nullopt, with
// answer_cancelled() true. Never called when at_terminal() is false, so a
// question is never written where nobody sees it.
std::optional<std::string> ask(std::string_view question);
// Writes text and a line end, and flushes. At a terminal, control
// characters (in file names) are shown escaped rather than obeyed.
void say(std::string_view line);
// A fixed line, written as it is; never throws, so it can report running
// out of memory.
void say_plain(const char* line) noexcept;
// True once a read has found the end of input.
bool input_ended();
// Where standard input is a terminal but the dialogue is the plain one
// (standard output a file or a pipe: `fernlock | tee log.txt`): whether a
// person types the answers, and a question that protects a file put to
// that person on the terminal itself, whatever standard output is, after
// what was typed before it is dropped. nullopt if there is no terminal to
// ask on, or input ends (then input_ended()).
bool person_at_input();
std::optional<std::string> ask_person(std::string_view question);
// True when the last answer asked for was given up with Ctrl-C, at a
// terminal: the path prompts can be (the menu then comes back), and so can
// ask() inside a CancelScope. Input goes on.
bool answer_cancelled();
// When draws_on_stderr(), a line on standard error that the plain dialogue
// does not have (control characters shown escaped). Nothing otherwise.
void note(std::string_view line);
// Decides, once, whether the dialogue is with a person at a terminal, and
// saves the terminal's modes, which a signal that ends the program puts
// back. Call first thing, after process::install_abnormal_end_cleanup();
// the other functions here call it too.
void begin();
// Whether the dialogue is with a person at a terminal: standard input and
// standard output both were one at the start. Ctrl-C then cancels an
// operation rather than ending the run.
bool at_terminal();
// at_terminal(), and standard error was a terminal too: lines drawn there
// (progress, notes) are seen.
bool draws_on_stderr();
// draws_on_stderr(), and the program is in the terminal's foreground now:
// a line drawn from the background would be written over the shell's, and
// the line the program last drew is then no longer its own to erase.
bool may_draw();
// For the lines redrawn in place (progress.hpp), which leave the cursor at
// their start: whether one is on the screen now, so that a stop (Ctrl-Z)
// and a signal that ends the program take it off first, and what the shell
// writes then starts on a clean row.
void redrawn_line_shown(bool shown) noexcept;
// At a terminal, waits until the program is in the terminal's foreground
// (stopped meanwhile, as a terminal stops a background reader), so that
// the menu is not printed into the shell of a job sent to the background.
// Returns at once where the system would not stop it (a job-control
// signal ignored, a group with no shell to bring it back).
void wait_for_foreground();

// While an operation runs at a terminal (at_terminal()): what is typed
// is not echoed, so that it does not land on the progress line or glue
// a "^C" to the line that follows; the questions asked meanwhile echo as
// ever. The modes are put back when it goes (once in the foreground, so
// the menu that follows waits for it), around every stop, and by a signal
// that ends the program: each time only if the terminal still has the
// operation's, not ones another program sharing it has set since.
// Typed-ahead input is still there for the menu (Ctrl-C's flush aside).
class QuietInput {
public:
    QuietInput();
    ~QuietInput();
    QuietInput(const QuietInput&) = delete;
    QuietInput& operator=(const QuietInput&) = delete;

private:
    bool active_ = false;
    struct termios modes_ {};
    struct sigaction tstp_ {};
    struct sigaction cont_ {};
    bool stop_handled_ = false;
};

// While `waiting`, a line on standard error (when draws_on_stderr()) says
// that the program waits for something to write to the FIFO `path`; it is
// erased when the wait ends. Told again while the wait lasts, it draws the
// line again only where it is gone (taken off by a stop) or was drawn for
// another width.
void show_waiting(const std::string& path, bool waiting);

}  // namespace terminal
