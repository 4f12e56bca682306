// Preloaded into the program (LD_PRELOAD): a thread of a library's own,
// started before main() with nothing blocked, that only waits. On macOS a
// process commonly has such threads (libdispatch's workers), and a signal
// sent to the process may be handled on any of them rather than on the
// thread that waits for the user's keys. Named "idle" so that a test can
// send a signal to it alone. Linux only; the tests that use it say so.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

void* wait_for_ever(void*) {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) ::pause();
    return nullptr;
}

__attribute__((constructor)) void start_idle_thread() {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, wait_for_ever, nullptr) == 0) {
        ::pthread_setname_np(thread, "idle");
        ::pthread_detach(thread);
    }
}

}  // namespace
