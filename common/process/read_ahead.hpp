#pragma once
// Reading on a thread of its own, ahead of the thread that uses what is
// read. Buffers change hands, never bytes: the user gives back the buffer it
// is done with for each one it takes. A Buffer is what the user wants its
// bytes kept in (one that wipes itself, for plaintext): it is made by
// Buffer::uninitialised(capacity) and read into through writable(n).

#include "common/process/signals.hpp"
#include "common/process/stage_times.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace process {

template <typename Buffer>
class ReadAhead {
public:
    // Reads up to `size` bytes; returns the count (less only at the end) or
    // -errno. It must not wait without end (a regular file, not a FIFO):
    // the destructor waits for the read under way.
    using Source = std::function<long long(std::uint8_t*, std::size_t)>;

    // Reads `chunk` bytes at a time into `depth` buffers of `capacity`
    // bytes. Where no thread can be made, reads happen in next() instead.
    ReadAhead(Source source, std::size_t chunk, std::size_t capacity, std::size_t depth)
        : source_(std::move(source)), chunk_(chunk) {
        for (std::size_t i = 0; i < depth; ++i) free_.push_back(Buffer::uninitialised(capacity));
        try {
            reader_ = std::thread([this] {
                set_worker_signal_mask();
                run();
            });
        } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for a thread's state
            inline_ = true;
        }
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    ~ReadAhead() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        if (reader_.joinable()) reader_.join();
    }

    // Swaps `buffer` (of `capacity` bytes, the caller done with it) for the
    // next one read, and returns what the source returned for it. Not to be
    // called again once that was less than a chunk (the end, or -errno).
    long long next(Buffer& buffer) {
        if (inline_) {
            const Busy busy(busy_);
            return source_(buffer.writable(chunk_).data(), chunk_);
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !filled_.empty() || failed_ != 0; });
        if (filled_.empty()) return failed_;
        auto [read, got] = std::move(filled_.front());
        filled_.pop_front();
        std::swap(buffer, read);
        free_.push_back(std::move(read));
        lock.unlock();
        changed_.notify_all();
        return got;
    }

    // CPU seconds the reads took, for the benchmark's stage times; read
    // once the reading is over.
    double busy() const { return busy_; }

private:
    // The reads, until the end or an error. Running out of memory here, or
    // Ctrl-C, ends them with an error that next() hands on.
    void run() {
        try {
            read_all();
        } catch (const std::exception&) {
            {
                const std::lock_guard lock(mutex_);
                failed_ = -ENOMEM;
            }
            changed_.notify_all();
        }
    }

    void read_all() {
        for (;;) {
            Buffer buffer;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || !free_.empty(); });
                if (stopped_) return;
                buffer = std::move(free_.front());
                free_.pop_front();
            }
            long long got = -ECANCELED;
            if (!cancel_requested()) {
                const Busy busy(busy_);
                got = source_(buffer.writable(chunk_).data(), chunk_);
            }
            {
                const std::lock_guard lock(mutex_);
                filled_.emplace_back(std::move(buffer), got);
            }
            changed_.notify_all();
            if (got < 0 || static_cast<std::size_t>(got) < chunk_) return;
        }
    }

    Source source_;
    const std::size_t chunk_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Buffer> free_;
    std::deque<std::pair<Buffer, long long>> filled_;
    bool stopped_ = false;
    long long failed_ = 0;  // -errno once the reading thread has given up
    bool inline_ = false;
    double busy_ = 0;
    std::thread reader_;
};

}  // namespace process
