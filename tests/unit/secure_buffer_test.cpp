/*
 * Checks that fernet::SecureBuffer and fernet::SecretBytes zero their memory before giving it
 * back. Most tests fill a buffer, note its address as a number while it lives, let it go by scope,
 * move or growth, and then look that address up among the releases recorded by the base class.
 * Shrinking is checked in the live buffer instead.
 */
#include "fernet/secure_buffer.hpp"
#include "release_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using testsupport::Address;
using testsupport::address;

class Wiping : public testsupport::ReleaseRecorder {
protected:
    // The release of the buffer at `at`: seen, and wiped (the allocator may
    // hand the same address out again, and it is then released again).
    void expect_wiped(Address at, std::size_t at_least = 1) {
        const auto released = releases();
        const auto n = std::count_if(released.begin(), released.end(),
                                     [&](const testsupport::Released& r) { return r.at == at; });
        // Without this count, an address that was never released would pass, as the loop below
        // would check nothing.
        EXPECT_GE(n, 1) << "never released";
        for (const auto& r : released) {
            if (r.at == at) {
                EXPECT_TRUE(r.all_zero) << "left secret bytes behind";
                EXPECT_GE(r.size, at_least) << "wiped short of what was used";
            }
        }
    }
};

TEST_F(Wiping, ABufferIsZeroWhenItsMemoryIsGivenBack) {
    Address at = 0;
    {
        fernet::SecureBuffer buffer(64);
        std::memset(buffer.data(), 0xa5, buffer.size());
        at = address(std::as_const(buffer).data());
    }
    expect_wiped(at);
    {
        auto buffer = fernet::SecureBuffer::uninitialised(1 << 20);
        std::memset(buffer.writable(1000).data(), 0x5a, 1000);
        std::memset(buffer.writable(5000).data(), 0x5a, 5000);
        (void)buffer.writable(3000);  // no less than the most ever written
        // Taken inside the block, while the buffer exists; as_const selects the const data(),
        // which asks for no write access.
        at = address(std::as_const(buffer).data());
    }
    // 5000 is the largest of the three sizes asked for, not the last: a wipe of just 3000 bytes
    // fails here.
    expect_wiped(at, 5000);
}

TEST_F(Wiping, ABufferReplacedByAnotherIsWipedThen) {
    fernet::SecureBuffer kept(32);
    std::memset(kept.data(), 0x11, kept.size());
    // Must be read before the move, after which kept no longer has this memory.
    const Address old = address(kept.data());
    fernet::SecureBuffer other(16);
    kept = std::move(other);
    // Both buffers are still in scope, so the release found here can only come from the
    // assignment.
    expect_wiped(old);
}

TEST_F(Wiping, ShrinkingWipesTheTail) {
    fernet::SecureBuffer buffer(48);
    std::memset(buffer.data(), 0x77, buffer.size());
    buffer.shrink(10);
    EXPECT_EQ(buffer.size(), 10u);
    // Reads past the new size on purpose: bytes 10 to 47 must be zero, while byte 9, the last one
    // kept, is unchanged.
    EXPECT_TRUE(std::all_of(buffer.data() + 10, buffer.data() + 48, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer.data()[9], 0x77);
}

TEST_F(Wiping, AGrowingPlaintextWipesEveryBufferItLeaves) {
    std::vector<Address> seen;
    {
        fernet::SecretBytes plain;
        for (int i = 0; i < 5000; ++i) {
            // Looks before each push, so a reallocation shows up as a new address on the next
            // turn; the look after the loop catches one made by the last push.
            if (seen.empty() || seen.back() != address(plain.data())) seen.push_back(address(plain.data()));
            // Setting the low bit keeps each byte from being zero, also when i wraps: 256 becomes
            // 257, stored as 1. Bytes left unwiped therefore show.
            plain.push_back(static_cast<std::uint8_t>(i | 1));
        }
        seen.push_back(address(plain.data()));
    }
    // An empty vector may give a null address, which is no buffer and would count as never
    // released.
    seen.erase(std::remove(seen.begin(), seen.end(), Address{0}), seen.end());
    ASSERT_GT(seen.size(), 3u) << "the vector grew in place: no reallocation seen";
    for (const Address at : seen) expect_wiped(at);
}

}  // namespace
