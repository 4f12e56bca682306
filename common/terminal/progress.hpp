#pragma once
// One line on standard error while a large file is processed: percent, bytes
// done, rate and time left, redrawn a few times a second and erased when the
// work ends, so that standard output carries only the dialogue. Shown only
// when the operation reads 64 MiB or more in all, and only when standard
// error is a terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace terminal {

// What one drawing of the line says.
struct ProgressFigures {
    std::string phase;        // "verifying", or empty
    std::uint64_t done = 0;   // bytes of this read so far
    std::uint64_t size = 0;   // bytes of one read
    double rate = 0;          // bytes a second of late (RateMeter), 0 while not measured
    unsigned reads_after = 0; // reads of the input still to come after this one
    std::string label;        // "file 2 of 3 'name'", or empty
};

// The line's text (before it is fitted to the terminal's width): percent
// and bytes of this read; then, once a rate is measured, the rate and the
// time left for the whole operation, this read and those still to come.
std::string progress_text(const ProgressFigures& figures);

// The rate of the work of late: bytes a second over the last few seconds,
// not since the start, so that a time the program spent stopped (Ctrl-Z,
// then fg) or waiting, once that far behind, no longer counts. Nothing
// until the work has been seen over a tenth of a second: at a read's very
// start a piece or two come in no time at all and would give an absurd
// rate. The clock is the caller's.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;
    // A new read: its bytes count from 0.
    void restart() { samples_.clear(); }
    // `done`: the bytes of this read done by `now`.
    void add(Clock::time_point now, std::uint64_t done);
    double rate() const;

private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// The line is drawn to fit the window, so that it never wraps where it is
// drawn, with the cursor left at its start; it is erased from there to the
// end of the screen. However a resize since has rewrapped it (Terminal.app,
// iTerm2 and tmux rewrap a line onto more rows, with the cursor where it
// was in the text; xterm cuts it), it starts there: all of it goes, and
// nothing above it is touched.
class Progress {
public:
    // `size`: the bytes of one read of the input. `reads`: how many times
    // the operation reads it (decryption reads twice), each a phase() but
    // the first, which the time left counts in. `worth_reads`: the reads
    // that decide whether the line is worth showing at all, `reads` unless
    // given. `label` ("file 2 of 3 'name'") goes after the figures, if not
    // empty.
    Progress(std::uint64_t size, const std::string& label, unsigned reads = 1, unsigned worth_reads = 0);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts another read of the input, named first on the line
    // ("verifying"): the figures start again from 0 %, with a rate of
    // their own, so that each read counts against the file's size. The
    // first call names the first read; each later one starts the next.
    void phase(const char* name);
    // Adds bytes of input done.
    void advance(std::uint64_t bytes);
    // Takes the line off the screen, for a question to be asked there; the
    // next drawing starts afresh below it.
    void hide();

private:
    using Clock = std::chrono::steady_clock;
    void draw(Clock::time_point now);
    bool shown_;
    bool on_screen_ = false;  // drawn, and not taken off since
    std::string label_;
    std::string phase_;
    std::uint64_t total_;
    unsigned reads_;
    unsigned phases_ = 0;  // phase() calls so far
    std::uint64_t done_ = 0;
    RateMeter rate_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_ = start_ + std::chrono::milliseconds(200);
};

// While the output is flushed to the disk, which on a large file takes
// seconds (a Mac's full flush longer): a line that says so, for the work
// that had a progress line (`size` and `reads` as for Progress), erased
// when it goes.
class SavingLine {
public:
    SavingLine(std::uint64_t size, const std::string& label, unsigned reads);
    ~SavingLine();
    SavingLine(const SavingLine&) = delete;
    SavingLine& operator=(const SavingLine&) = delete;

private:
    bool on_screen_ = false;
};

}  // namespace terminal
