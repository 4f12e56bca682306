#pragma once
// How busy each thread of an operation was, for the benchmark. Printed on
// standard error only in a build with FERNLOCK_STAGE_TIMES, one line an
// operation (or pass): "stage-times NAME wall=S STAGE=S ...", in seconds.
// The many-core figure follows from it: the busiest stage bounds the time.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <utility>

class StageTimes {
public:
    using Clock = std::chrono::steady_clock;
    explicit StageTimes(const char* name) : name_(name) {}
    void report(std::initializer_list<std::pair<const char*, double>> stages) const {
#ifdef FERNLOCK_STAGE_TIMES
        std::fprintf(stderr, "stage-times %s wall=%.4f", name_,
                     std::chrono::duration<double>(Clock::now() - start_).count());
        for (const auto& [stage, seconds] : stages) std::fprintf(stderr, " %s=%.4f", stage, seconds);
        std::fputc('\n', stderr);
#else
        (void)stages;
#endif
    }

private:
    const char* name_;
    Clock::time_point start_ = Clock::now();
};
