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

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <poll.h>
#include <sys/ioctl.h>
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

}  // namespace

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
