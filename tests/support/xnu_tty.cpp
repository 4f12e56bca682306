// Preloaded into the program (LD_PRELOAD): a terminal that answers as
// XNU's does (bsd/kern/tty.c), where it differs from Linux's in what the
// program relies on.
//   - A background process that sets the modes or flushes the input
//     (tcsetattr(), tcflush()) is sent SIGTTOU, as on Linux, but the call is
//     not made again once the process runs on: ttioctl_locked() returns
//     EINTR, whether it was brought to the foreground (fg) or only let go
//     on in the background (bg). Linux's tty_check_change() restarts it,
//     and so stops the process again until it is in the foreground. A
//     group that no shell can bring back (orphaned) gets EIO, as on both.
//   - PENDIN is on in the modes read back once ICANON has been turned on,
//     until input comes (ttioctl_locked() sets it; ttyinput() and the
//     reads, through ttypend(), clear it). Linux never sets it. Here the
//     input is seen to have come once a read of the terminal returns bytes
//     or a whole line waits in it (FIONREAD, which counts only whole lines
//     in canonical mode): a test types a line.
// Linux only; the tests that use it say so.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<bool> g_pendin{false};

// A process's parent, process group and session, from /proc/PID/stat.
bool stat_of(const char* pid, long& ppid, long& pgrp, long& session) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    const char* after_name = std::strrchr(text, ')');  // the name may hold anything
    char state = 0;
    return after_name && std::sscanf(after_name + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4;
}

// POSIX's orphaned process group: no member has a parent in another group
// of the same session (a shell that could bring it back).
bool orphaned(long pgrp, long session) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    bool found_parent = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        long ppid = 0, group = 0, sid = 0;
        if (!stat_of(entry->d_name, ppid, group, sid) || group != pgrp) continue;
        char parent[32];
        std::snprintf(parent, sizeof parent, "%ld", ppid);
        long pppid = 0, parent_group = 0, parent_session = 0;
        if (stat_of(parent, pppid, parent_group, parent_session) && parent_group != pgrp &&
            parent_session == session) {
            found_parent = true;
            break;
        }
    }
    ::closedir(dir);
    return !found_parent;
}

// What XNU does where a background process changes the terminal: true and
// errno set where the call is to fail, false where it goes ahead.
bool refused_from_the_background(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    const pid_t group = ::getpgrp();
    if (foreground < 0 || foreground == group) return false;
    struct sigaction action {};
    sigset_t blocked;
    ::sigaction(SIGTTOU, nullptr, &action);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (action.sa_handler == SIG_IGN || sigismember(&blocked, SIGTTOU)) return false;
    if (orphaned(group, ::getsid(0))) {
        errno = EIO;
        return true;
    }
    ::killpg(group, SIGTTOU);  // stopped here until continued
    errno = EINTR;
    return true;
}

}  // namespace

extern "C" int tcsetattr(int fd, int when, const struct termios* modes) {
    static const auto call = real<int (*)(int, int, const struct termios*)>("tcsetattr");
    if (!modes) return call(fd, when, modes);
    if (refused_from_the_background(fd)) return -1;
    struct termios now {}, given = *modes;
    const bool known = ::tcgetattr(fd, &now) == 0;
    // (The tcgetattr() above is this file's, which adds PENDIN: it does not
    // count for ICANON.)
    given.c_lflag &= ~static_cast<tcflag_t>(PENDIN);
    const int result = call(fd, when, &given);
    if (result == 0) {
        if (!(modes->c_lflag & ICANON)) g_pendin = false;
        else if ((known && !(now.c_lflag & ICANON)) || (modes->c_lflag & PENDIN)) g_pendin = true;
    }
    return result;
}

extern "C" int tcgetattr(int fd, struct termios* modes) {
    static const auto call = real<int (*)(int, struct termios*)>("tcgetattr");
    const int result = call(fd, modes);
    if (result != 0 || !g_pendin) return result;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) g_pendin = false;
    if (g_pendin) modes->c_lflag |= PENDIN;
    return result;
}

extern "C" int tcflush(int fd, int queue) {
    static const auto call = real<int (*)(int, int)>("tcflush");
    if (refused_from_the_background(fd)) return -1;
    return call(fd, queue);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto call = real<ssize_t (*)(int, void*, size_t)>("read");
    const int saved_errno = errno;
    const bool terminal = g_pendin && ::isatty(fd);
    errno = saved_errno;
    const ssize_t n = call(fd, buffer, size);
    if (n > 0 && terminal) g_pendin = false;
    return n;
}
