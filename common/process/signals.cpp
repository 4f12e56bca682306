#include "common/process/signals.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

namespace process {
namespace {

// A handler can only use what is already in memory, so the paths are kept
// ready as C strings, in slots that need no lock.
constexpr int kSlots = 8;
std::atomic<const char*> g_pending[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// The threads that are between creating a file and registering it: a slot
// each holds the thread's id, or 0. Windows beyond the slots (never seen:
// one thread creates files at a time) are only counted.
std::atomic<std::uintptr_t> g_creators[kSlots];
std::atomic<int> g_unowned_creations{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
void (*g_creation_hook)() = nullptr;

// Called in the handler too: POSIX does not list pthread_self() as
// async-signal-safe, but on glibc and macOS it only reads the thread's own
// register (fs on x86_64 Linux, TPIDRRO_EL0 on arm64 macOS), with no lock
// and no allocation. pthread_t is an integer on Linux and a pointer on
// macOS, and never 0.
std::uintptr_t this_thread_id() noexcept {
    const pthread_t self = ::pthread_self();
    static_assert(sizeof self <= sizeof(std::uintptr_t));
    std::uintptr_t id = 0;
    std::memcpy(&id, &self, sizeof self);
    return id;
}

// Ctrl-C as cancellation (see the header).
std::atomic<bool> g_interrupt_cancels{false};
std::atomic<int> g_scopes{0};
std::atomic<bool> g_cancelled{false};
std::atomic<std::int64_t> g_last_interrupt_ns{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
WakePipe g_cancel_pipe;
constexpr std::int64_t kSecondInterruptNs = 1'000'000'000;

// Signals whose default action ends the process.
const int kAsyncSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT,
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
// Raised by a failing instruction as well as sent. Never blocked, on any
// thread, at any moment: Linux ends a process whose fault signal is
// blocked, but XNU marks it pending and returns to the faulting
// instruction, which faults again, for ever, at full speed (the delivery
// of a trap's signal in bsd/kern/kern_sig.c). SIGTRAP is among them: on
// arm64 a trap instruction (__builtin_trap, as hardened libc++ and trapping
// sanitizers use) raises it.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

sigset_t fault_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kFaultSignals) sigaddset(&set, sig);
    return set;
}

// A parent may start the program with faults blocked, and a thread keeps
// the mask it was started with: on XNU a fault on the main thread would
// then be retried for ever (kern_sig.c, above). So they are let through
// before anything else runs, static initialisers included as far as this
// library's come first, and again in install_abnormal_end_cleanup().
__attribute__((constructor(101))) void let_faults_through() {
    const sigset_t faults = fault_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// Sent to a thread that waits to open a FIFO, to interrupt that open()
// (wake_thread()). Its default action is to ignore it; it is blocked
// on every thread but such an opener, so nothing else ever sees it.
constexpr int kWakeSignal = SIGURG;

struct sigaction g_previous[NSIG];

bool others_creating(std::uintptr_t self) noexcept {
    if (g_unowned_creations.load() != 0) return true;
    for (const auto& creator : g_creators) {
        const std::uintptr_t id = creator.load();
        if (id != 0 && id != self) return true;
    }
    return false;
}

// A handler on one thread while another is between creating a file and
// registering it: the file is registered within moments, so wait for it
// (bounded, should that thread be stopped). A window of the handler's own
// thread is never waited for: it cannot close while the handler runs. Only
// a fault gets there (that thread blocks every other handled signal in its
// window), and the file it leaves unregistered is what the stale sweep of a
// later run removes.
void wait_for_creations() noexcept {
    const std::uintptr_t self = this_thread_id();
    for (int i = 0; i < 5000 && others_creating(self); ++i) {
        const timespec ms{0, 1'000'000};
        ::nanosleep(&ms, nullptr);
    }
}

// set_abnormal_end_hook().
std::atomic<void (*)() noexcept> g_end_hook{nullptr};
static_assert(std::atomic<void (*)() noexcept>::is_always_lock_free);

void remove_pending() noexcept {
    wait_for_creations();
    for (auto& slot : g_pending)
        if (const char* path = slot.exchange(nullptr)) ::unlink(path);
}

// What every abnormal end does before the end itself.
void before_abnormal_end() noexcept {
    remove_pending();
    if (const auto hook = g_end_hook.load()) hook();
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
    g_cancel_pipe.wake();
    return true;
}

extern "C" void on_terminating_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    if (sig == SIGINT && interrupt_cancels()) {
        errno = saved_errno;
        return;
    }
    before_abnormal_end();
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

// What a SignalBlock holds back: every handled signal but the faults.
sigset_t async_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_async_signal([&](int sig) { sigaddset(&set, sig); });
    return set;
}

sigset_t wake_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kWakeSignal);
    return set;
}

extern "C" void on_wake_signal(int) {}

// The mask the program was started with (empty unless a parent set one).
sigset_t g_initial_mask = [] {
    sigset_t set;
    sigemptyset(&set);
    return set;
}();

bool is_fault(int sig) {
    return std::find(std::begin(kFaultSignals), std::end(kFaultSignals), sig) != std::end(kFaultSignals);
}

void install(int sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) return;
    if (old.sa_handler == SIG_IGN) {
        // A signal ignored at start (nohup) stays ignored. Not a fault: an
        // ignored fault is retried for ever on XNU (threadsignal() in
        // bsd/kern/kern_sig.c returns early for an ignored signal) and
        // ends the process on Linux without letting any handler run.
        if (!is_fault(sig)) return;
        old = {};
        old.sa_handler = SIG_DFL;
        sigemptyset(&old.sa_mask);
    }
    g_previous[sig] = old;
    struct sigaction action {};
    action.sa_sigaction = on_terminating_signal;
    // No SA_RESTART: a wait in a system call returns EINTR, so that a
    // cancellation is seen at once.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install_abnormal_end_cleanup() {
    const sigset_t faults = fault_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    g_cancel_pipe.open();
    // Blocked here, before any thread exists, so every thread inherits it.
    const sigset_t wake = wake_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &wake, &g_initial_mask);
    struct sigaction action {};
    action.sa_handler = on_wake_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kWakeSignal, &action, nullptr);  // no SA_RESTART: the open() returns EINTR
    ::signal(SIGXFSZ, SIG_IGN);
    for_each_async_signal(install);
    for (const int sig : kFaultSignals) install(sig);
    // An exception that nothing catches, or one thrown while another is
    // being handled, ends here rather than in a plain abort.
    std::set_terminate([] {
        before_abnormal_end();
        std::abort();
    });
}

