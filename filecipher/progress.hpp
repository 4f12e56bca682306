#pragma once
// One line on standard error while a large file is processed: percent, bytes
// done, rate and time left, redrawn a few times a second and erased when the
// work ends, so that standard output carries only the dialogue. Shown only
// for inputs of 64 MiB or more, and only when standard error is a terminal.

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
public:
    // `label` ("file 2 of 3 'name'") goes after the figures, if not empty.
    Progress(std::uint64_t total, const std::string& label);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Adds bytes of input done.
    void advance(std::uint64_t bytes);

private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    bool drawn_ = false;
    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_ = start_ + std::chrono::milliseconds(200);
};
