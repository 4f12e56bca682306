#include "common/files/cleanup.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace fs {
namespace {

// A handler can only use what is already in memory, so the paths are kept
// ready as C strings, in slots that need no lock.
constexpr int kSlots = 8;
std::atomic<const char*> g_pending[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Files being created and not yet registered, on any thread.
std::atomic<int> g_creating{0};
void (*g_creation_hook)() = nullptr;

// Ctrl-C as cancellation (see the header).
std::atomic<bool> g_interrupt_cancels{false};
std::atomic<int> g_scopes{0};
std::atomic<bool> g_cancelled{false};
std::atomic<std::int64_t> g_last_interrupt_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
int g_cancel_pipe[2] = {-1, -1};
constexpr std::int64_t kSecondInterruptNs = 1'000'000'000;

// Signals whose default action ends the process.
const int kAsyncSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT,
    SIGTRAP,
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
#if defined(__linux__) && defined(SIGPOLL)
    SIGPOLL,  // ends the process on Linux; elsewhere SIGIO is discarded by default
#endif
};
// Raised by a failing instruction as well as sent; never blocked in workers,
// since a blocked fault ends the process without any handler.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS};

struct sigaction g_previous[NSIG];

// A handler on one thread while another is between creating a file and
// registering it: the file is registered within moments, so wait for it
// (bounded, should that thread be stopped). Never on the creating thread
// itself, whose handled signals are blocked meanwhile, and where nothing
// throws to reach std::terminate.
void wait_for_creations() noexcept {
    for (int i = 0; i < 5000 && g_creating.load() != 0; ++i) {
        const timespec ms{0, 1'000'000};
        ::nanosleep(&ms, nullptr);
    }
}

void remove_pending() noexcept {
    wait_for_creations();
    for (auto& slot : g_pending)
        if (const char* path = slot.exchange(nullptr)) ::unlink(path);
}

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// SIGINT that only asks the running operation to stop. True if that is
// what it did.
bool interrupt_cancels() noexcept {
    if (!g_interrupt_cancels.load() || g_scopes.load() == 0) return false;
    const std::int64_t now = monotonic_ns();
    const std::int64_t last = g_last_interrupt_ns.exchange(now);
    if (last != 0 && now - last < kSecondInterruptNs) return false;
    g_cancelled.store(true);
    if (g_cancel_pipe[1] >= 0) (void)!::write(g_cancel_pipe[1], "c", 1);
    return true;
}

extern "C" void on_terminating_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (sig == SIGINT && interrupt_cancels()) {
        errno = saved_errno;
        return;
    }
    remove_pending();
    // Whatever stood before (the default, or a sanitizer's handler) takes
    // over, and the signal is raised again for it. It is blocked while this
    // handler runs and arrives as soon as it returns: for a fault, at the
    // failing instruction, so a report shows where it was. The decision
    // never depends on si_code, whose values differ between kernels (XNU
    // gives a signal sent with kill() a code that looks like a fault's).
    ::sigaction(sig, &g_previous[sig], nullptr);
    ::raise(sig);
    errno = saved_errno;
}

template <typename F>
void for_each_async_signal(F f) {
    for (const int sig : kAsyncSignals) f(sig);
#if defined(__linux__) && defined(SIGRTMIN)
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

sigset_t handled_signal_set(bool with_faults) {
    sigset_t set;
    sigemptyset(&set);
    for_each_async_signal([&](int sig) { sigaddset(&set, sig); });
    if (with_faults)
        for (const int sig : kFaultSignals) sigaddset(&set, sig);
    return set;
}

void install(int sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    g_previous[sig] = old;
    struct sigaction action {};
    action.sa_sigaction = on_terminating_signal;
    // No SA_RESTART: a wait in a system call returns EINTR, so that a
    // cancellation is seen at once.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

void make_cancel_pipe() {
    if (::pipe(g_cancel_pipe) != 0) {
        g_cancel_pipe[0] = g_cancel_pipe[1] = -1;
        return;
    }
    for (const int fd : g_cancel_pipe) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

void drain_cancel_pipe() {
    char buffer[64];
    if (g_cancel_pipe[0] >= 0)
        while (::read(g_cancel_pipe[0], buffer, sizeof buffer) > 0) {
        }
}

}  // namespace

void install_abnormal_end_cleanup() {
    make_cancel_pipe();
    ::signal(SIGXFSZ, SIG_IGN);
    for_each_async_signal(install);
    for (const int sig : kFaultSignals) install(sig);
    // An exception that nothing catches, or one thrown while another is
    // being handled, ends here rather than in a plain abort.
    std::set_terminate([] {
        remove_pending();
        std::abort();
    });
}

SignalBlock::SignalBlock() {
    const sigset_t set = handled_signal_set(true);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

CreationWindow::CreationWindow() { g_creating.fetch_add(1); }

CreationWindow::~CreationWindow() { g_creating.fetch_sub(1); }

void CreationWindow::created() noexcept {
    if (g_creation_hook) g_creation_hook();
}

void set_worker_signal_mask() {
    const sigset_t set = handled_signal_set(false);
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

bool RemoveOnAbnormalEnd::arm(const char* path) noexcept {
    release();
    for (int i = 0; i < kSlots; ++i) {
        const char* expected = nullptr;
        if (g_pending[i].compare_exchange_strong(expected, path)) {
            slot_ = i;
            return true;
        }
    }
    return false;
}

void RemoveOnAbnormalEnd::release() noexcept {
    if (slot_ >= 0) g_pending[slot_].store(nullptr);
    slot_ = -1;
}

void set_interrupt_cancels(bool on) { g_interrupt_cancels.store(on); }

CancelScope::CancelScope() {
    g_cancelled.store(false);
    drain_cancel_pipe();
    g_scopes.fetch_add(1);
}

CancelScope::~CancelScope() {
    g_scopes.fetch_sub(1);
    g_cancelled.store(false);
    drain_cancel_pipe();
}

bool cancel_requested() noexcept { return g_cancelled.load(); }

int cancel_fd() noexcept { return g_cancel_pipe[0]; }

namespace testing {
void set_creation_hook(void (*hook)()) { g_creation_hook = hook; }
}  // namespace testing

}  // namespace fs
