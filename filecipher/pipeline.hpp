#pragma once
// Two threads sharing one job: the calling thread fills slots and a worker
// thread empties them, in order, through a small ring, so that neither has
// to wait while the other works.

#include "common/files/cleanup.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

template <typename Slot>
class Pipeline {
public:
    // Starts the worker, which calls `drain` with each published slot in
    // turn. drain returns false to stop the job (a write error, say).
    Pipeline(std::vector<Slot>& slots, std::function<bool(Slot&)> drain) : slots_(slots), drain_(std::move(drain)) {
        // Started with signals blocked, and keeps the asynchronous ones so:
        // they are handled on the calling thread, never in the worker's job.
        const fs::SignalBlock block;
        worker_ = std::thread([this] {
            fs::set_worker_signal_mask();
            run();
        });
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Stops the worker if the job was abandoned, and waits for it.
    ~Pipeline() {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopped_ = closed_ = true;
            }
            changed_.notify_all();
            worker_.join();
        }
    }

    // The next free slot, once the worker has given one back; nullptr if the
    // worker has stopped.
    Slot* acquire() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || published_ - drained_ < slots_.size(); });
        return stopped_ ? nullptr : &slots_[published_ % slots_.size()];
    }

    // Hands the slot from acquire() to the worker.
    void publish() {
        {
            std::lock_guard lock(mutex_);
            ++published_;
        }
        changed_.notify_all();
    }

    // Waits until every published slot is drained. Returns false if the
    // worker stopped early, and rethrows what it threw.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        worker_.join();
        if (error_) std::rethrow_exception(error_);
        return !stopped_;
    }

private:
    void run() {
        for (;;) {
            std::size_t next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || closed_ || drained_ < published_; });
                if (stopped_ || drained_ == published_) return;
                next = drained_ % slots_.size();
            }
            bool ok = false;
            try {
                ok = drain_(slots_[next]);
            } catch (...) {
                error_ = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                ++drained_;
                if (!ok) stopped_ = true;
            }
            changed_.notify_all();
            if (!ok) return;
        }
    }

    std::vector<Slot>& slots_;
    std::function<bool(Slot&)> drain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t published_ = 0;
    std::size_t drained_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};
