#include "common/terminal/progress.hpp"

#include "common/terminal/console.hpp"
#include "common/terminal/display.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace terminal {

namespace {
constexpr std::uint64_t kThreshold = std::uint64_t{64} << 20;
constexpr auto kInterval = std::chrono::milliseconds(200);
// The least time over which a rate is worth showing.
constexpr auto kMeasurable = std::chrono::milliseconds(100);
// How far back the rate looks.
constexpr auto kRateWindow = std::chrono::seconds(5);

void put(const std::string& text) {
    if (!text.empty()) (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Whether `reads` reads of `size` bytes come to the threshold, worked out
// without multiplying: a sparse file's size times thousands of reads (one
// for each key file a search tries) may pass 2^64.
bool worth_showing(std::uint64_t size, std::uint64_t reads) {
    return reads != 0 && size >= (kThreshold + reads - 1) / reads;
}

void show(bool& on_screen, const std::string& text) {
    put(redrawn_line(text, terminal_columns(STDERR_FILENO)));
    on_screen = true;
    redrawn_line_shown(true);
}

// Takes the line off the screen, if the program is in the foreground; from
// the background the shell has the screen, and the line is left as it is
// (it is no longer the last thing there).
void take_off(bool& on_screen) {
    if (on_screen && may_draw()) put(kRedrawnLineErase);
    on_screen = false;
    redrawn_line_shown(false);
}
}  // namespace

std::string progress_text(const ProgressFigures& f) {
    const double mib = 1024.0 * 1024.0;
    const int percent =
        f.size ? static_cast<int>(100.0 * static_cast<double>(std::min(f.done, f.size)) / static_cast<double>(f.size))
               : 0;
    char line[160];
    int len = std::snprintf(line, sizeof line, "%3d%%  %.1f of %.1f MiB", percent, static_cast<double>(f.done) / mib,
                            static_cast<double>(f.size) / mib);
    const double rate = f.rate;
    if (rate > 0 && len > 0 && static_cast<std::size_t>(len) < sizeof line) {
        const double bytes_left = static_cast<double>(f.size - std::min(f.done, f.size)) +
                                  static_cast<double>(f.reads_after) * static_cast<double>(f.size);
        const long left = static_cast<long>(bytes_left / rate);
        // Digits enough that a slow rate does not read as none: a search
        // through thousands of key files goes through the file at a
        // fraction of a MB/s.
        const double mb = rate / 1e6;
        const int digits = mb < 0.1 ? 2 : mb < 10 ? 1 : 0;
        const int more = std::snprintf(line + len, sizeof line - static_cast<std::size_t>(len),
                                       "  %.*f MB/s  %ld:%02ld left", digits, mb, left / 60, left % 60);
        len = more < 0 ? len : len + more;
    }
    std::string text(line, len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1));
    if (!f.phase.empty()) text = f.phase + " " + text;
    if (!f.label.empty()) text += "  " + f.label;
    return text;
}

void RateMeter::add(Clock::time_point now, std::uint64_t done) {
    samples_.emplace_back(now, done);
    // Only what lies within the window: a sample from before a stop would
    // spread the work since over the time stopped too. Two are kept all
    // the same, so that work seen seldom (a slow writer) still has a rate.
    while (samples_.size() > 2 && now - samples_.front().first > kRateWindow) samples_.pop_front();
}

double RateMeter::rate() const {
    if (samples_.size() < 2) return 0;
    const auto& [first_time, first_done] = samples_.front();
    const auto& [last_time, last_done] = samples_.back();
    if (last_time - first_time < kMeasurable || last_done <= first_done) return 0;
    return static_cast<double>(last_done - first_done) / std::chrono::duration<double>(last_time - first_time).count();
}

Progress::Progress(std::uint64_t size, const std::string& label, unsigned reads, unsigned worth_reads)
    : shown_(worth_showing(size, worth_reads ? worth_reads : reads) && terminal::draws_on_stderr()),
      label_(label),
      total_(size),
      reads_(reads) {
    rate_.add(start_, 0);
}

Progress::~Progress() { take_off(on_screen_); }

void Progress::phase(const char* name) {
    phase_ = name;
    ++phases_;
    done_ = 0;
    start_ = Clock::now();
    rate_.restart();
    rate_.add(start_, 0);
    // A line already on the screen says the new phase at once; a first one
    // waits as any first line does, so that short work shows none.
    if (on_screen_) next_draw_ = start_;
}

void Progress::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!shown_) return;
    const auto now = Clock::now();
    if (now < next_draw_) return;
    next_draw_ = now + kInterval;
    draw(now);
}

void Progress::hide() { take_off(on_screen_); }

void Progress::draw(Clock::time_point now) {
    // Nothing from the background: the line would land on the shell's.
    if (!may_draw()) {
        on_screen_ = false;
        redrawn_line_shown(false);
        return;
    }
    // The first phase() names the first read; without any, this is it.
    const unsigned read = phases_ > 0 ? phases_ - 1 : 0;
    rate_.add(now, done_);
    // One row, whatever the terminal's width: the label, last, gives way.
    show(on_screen_, progress_text({phase_, done_, total_, rate_.rate(), reads_ > read + 1 ? reads_ - read - 1 : 0,
                                    label_}));
}

SavingLine::SavingLine(std::uint64_t size, const std::string& label, unsigned reads) {
    if (!worth_showing(size, reads) || !terminal::may_draw()) return;
    std::string text = "saving to the disk (Ctrl-C stops it)";
    if (!label.empty()) text += "  " + label;
    show(on_screen_, text);
}

SavingLine::~SavingLine() { take_off(on_screen_); }

}  // namespace terminal
