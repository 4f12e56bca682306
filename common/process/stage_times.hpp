#pragma once
// How long each stage of an operation kept its thread busy, for the
// benchmark: CPU seconds of the thread that ran it, whichever thread that
// was, so that the bound for any number of cores follows (the busiest
// thread sets the pace). Measured and printed on standard error only in a
// build with FERNLOCK_STAGE_TIMES, one line an operation or pass:
// "stage-times NAME wall=S STAGE=S ...". Elsewhere it all compiles to nothing.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace process {

#ifdef FERNLOCK_STAGE_TIMES
inline double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds the CPU time of its scope to `total`.
class Busy {
public:
    explicit Busy(double& total) : total_(total), start_(thread_cpu_seconds()) {}
    ~Busy() { total_ += thread_cpu_seconds() - start_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    double& total_;
    double start_;
};

class StageTimes {
public:
    explicit StageTimes(const char* name) : name_(name) {}
    void report(std::initializer_list<std::pair<const char*, double>> stages) const {
        std::fprintf(stderr, "stage-times %s wall=%.4f", name_,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
        for (const auto& [stage, seconds] : stages) std::fprintf(stderr, " %s=%.4f", stage, seconds);
        std::fputc('\n', stderr);
    }

private:
    const char* name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
#else
class Busy {
public:
    explicit Busy(double&) {}
};

class StageTimes {
public:
    explicit StageTimes(const char*) {}
    void report(std::initializer_list<std::pair<const char*, double>>) const {}
};
#endif

}  // namespace process
