#include "common/process/signals.hpp"
#include "common/process/read_ahead.hpp"
#include "fernet/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t kChunk = 4096;

// Ends the child process with a message if the reading hangs, so that a
// failure says what hung instead of waiting for the suite's time-out.
void hang_guard(const char* what) {
    std::thread([what] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::fprintf(stderr, "hung: %s\n", what);
        std::_Exit(9);
    }).detach();
}

// Reads `sizes` in turn from a source that gives each of them, and
// returns how the reading went: each next()'s result, in order.
std::vector<long long> read_all(const std::vector<long long>& sizes) {
    std::size_t call = 0;
    process::ReadAhead<fernet::SecureBuffer> ahead(
        [&](std::uint8_t* buffer, std::size_t) {
            const long long n = call < sizes.size() ? sizes[call] : 0;
            ++call;
            if (n > 0) std::memset(buffer, 1, static_cast<std::size_t>(n));
            return n;
        },
        kChunk, kChunk, 2);
    std::vector<long long> got;
    auto buffer = fernet::SecureBuffer::uninitialised(kChunk);
    do got.push_back(ahead.next(buffer));
    while (got.back() == static_cast<long long>(kChunk));
    return got;
}

}  // namespace

// The reading ends with the first short read, whether it is the end of the
// input or an error, and not before: a full chunk is never taken for the end.
TEST(ReadAhead, HandsOnEveryReadUpToTheFirstShortOne) {
    const long long chunk = static_cast<long long>(kChunk);
    const std::vector<std::vector<long long>> rows = {
        {chunk, chunk, 100},     // the end, part of a chunk
        {chunk, 0},              // the end, on a chunk's boundary
        {chunk, -EIO},           // an error
        {0},                     // nothing at all
    };
    for (const auto& sizes : rows) {
        EXPECT_EXIT(
            {
                hang_guard("ReadAhead::next() never handed on the end of the input");
                std::_Exit(read_all(sizes) == sizes ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << sizes.size() << " reads";
    }
}

// Ctrl-C while a read is under way: that read is handed on, and no other
// begins; the next one the user asks for says the reading was cancelled.
TEST(ReadAhead, BeginsNoReadOnceCancelled) {
    EXPECT_EXIT(
        {
            hang_guard("ReadAhead::next() after a Ctrl-C");
            process::install_abnormal_end_cleanup();
            process::set_interrupt_cancels(true);
            const process::CancelScope scope;
            std::atomic<int> calls{0};
            process::ReadAhead<fernet::SecureBuffer> ahead(
                [&](std::uint8_t*, std::size_t size) {
                    // The third read is where Ctrl-C comes, on the reading thread.
                    if (++calls == 3) ::raise(SIGINT);
                    return calls < 10 ? static_cast<long long>(size) : 0LL;
                },
                kChunk, kChunk, 2);
            auto buffer = fernet::SecureBuffer::uninitialised(kChunk);
            long long got;
            int taken = 0;
            while ((got = ahead.next(buffer)) == static_cast<long long>(kChunk)) ++taken;
            if (!process::cancel_requested()) std::_Exit(3);
            std::fprintf(stderr, "reads %d, taken %d, last %lld\n", calls.load(), taken, got);
            std::_Exit(calls == 3 && taken == 3 && got == -ECANCELED ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