void set_abnormal_end_hook(void (*hook)() noexcept) noexcept { g_end_hook.store(hook); }

SignalBlock::SignalBlock() {
    const sigset_t set = async_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

CreationWindow::CreationWindow() {
    const std::uintptr_t self = this_thread_id();
    for (int i = 0; i < kSlots; ++i) {
        std::uintptr_t expected = 0;
        if (g_creators[i].compare_exchange_strong(expected, self)) {
            slot_ = i;
            return;
        }
    }
    g_unowned_creations.fetch_add(1);
}

CreationWindow::~CreationWindow() {
    if (slot_ >= 0) g_creators[slot_].store(0);
    else g_unowned_creations.fetch_sub(1);
}

void CreationWindow::created() noexcept {
    if (g_creation_hook) g_creation_hook();
}

void set_worker_signal_mask() {
    // What the program started with (a parent may have blocked a signal on
    // purpose), less the faults, plus the wake-up signal.
    sigset_t set = g_initial_mask;
    for (const int sig : kFaultSignals) sigdelset(&set, sig);
    sigaddset(&set, kWakeSignal);
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

void accept_wake_signal() {
    const sigset_t set = wake_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int wake_thread(pthread_t thread) { return ::pthread_kill(thread, kWakeSignal); }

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

// Scopes nest (a question asked in the middle of a batch): only the
// outermost starts and ends with nothing asked, so that an inner one never
// forgets a Ctrl-C that the outer one must still act on.
CancelScope::CancelScope() {
    if (g_scopes.load() == 0) {
        g_cancelled.store(false);
        g_cancel_pipe.drain();
        // A press that gave up an earlier prompt or operation is not the
        // first of two here: this one has not been asked to stop yet.
        g_last_interrupt_ns.store(0);
    }
    g_scopes.fetch_add(1);
}

CancelScope::~CancelScope() {
    if (g_scopes.fetch_sub(1) == 1) {
        g_cancelled.store(false);
        g_cancel_pipe.drain();
    }
}

bool cancel_requested() noexcept { return g_cancelled.load(); }

namespace {

// A descriptor set as the kernel reads it, sized to the largest descriptor
// instead of FD_SETSIZE (1,024): a parent that raised its limit may leave
// the program's own descriptors past that. The bits are set here, not with
// FD_SET, which glibc's fortified headers and Apple's SDK
// (__darwin_check_fd_set_overflow in sys/_types/_fd_def.h) stop at
// FD_SETSIZE. The word is each kernel's own: Apple's fd_set holds 32-bit
// words (__int32_t fds_bits[], NFDBITS 32) and XNU's select() reads
// howmany(nfds, NFDBITS) of them (bsd/kern/sys_generic.c) once
// _DARWIN_UNLIMITED_SELECT is defined (the build defines it on Apple);
// Linux's kernel reads longs.
#ifdef __APPLE__
using FdWord = std::uint32_t;  // the same bits as __int32_t, without a shift into the sign
#else
using FdWord = unsigned long;
#endif
constexpr std::size_t kFdWordBits = sizeof(FdWord) * 8;

}  // namespace

int wait_readable(int fd, int also) noexcept {
    const int cancel = g_cancel_pipe.read_end();
    if (fd < 0) return EBADF;
    const int highest = std::max({fd, cancel, also});
    // At least an fd_set's size, for any kernel that reads a whole one.
    const std::size_t words = std::max(static_cast<std::size_t>(highest) / kFdWordBits + 1,
                                       sizeof(fd_set) / sizeof(FdWord));
    FdWord on_stack[sizeof(fd_set) / sizeof(FdWord)];
    std::unique_ptr<FdWord[]> on_heap;
    FdWord* set = on_stack;
    if (words > std::size(on_stack)) {
        on_heap.reset(new (std::nothrow) FdWord[words]);
        if (!on_heap) return ENOMEM;
        set = on_heap.get();
    }
    std::fill(set, set + words, FdWord{0});
    const auto add = [&](int d) {
        const auto n = static_cast<std::size_t>(d);
        set[n / kFdWordBits] |= FdWord{1} << (n % kFdWordBits);
    };
    add(fd);
    if (cancel >= 0) add(cancel);
    if (also >= 0) add(also);
    const int err = ::select(highest + 1, reinterpret_cast<fd_set*>(set), nullptr, nullptr, nullptr) < 0 ? errno : 0;
    return cancel_requested() ? ECANCELED : err;
}

int cancel_fd() noexcept { return g_cancel_pipe.read_end(); }

void WakePipe::open() noexcept {
    if (::pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return;
    }
    for (const int fd : fds) {
        (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

void WakePipe::wake() const noexcept {
    const int saved_errno = errno;
    if (fds[1] >= 0) (void)!::write(fds[1], "w", 1);
    errno = saved_errno;
}

void WakePipe::drain() const noexcept {
    char buffer[64];
    if (fds[0] >= 0)
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
}

namespace testing {
void set_creation_hook(void (*hook)()) { g_creation_hook = hook; }
}  // namespace testing

}  // namespace process
