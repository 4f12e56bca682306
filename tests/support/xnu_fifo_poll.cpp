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
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// A wait of the stand-in's own, where the kernel would block in one call.
// The calling thread's signals are blocked while the stand-in looks at the
// descriptors and let through only inside ppoll()/pselect(), which put the
// caller's mask back atomically: a signal that lands at any moment of the
// wait, even between two looks, ends it with EINTR as the kernel's own
// blocking call would. (A loop of plain sleeps would miss one that lands
// between them, and then wait for ever.)
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &caller_);
    }
    ~SignalsHeld() {
        const int saved = errno;
        ::pthread_sigmask(SIG_SETMASK, &caller_, nullptr);
        errno = saved;
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    const sigset_t* caller() const { return &caller_; }

    // Waits a little with the caller's signals let through; false (errno
    // EINTR) if one came, now or at any time since the mask was taken.
    bool pause() const {
        const timespec pause{0, 5'000'000};
        return ::ppoll(nullptr, 0, &pause, &caller_) >= 0;
    }

private:
    sigset_t caller_;
};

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

// What is left of the wait until `deadline` (ms), none once it has passed.
timespec left_until(long long deadline) {
    const long long left = deadline - now_ms();
    return left > 0 ? timespec{static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1'000'000)}
                    : timespec{0, 0};
}

// Descriptors of named FIFOs whose end a read has consumed.
constexpr int kMaxFd = 1 << 16;
std::atomic<bool> g_end_read[kMaxFd];

using ReadFunction = ssize_t (*)(int, void*, std::size_t);
using CloseFunction = int (*)(int);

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
    if (size != 0 && end_consumed(fd) && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        const SignalsHeld held;
        while (buffered(fd) == 0)
            if (!held.pause()) return -1;  // EINTR, as read() would give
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
    {
        const SignalsHeld held;
        for (;;) {
            const timespec wait = timeout ? left_until(deadline) : timespec{};
            result = ::pselect(nfds, readable, writable, failed, timeout ? &wait : nullptr, held.caller());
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
            if (!held.pause()) {
                result = -1;  // EINTR, as select() would give
                break;
            }
            for (int i = 0; i < 3; ++i)
                if (sets[i]) std::memcpy(sets[i], asked[i], bytes);
        }
        if (timeout) {
            // Linux's select() says how long was left.
            const long long left = result == 0 ? 0 : deadline - now_ms();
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
    const SignalsHeld held;
    for (;;) {
        const timespec wait = deadline >= 0 ? left_until(deadline) : timespec{};
        const int n = ::ppoll(fds, count, deadline >= 0 ? &wait : nullptr, held.caller());
        if (n <= 0) return n;
        const int ready = as_xnu_would(fds, count);
        if (ready > 0) return ready;
        // Only what XNU would not report: wait on, as XNU would, without
        // spinning on the level-triggered end that Linux reports.
        if (deadline >= 0 && now_ms() >= deadline) return 0;
        if (!held.pause()) return -1;  // EINTR, as poll() would give
    }
}

// What a call is compiled to under _FORTIFY_SOURCE.
extern "C" int __poll_chk(pollfd* fds, nfds_t count, int timeout, std::size_t) { return poll(fds, count, timeout); }
