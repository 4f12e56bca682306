#pragma once
// One job shared between threads: the calling thread fills slots of a small
// ring, and each consumer, on a thread of its own, sees every slot in turn.
// A slot is filled again only once every consumer is done with it, so
// consumers that only read a slot (a MAC beside an encoder) work on it at
// the same time.

#include "common/process/signals.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace process {

// Large enough that system calls cost little (1 MiB of token text a read
// or write), small enough that the buffers stay a few MiB: every fresh page
// costs a fault, and on virtual machines a dear one. A multiple of 3 and of
// 16, so that every chunk but the last is whole base64 groups and AES
// blocks. A ring of kSlots lets the reader be one chunk ahead of each
// consumer while the other slot is worked on.
inline constexpr std::size_t kChunk = std::size_t{3} << 18;  // 768 KiB
inline constexpr std::size_t kTextChunk = kChunk / 3 * 4;    // 1 MiB
inline constexpr std::size_t kSlots = 3;

// Whether the producer may fill another slot: `published` slots handed out
// so far, `slowest` of them given back by every consumer, a ring of `slots`.
// At `slots` apart the next slot is the one the slowest consumer still has.
constexpr bool ring_has_room(std::size_t published, std::size_t slowest, std::size_t slots) {
    return published - slowest < slots;
}

template <typename Slot>
class Pipeline {
public:
    // Returns false to stop the job (a write error, say).
    using Drain = std::function<bool(Slot&)>;

    // Starts one thread per consumer. Where no thread can be made (a
    // small address-space limit, say), every consumer runs on the calling
    // thread instead, in publish(): slower, but the job still gets done.
    Pipeline(std::vector<Slot>& slots, std::vector<Drain> drains)
        : slots_(slots), drains_(std::move(drains)), drained_(drains_.size(), 0) {
        try {
            for (std::size_t k = 0; k < drains_.size(); ++k)
                workers_.emplace_back([this, k] {
                    process::set_worker_signal_mask();
                    run(k);
                });
        } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for a thread's state
            {
                std::lock_guard lock(mutex_);
                stopped_ = true;
            }
            changed_.notify_all();
            join();
            workers_.clear();
            stopped_ = false;
            inline_ = true;
        }
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Stops the consumers if the job was abandoned, and waits for them.
    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = closed_ = true;
        }
        changed_.notify_all();
        join();
    }

    // The next free slot, once every consumer has given it back; nullptr
    // if a consumer has stopped.
    Slot* acquire() {
        if (inline_) return stopped_ ? nullptr : &slots_[published_ % slots_.size()];
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || process::ring_has_room(published_, slowest(), slots_.size()); });
        return stopped_ ? nullptr : &slots_[published_ % slots_.size()];
    }

    // Hands the slot from acquire() to the consumers.
    void publish() {
        if (inline_) {
            Slot& slot = slots_[published_++ % slots_.size()];
            for (auto& drain : drains_)
                if (!drain(slot)) {
                    stopped_ = true;
                    break;
                }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++published_;
        }
        changed_.notify_all();
    }

    // Waits until every published slot is drained by every consumer.
    // Returns false if one stopped early, and rethrows what one threw.
    bool finish() {
        if (inline_) return !stopped_;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        join();
        if (error_) std::rethrow_exception(error_);
        return !stopped_;
    }

private:
    std::size_t slowest() const { return *std::min_element(drained_.begin(), drained_.end()); }

    void join() {
        for (auto& w : workers_)
            if (w.joinable()) w.join();
    }

    void run(std::size_t k) {
        for (;;) {
            std::size_t next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || closed_ || drained_[k] < published_; });
                if (stopped_ || drained_[k] == published_) return;
                next = drained_[k] % slots_.size();
            }
            bool ok = false;
            try {
                ok = drains_[k](slots_[next]);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!error_) error_ = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                ++drained_[k];
                if (!ok) stopped_ = true;
            }
            changed_.notify_all();
            if (!ok) return;
        }
    }

    std::vector<Slot>& slots_;
    std::vector<Drain> drains_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t published_ = 0;
    std::vector<std::size_t> drained_;
    bool closed_ = false;
    bool stopped_ = false;
    bool inline_ = false;  // no threads: the consumers run in publish()
    std::exception_ptr error_;
    std::vector<std::thread> workers_;
};

// How feed() ended: every chunk published (all), or where it stopped.
struct Fed {
    enum class End { all, cancelled, unreadable, refused, stopped } end = End::all;
    int error = 0;  // for unreadable: the errno value
};

// The calling thread's side of a pipeline that reads a stream in chunks:
// until a read comes short, reads the next chunk with `read(chunk)` (the
// count read, or -errno), then has `fill(slot, count, last)` put it into
// the next free slot, and publishes that slot. Stops, with the slots
// published so far still to be finished, when cancellation is asked for,
// a read fails, `fill` returns false (its caller knows why) or a consumer
// stopped. Does not finish the pipeline.
template <typename Slot, typename Read, typename Fill>
Fed feed(Pipeline<Slot>& pipeline, std::size_t chunk, Read&& read, Fill&& fill) {
    for (bool last = false; !last;) {
        if (cancel_requested()) return {Fed::End::cancelled};
        const long long got = read(chunk);
        if (got < 0) return {Fed::End::unreadable, static_cast<int>(-got)};
        last = static_cast<std::size_t>(got) < chunk;
        Slot* slot = pipeline.acquire();
        if (!slot) return {Fed::End::stopped};
        if (!fill(*slot, static_cast<std::size_t>(got), last)) return {Fed::End::refused};
        pipeline.publish();
    }
    return {};
}

}  // namespace process
