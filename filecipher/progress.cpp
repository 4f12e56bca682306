/*
 * Turns byte counts into a status row. Calls to advance() add to a running total and, once the
 * interval has passed, derive the average rate since construction and the time left from it, then
 * overwrite the row. Whether to draw is decided once, in the constructor; the destructor clears
 * the row only if one was drawn. Nothing here locks, so callers on several threads must take
 * turns.
 */
#include "filecipher/progress.hpp"

#include "common/terminal/visible.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {
constexpr std::uint64_t kThreshold = std::uint64_t{64} << 20;
constexpr auto kInterval = std::chrono::milliseconds(200);

void put(const char* text, int len) {
    if (len > 0) (void)!::write(STDERR_FILENO, text, static_cast<std::size_t>(len));
}
}  // namespace

// The threshold also keeps total_ above zero whenever a line is drawn, so the percentage never
// divides by zero.
Progress::Progress(std::uint64_t total, const std::string& label)
    : shown_(total >= kThreshold && ::isatty(STDERR_FILENO)), label_(label), total_(total) {}

Progress::~Progress() {
    if (drawn_) put("\r\033[K", 4);
}

void Progress::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = Clock::now();
    if (now < next_draw_) return;
    // Counted from now, not from the missed deadline, so a stall is not followed by a burst of
    // redraws.
    next_draw_ = now + kInterval;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
    // The total_ > done_ test stops the unsigned subtraction from wrapping. With 100 of 300 MiB
    // done in 2 s, 4 s are left.
    const double left = rate > 0 && total_ > done_ ? static_cast<double>(total_ - done_) / rate : 0;
    const double mib = 1024.0 * 1024.0;
    char line[160];
    const int len = std::snprintf(line, sizeof line, "%3d%%  %.1f of %.1f MiB  %.0f MB/s  %d:%02d left",
                                  static_cast<int>(100.0 * static_cast<double>(done_) / static_cast<double>(total_)),
                                  static_cast<double>(done_) / mib, static_cast<double>(total_) / mib, rate / 1e6,
                                  static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    // snprintf returns the untruncated length, so 200 is cut to the 159 characters that line
    // holds.
    const std::string figures(line, len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1));
    // One row, whatever the terminal's width: the label, last, gives way.
    // Room is left for the "^C" that the terminal echoes when Ctrl-C is
    // pressed, which would otherwise wrap.
    std::string text = label_.empty() ? figures : figures + "  " + label_;
    // The columns > 3 test keeps the subtraction from wrapping; 80 columns leave 77 for text.
    if (const std::size_t columns = terminal_columns(STDERR_FILENO); columns > 3) text = fit_width(text, columns - 3);
    const std::string shown = "\r\033[K" + text;
    put(shown.data(), static_cast<int>(shown.size()));
    drawn_ = true;
}
