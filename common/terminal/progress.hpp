#pragma once
// One line on standard error while a large file is processed: percent, bytes
// done, rate and time left, redrawn a few times a second and erased when the
// work ends, so that standard output carries only the dialogue. Shown only
// when the operation reads 64 MiB or more in all, and only when standard
// error is a terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class Progress {
public:
    // `size`: the bytes of one read of the input. `reads`: how many times
    // the operation reads it (decryption reads twice), which decides
    // whether the line is worth showing at all. `label` ("file 2 of 3
    // 'name'") goes after the figures, if not empty.
    Progress(std::uint64_t size, const std::string& label, unsigned reads = 1);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts another read of the input, named first on the line
    // ("verifying"): the figures start again from 0 %, with a rate of
    // their own, so that each read counts against the file's size.
    void phase(const char* name);
    // Adds bytes of input done.
    void advance(std::uint64_t bytes);

private:
    using Clock = std::chrono::steady_clock;
    void draw(Clock::time_point now);
    bool shown_;
    // Columns the line took when last drawn, 0 if none is on the screen.
    std::size_t drawn_width_ = 0;
    std::string label_;
    std::string phase_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_draw_ = start_ + std::chrono::milliseconds(200);
};
