// Preloaded into the program (LD_PRELOAD) to make poll() answer for named
// FIFOs as XNU's does, so that the FIFO tests on Linux walk the road a Mac
// takes. Linux only; the tests that use it say so.
//
// What XNU does: poll() is built on kqueue (bsd/kern/sys_generic.c, poll
// registers an EVFILT_READ knote per descriptor), and a FIFO's read filter
// fires only while bytes are buffered (bsd/vfs/vfs_vnops.c, the FIFO read
// filter). The last writer's close shuts the receiving side of the FIFO's
// socket (bsd/miscfs/fifofs/fifo_vnops.c, fifo_close) but posts no event
// and sets no end-of-file there, so poll() never reports a FIFO whose
// writers are gone: neither POLLIN nor POLLHUP. select() is not changed
// here: on XNU it asks the FIFO itself (soreadable()), as Linux does.
//
// Anonymous pipes (pipe()) are left alone: XNU's pipes are not FIFOs and
// report their end.
//
// select() reports a FIFO whose writers are gone only until the first read
// that returns 0: that read consumes the end, and XNU keeps no state that
// would report it again (bsd/miscfs/fifofs/fifo_vnops.c: the receive side
// reads as ended once, and soreadable() is false afterwards), so a later
// select() waits until a new writer writes. Here a read() that returns 0
// on a named FIFO marks the descriptor, and select() then leaves it out
// until bytes are buffered again or the descriptor is closed, and a
// blocking read() waits likewise. A program that reads a FIFO again after
// its end hangs here as it would on a Mac.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <atomic>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PollFunction = int (*)(pollfd*, nfds_t, int);

PollFunction real_poll() {
    static const auto function = reinterpret_cast<PollFunction>(::dlsym(RTLD_NEXT, "poll"));
    return function;
}

bool named_fifo(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return std::strncmp(target, "pipe:", 5) != 0;
}

int buffered(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Takes back what XNU would not have reported; returns how many
// descriptors are still ready.
int as_xnu_would(pollfd* fds, nfds_t count) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        pollfd& p = fds[i];
        if (p.revents != 0 && p.fd >= 0 && named_fifo(p.fd) && buffered(p.fd) == 0)
            p.revents = static_cast<short>(p.revents & ~(POLLIN | POLLRDNORM | POLLHUP));
        if (p.revents != 0) ++ready;
    }
    return ready;
}

// Descriptors of named FIFOs whose end a read has consumed.
constexpr int kMaxFd = 1 << 16;
std::atomic<bool> g_end_read[kMaxFd];

using ReadFunction = ssize_t (*)(int, void*, std::size_t);
using CloseFunction = int (*)(int);
using SelectFunction = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// A set of nfds bits, as the kernel reads it (any size: the program's sets
// may be larger than fd_set).
using Word = unsigned long;
constexpr int kWordBits = static_cast<int>(sizeof(Word) * 8);
bool has(const fd_set* set, int fd) {
    return (reinterpret_cast<const Word*>(set)[fd / kWordBits] >> (fd % kWordBits)) & 1;
}
void drop(fd_set* set, int fd) { reinterpret_cast<Word*>(set)[fd / kWordBits] &= ~(Word{1} << (fd % kWordBits)); }

bool end_consumed(int fd) { return fd >= 0 && fd < kMaxFd && g_end_read[fd].load() && buffered(fd) == 0; }

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t size) {
    static const auto real_read = real<ReadFunction>("read");
    // After the end has been read, a blocking read waits for new bytes as
    // select() does: XNU reports the end once.
    if (size != 0 && end_consumed(fd) && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0)
        while (buffered(fd) == 0) {
            const timespec pause{0, 5'000'000};
            if (::nanosleep(&pause, nullptr) != 0) return -1;  // EINTR, as read() would give
        }
    const ssize_t n = real_read(fd, buffer, size);
    if (fd >= 0 && fd < kMaxFd && size != 0 && n >= 0) {
        if (n == 0 && named_fifo(fd)) g_end_read[fd].store(true);
        else if (n > 0) g_end_read[fd].store(false);
    }
    return n;
}

extern "C" ssize_t __read_chk(int fd, void* buffer, std::size_t size, std::size_t) { return read(fd, buffer, size); }

extern "C" int close(int fd) {
    static const auto real_close = real<CloseFunction>("close");
    if (fd >= 0 && fd < kMaxFd) g_end_read[fd].store(false);
    return real_close(fd);
}

extern "C" int select(int nfds, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout) {
    static const auto real_select = real<SelectFunction>("select");
    const std::size_t words = static_cast<std::size_t>(nfds + kWordBits - 1) / kWordBits;
    const std::size_t bytes = words * sizeof(Word);
    // The sets as given, to ask again with; only the readable one is judged.
    Word* asked[3] = {};
    fd_set* sets[3] = {readable, writable, failed};
    for (int i = 0; i < 3; ++i)
        if (sets[i]) {
            asked[i] = new Word[words];
            std::memcpy(asked[i], sets[i], bytes);
        }
    const long long deadline = timeout ? now_ms() + timeout->tv_sec * 1000 + timeout->tv_usec / 1000 : -1;
    int result;
    for (;;) {
        result = real_select(nfds, readable, writable, failed, timeout);
        if (result <= 0 || !readable) break;
        for (int fd = 0; fd < nfds; ++fd)
            if (has(readable, fd) && end_consumed(fd)) {
                drop(readable, fd);
                --result;
            }
        if (result > 0) break;
        // Only an end already read: wait on, as XNU would.
        if (deadline >= 0 && now_ms() >= deadline) {
            result = 0;
            break;
        }
        const timespec pause{0, 5'000'000};
        if (::nanosleep(&pause, nullptr) != 0) {
            result = -1;  // EINTR, as select() would give
            break;
        }
        for (int i = 0; i < 3; ++i)
            if (sets[i]) std::memcpy(sets[i], asked[i], bytes);
        if (timeout) {
            const long long left = deadline - now_ms();
            timeout->tv_sec = left > 0 ? left / 1000 : 0;
            timeout->tv_usec = left > 0 ? (left % 1000) * 1000 : 0;
        }
    }
    const int saved = errno;
    for (auto* words_asked : asked) delete[] words_asked;
    errno = saved;
    return result;
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
    const long long deadline = timeout < 0 ? -1 : now_ms() + timeout;
    for (;;) {
        const int n = real_poll()(fds, count, timeout);
        if (n <= 0) return n;
        const int ready = as_xnu_would(fds, count);
        if (ready > 0) return ready;
        // Only what XNU would not report: wait on, as XNU would, without
        // spinning on the level-triggered end that Linux reports.
        if (deadline >= 0) {
            timeout = static_cast<int>(deadline - now_ms());
            if (timeout <= 0) return 0;
        }
        const timespec pause{0, 5'000'000};
        if (::nanosleep(&pause, nullptr) != 0) return -1;  // EINTR, as poll() would give
    }
}

// What a call is compiled to under _FORTIFY_SOURCE.
extern "C" int __poll_chk(pollfd* fds, nfds_t count, int timeout, std::size_t) { return poll(fds, count, timeout); }
