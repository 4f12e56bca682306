#pragma once
// Files that exist only while an operation runs (a temporary output, a
// spooled input) must not outlive the program, however it ends. They are
// registered here; a signal that ends the process, or std::terminate,
// removes every registered file first.
//
// Handled: every signal whose default action ends the process and that can
// be caught. After the files are gone the signal is raised again under the
// action that stood before (the default, or a sanitizer's), whatever the
// platform wrote into si_code: a fault then ends the process as it would
// have, and a fault signal sent by another process does too. SIGXFSZ is
// ignored instead, so that a write past a file-size limit fails with EFBIG
// and is reported like any other write error. Signals that were ignored
// when the program started (nohup) stay ignored, but for the faults, which
// are handled and then end the process as by default: an ignored fault is
// retried for ever on XNU. SIGKILL and a power cut cannot be handled; what
// they leave is found by remove_stale_temporaries() (output.hpp) on a later
// run.
//
// Ctrl-C can instead cancel what is running (set_interrupt_cancels()).

#include <csignal>
#include <pthread.h>

namespace process {

// Installs the handlers. Call once, first thing, before any other thread.
void install_abnormal_end_cleanup();

// A hook run when the program ends by a signal or std::terminate, after the
// registered files are gone and before the end itself: the terminal room
// puts the terminal's modes back with it, since a line editor in raw mode
// would otherwise leave the user's shell without echo. It runs in a signal
// handler: async-signal-safe calls only (tcsetattr is one). nullptr for none.
void set_abnormal_end_hook(void (*hook)() noexcept) noexcept;

// Blocks every handled signal but the faults (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGSYS, SIGTRAP) in this thread while it lives; one that is sent
// meanwhile is handled when the block ends, or by another thread. Faults
// are never blocked: on macOS a blocked fault is retried for ever instead
// of ending the process.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_;
};

// The span between creating a file and registering it for removal. A
// signal must not end the program in between: this thread blocks the
// handled signals (a SignalBlock), and a handler running on another thread
// waits until the window closes before it removes the registered files.
// A fault on this thread itself still ends the program at once, and may
// leave the file unregistered: a later run's stale sweep removes it. Keep
// the window short, and free of allocation and locks, which a waiting
// handler's thread may hold.
class CreationWindow {
public:
    CreationWindow();
    ~CreationWindow();
    CreationWindow(const CreationWindow&) = delete;
    CreationWindow& operator=(const CreationWindow&) = delete;
    // Call once the file exists, before registering it (a seam for tests).
    static void created() noexcept;

private:
    SignalBlock block_;
    int slot_ = -1;
};

// For worker threads, first thing: every handled signal deliverable, since
// a thread starts with its creator's mask, which may be a SignalBlock's. A
// signal sent to one worker alone (tgkill) is then handled there instead
// of being lost when the worker ends; the handlers work on any thread.
void set_worker_signal_mask();

// For a thread about to wait in a blocking open() of a FIFO: wake_thread()
// then interrupts that open() with EINTR. Only such a thread accepts the
// signal it sends (SIGURG, which is otherwise ignored). Both need
// install_abnormal_end_cleanup(); wake_thread() returns 0 or an errno value.
void accept_wake_signal();
int wake_thread(pthread_t thread);

// Keeps a path registered for removal while it lives. The string must stay
// valid and unchanged until then.
class RemoveOnAbnormalEnd {
public:
    RemoveOnAbnormalEnd() = default;
    ~RemoveOnAbnormalEnd() { release(); }
    RemoveOnAbnormalEnd(const RemoveOnAbnormalEnd&) = delete;
    RemoveOnAbnormalEnd& operator=(const RemoveOnAbnormalEnd&) = delete;
    // Registers `path`, inside a CreationWindow. False if too many files are
    // registered at once (more than an operation ever makes).
    bool arm(const char* path) noexcept;
    // The file is no longer this program's to remove (renamed into place,
    // or removed already).
    void release() noexcept;

private:
    int slot_ = -1;
};

// ---- Ctrl-C as "stop what is running" ----
// At a terminal, a person who presses Ctrl-C during a long operation wants
// that operation stopped, not the whole run ended. With
// set_interrupt_cancels(true), SIGINT while a CancelScope lives asks the
// operation to stop (cancel_requested() turns true and cancel_fd() becomes
// readable) and the run goes on. A second SIGINT within a second of the
// first, in the same outermost scope, ends the run, as does one outside a
// scope: one that gave up a prompt does not count against the next.
// Without it (input from a pipe or a file), SIGINT ends the run, as
// scripts expect.
void set_interrupt_cancels(bool on);

// Scopes may nest; a cancellation lasts until the outermost one ends.
class CancelScope {
public:
    CancelScope();
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
};

bool cancel_requested() noexcept;

// A pipe that a signal handler writes a byte to, so that a wait on its
// reading end (wait_readable()'s `also`) ends even when the signal is
// handled on another thread, or comes just before the wait begins. Both
// ends non-blocking and closed on exec; -1 until open(), or when the system
// had no pipe to give.
struct WakePipe {
    int fds[2] = {-1, -1};
    void open() noexcept;
    void wake() const noexcept;  // async-signal-safe; errno left as it was
    void drain() const noexcept;
    int read_end() const noexcept { return fds[0]; }
};
// Readable once cancellation has been asked for, for select(); -1 before
// install_abnormal_end_cleanup().
int cancel_fd() noexcept;

// Waits until `fd` (or `also`, when not -1) has something to read (or its
// writers are gone), or cancellation is asked for, or a signal comes.
// Returns 0 (the read then does not wait, unless only a leftover of the
// cancel pipe or `also` woke the wait),
// ECANCELED, EINTR, or another errno value; any descriptor number will do,
// past FD_SETSIZE too. select(), not poll(): on XNU,
// poll() never reports that a FIFO's writers are gone (its kqueue read
// filter fires only while bytes are buffered: bsd/kern/sys_generic.c, the
// FIFO filter in bsd/vfs/vfs_vnops.c, fifo_close in
// bsd/miscfs/fifofs/fifo_vnops.c), while select() asks the FIFO itself,
// soreadable(), true once that close has shut the receiving side; and
// poll() cannot wait on /dev/tty there (POLLNVAL). Linux answers both alike.
int wait_readable(int fd, int also = -1) noexcept;

namespace testing {
// Called by CreationWindow::created(): lets a test send a signal at the
// worst moment.
void set_creation_hook(void (*hook)());
}  // namespace testing

}  // namespace process
