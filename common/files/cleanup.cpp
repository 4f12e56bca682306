#include "common/files/cleanup.hpp"

#include <atomic>
#include <cerrno>
#include <exception>
#include <pthread.h>
#include <stdexcept>
#include <unistd.h>

namespace fs {
namespace {

// A handler can only use what is already in memory, so the paths are kept
// ready as C strings, in slots that need no lock.
constexpr int kSlots = 8;
std::atomic<const char*> g_pending[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Signals whose default action ends the process. Faults are raised by the
// instruction that failed and are told apart below.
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
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS};

struct sigaction g_previous[NSIG];

void remove_pending() noexcept {
    for (auto& slot : g_pending)
        if (const char* path = slot.exchange(nullptr)) ::unlink(path);
}

bool sent_by_a_process(const siginfo_t* info) {
    if (info == nullptr) return true;
    const int code = info->si_code;
#ifdef SI_TKILL
    if (code == SI_TKILL) return true;
#endif
    return code == SI_USER || code == SI_QUEUE;
}

extern "C" void on_terminating_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    remove_pending();
    // Whatever stood before (the default, or a sanitizer's handler) takes
    // over. A fault returns to the instruction, which fails again and meets
    // it; a signal that was sent is sent again, and arrives once this
    // handler returns.
    ::sigaction(sig, &g_previous[sig], nullptr);
    bool fault = false;
    for (const int f : kFaultSignals) fault = fault || f == sig;
    if (!fault || sent_by_a_process(info)) ::raise(sig);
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
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install_abnormal_end_cleanup() {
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

void set_worker_signal_mask() {
    const sigset_t set = handled_signal_set(false);
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

RemoveOnAbnormalEnd::RemoveOnAbnormalEnd(const char* path) : slot_(-1) {
    for (int i = 0; i < kSlots && slot_ < 0; ++i) {
        const char* expected = nullptr;
        if (g_pending[i].compare_exchange_strong(expected, path)) slot_ = i;
    }
    if (slot_ < 0) throw std::runtime_error("too many temporary files at once");
}

void RemoveOnAbnormalEnd::release() {
    if (slot_ >= 0) g_pending[slot_].store(nullptr);
    slot_ = -1;
}

}  // namespace fs
