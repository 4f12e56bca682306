// Buffers that plaintext is read into are wiped when released, as far as
// any read may have written, also a read that wrote part and then failed.

#include "fernet/secure_buffer.hpp"
#include "filecipher/job.hpp"
#include "common/process/read_ahead.hpp"
#include "release_recorder.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Address;

class PlaintextWipe : public testsupport::ReleaseRecorder {
protected:
    // Every release zeroed, and one of them, zeroed as far as `at_least`
    // bytes, of the buffer at `at` (any, for 0).
    void expect_wiped(Address at, std::size_t at_least) {
        bool seen = false;
        for (const auto& r : releases()) {
            EXPECT_TRUE(r.all_zero) << "a released buffer held what was read into it";
            if ((at == 0 || r.at == at) && r.size >= at_least) seen = true;
        }
        EXPECT_TRUE(seen) << "no buffer released wiped as far as " << at_least << " bytes that were read into it";
    }
};

constexpr std::size_t kChunk = 4096;

TEST_F(PlaintextWipe, AReadThatWritesPartAndFailsIsWipedWithItsBuffer) {
    Address written = 0;
    {
        process::ReadAhead<fernet::SecureBuffer> ahead(
            [&](std::uint8_t* buffer, std::size_t) {
                std::memset(buffer, 0xa5, 32);
                written = testsupport::address(buffer);
                return static_cast<long long>(-EIO);
            },
            kChunk, kChunk, 2);
        auto buffer = fernet::SecureBuffer::uninitialised(kChunk);
        EXPECT_EQ(ahead.next(buffer), -EIO);
    }
    ASSERT_NE(written, 0u);
    expect_wiped(written, 32);
}

TEST_F(PlaintextWipe, AnEncryptionFromAFifoLeavesEveryBufferItReadIntoZeroed) {
    // From a FIFO, whatever the number of cores: the calling thread reads
    // into the pipeline's own buffers.
    char dir_template[] = "/tmp/fernlock-wipe-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, fifo = dir + "/plain", out_name = fifo + ".encrypted";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::uint8_t> plain = testsupport::pattern(100 << 10);
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        for (std::size_t done = 0; done < plain.size();) {
            const ssize_t n = ::write(fd, plain.data() + done, plain.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    files::Input input;
    const int opened = files::Input::open(fifo, input);
    if (opened != 0) {
        // Lets the writer in, and so out.
        ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        writer.join();
    }
    ASSERT_EQ(opened, 0);
    const fernet::Key key = testsupport::key_from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    const std::string label;
    {
        filecipher::Job job{key, input, fifo, out_name, "Encryption", label};
        const filecipher::Failure failure = filecipher::encrypt_stream(job);
        EXPECT_FALSE(failure) << *failure;
    }
    writer.join();
    expect_wiped(0, plain.size());
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
