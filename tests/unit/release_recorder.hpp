#pragma once
// What each SecureBuffer release leaves in memory, seen just before the
// memory is freed: where the buffer was, how far it was wiped, and whether
// all of that was zero. Releases may come on any thread (a pipeline's).

#include "fernet/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace testsupport {

// Addresses as numbers: the memory is gone by the time they are compared.
using Address = std::uintptr_t;
inline Address address(const void* p) { return reinterpret_cast<Address>(p); }

struct Released {
    Address at;
    std::size_t size;
    bool all_zero;
};

class ReleaseRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        current() = this;
        fernet::testing::on_release = record;
    }
    void TearDown() override {
        fernet::testing::on_release = nullptr;
        current() = nullptr;
    }
    std::vector<Released> releases() const {
        const std::lock_guard lock(mutex_);
        return released_;
    }

private:
    static ReleaseRecorder*& current() {
        static ReleaseRecorder* recorder = nullptr;
        return recorder;
    }
    static void record(const std::uint8_t* p, std::size_t n) {
        ReleaseRecorder* self = current();
        const std::lock_guard lock(self->mutex_);
        self->released_.push_back({address(p), n, std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; })});
    }
    mutable std::mutex mutex_;
    std::vector<Released> released_;
};

}  // namespace testsupport
