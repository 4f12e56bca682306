#pragma once
// Files that exist only while an operation runs (a temporary output, a
// spooled input) must not outlive the program, however it ends. They are
// registered here; a signal that ends the process, or std::terminate,
// removes every registered file first.
//
// Handled: every signal whose default action ends the process and that can
// be caught. SIGXFSZ is ignored instead, so that a write past a file-size
// limit fails with EFBIG and is reported like any other write error.
// Signals that were ignored when the program started (nohup) stay ignored.
// SIGKILL and a power cut cannot be handled; what they leave is found by
// remove_stale_temporaries() (output.hpp) on a later run.

#include <csignal>

namespace fs {

// Installs the handlers. Call once, first thing, before any other thread.
void install_abnormal_end_cleanup();

// Blocks every handled signal in this thread while it lives; one that is
// sent meanwhile is handled when the block ends. Makes "create a file, then
// register it" one step as far as signals can tell.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_;
};

// For worker threads, first thing: asynchronous signals are then handled on
// the main thread only. Faults (SIGSEGV, SIGBUS, ...) are left deliverable:
// a fault that is blocked ends the process without any handler.
void set_worker_signal_mask();

// Keeps `path` registered for removal while it lives. The string must stay
// valid and unchanged until then. Create it with signals blocked, in the
// same step as the file. Throws std::runtime_error if too many files are
// registered at once (more than an operation ever makes).
class RemoveOnAbnormalEnd {
public:
    explicit RemoveOnAbnormalEnd(const char* path);
    ~RemoveOnAbnormalEnd() { release(); }
    RemoveOnAbnormalEnd(const RemoveOnAbnormalEnd&) = delete;
    RemoveOnAbnormalEnd& operator=(const RemoveOnAbnormalEnd&) = delete;
    // The file is no longer this program's to remove (renamed into place,
    // or removed already).
    void release();

private:
    int slot_;
};

}  // namespace fs
