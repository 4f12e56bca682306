// Runs a program under ptrace and delivers the fault signals that other
// processes send it (si_code SI_USER) with another si_code, as XNU does:
// there a signal sent with kill() carries a code that looks like a
// fault's. Linux only; the test that uses it says so.
//
//   siginfo_rewrite CODE PROGRAM [ARGS...]
//
// Standard input and output are the program's. Ends as the program ended:
// with its exit status, or killed by the same signal.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool is_fault(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGSYS;
}

[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    const struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), sig);
    std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: siginfo_rewrite CODE PROGRAM [ARGS...]\n");
        return 2;
    }
    const int code = std::atoi(argv[1]);
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        ::execvp(argv[2], argv + 2);
        std::_Exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
    // Every thread the program starts is traced too: a signal sent to the
    // process may be delivered to any of them.
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
    for (;;) {
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (tid == child) end_like(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        int deliver = 0;
        if (status >> 16 != 0) {
            // An event (a new thread, which reports its own stop; the exec).
        } else if (sig == SIGSTOP) {
            // A new thread's first stop, or one of ours: not passed on.
        } else {
            deliver = sig;
            siginfo_t info;
            if (is_fault(sig) && ::ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 && info.si_code == SI_USER) {
                info.si_code = code;
                ::ptrace(PTRACE_SETSIGINFO, tid, nullptr, &info);
            }
        }
        ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}
