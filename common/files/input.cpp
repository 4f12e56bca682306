#include "common/files/input.hpp"

#include "common/process/signals.hpp"
#include "common/files/io.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <exception>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace files {
namespace {

using namespace std::chrono_literals;

// How long a FIFO may keep the program waiting before the user is told.
constexpr auto kNoticeAfter = 150ms;
constexpr auto kCheckEvery = 20ms;
// A wait for a FIFO's writer is given up well within a second of Ctrl-C.
constexpr auto kGiveUpWithin = 500ms;
constexpr auto kWakeAgain = 2ms;

Identity identity_of(const struct stat& st) {
    Identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::int64_t>(st.st_size);
#ifdef __APPLE__
    id.mtime_sec = st.st_mtimespec.tv_sec;
    id.mtime_nsec = st.st_mtimespec.tv_nsec;
    id.ctime_sec = st.st_ctimespec.tv_sec;
    id.ctime_nsec = st.st_ctimespec.tv_nsec;
#else
    id.mtime_sec = st.st_mtim.tv_sec;
    id.mtime_nsec = st.st_mtim.tv_nsec;
    id.ctime_sec = st.st_ctim.tv_sec;
    id.ctime_nsec = st.st_ctim.tv_nsec;
#endif
    return id;
}

int kind_error(const struct stat& st, bool fifos) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode) || (fifos && S_ISFIFO(st.st_mode))) return 0;
    return kNotAFile;
}

int open_reading(const char* path, int extra_flags) {
    int fd;
    do fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | extra_flags);
    while (fd < 0 && errno == EINTR && !process::cancel_requested());
    return fd;
}

// A blocking open of a FIFO for reading returns once a writer has it open
// too. Opening without waiting would not do: with no writer yet, a read
// ends at once, and "nobody has written yet" would look like "the writer
// came and went, having written nothing". The open waits on a thread of
// its own, so that the wait can be given up: that thread is then woken by
// a signal (wake_thread()), and its open() returns EINTR. Nothing is done
// to the FIFO itself, so another process reading it sees no false end.
struct FifoWait {
    std::string path;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    int fd = -1;
    int error = 0;

    ~FifoWait() {
        if (fd >= 0) ::close(fd);
    }
    // Only cancellation ends the wait early: the wake-up's EINTR ends it
    // then, and a stray signal's does not.
    void run() {
        const int fd_now = open_reading(path.c_str(), 0);
        const int error_now = fd_now < 0 ? errno : 0;
        const std::lock_guard lock(mutex);
        fd = fd_now;
        error = error_now;
        done = true;
        done_changed.notify_all();
    }
};

// Ends the opener's wait, once cancellation has been asked for (its open()
// then gives up at the first EINTR). A wake-up that comes just before the
// thread enters open() is lost, so it is sent again until the thread is
// out. True once it is; false if it is still in open() after kGiveUpWithin
// (not seen: the signal cannot be blocked there), and it is then left to
// end by itself.
bool stop_opener(FifoWait& wait, std::thread& opener) {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpWithin;
    std::unique_lock lock(wait.mutex);
    while (!wait.done) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        lock.unlock();
        if (process::wake_thread(opener.native_handle()) != 0) return false;
        lock.lock();
        wait.done_changed.wait_for(lock, kWakeAgain, [&] { return wait.done; });
    }
    return true;
}

int open_fifo(const std::string& path, const Input::WaitNotice& given_notice, Fd& out) {
    // The notice only tells; should it fail (no memory for its line), the
    // wait goes on without it rather than leave the opener thread behind.
    const auto notice = [&given_notice](bool waiting) noexcept {
        if (!given_notice) return;
        try {
            given_notice(waiting);
        } catch (...) {
        }
    };
    const auto wait = std::make_shared<FifoWait>();
    wait->path = path;
    std::thread opener;
    try {
        opener = std::thread([wait] {
            process::set_worker_signal_mask();
            process::accept_wake_signal();
            wait->run();
        });
    } catch (const std::exception&) {
        // No thread to be had: wait here, where only a signal ends the wait.
        notice(true);
        wait->run();
        notice(false);
    }
    bool noticed = false;
    const auto notice_at = std::chrono::steady_clock::now() + kNoticeAfter;
    {
        std::unique_lock lock(wait->mutex);
        while (!wait->done && !process::cancel_requested()) {
            wait->done_changed.wait_for(lock, kCheckEvery);
            // Told again at each look, for a line that says so to be drawn
            // again where it is gone (a stop took it off).
            if (!wait->done && given_notice && (noticed || std::chrono::steady_clock::now() >= notice_at)) {
                noticed = true;
                lock.unlock();
                notice(true);
                lock.lock();
            }
        }
    }
    if (noticed) notice(false);
    if (opener.joinable()) {
        if (stop_opener(*wait, opener)) opener.join();
        else opener.detach();  // it holds its own state
    }
    const std::lock_guard lock(wait->mutex);
    Fd fd(wait->done ? wait->fd : -1);
    if (wait->done) wait->fd = -1;
    if (process::cancel_requested() || !wait->done) return ECANCELED;
    if (!fd) return wait->error;
    out = std::move(fd);
    return 0;
}

}  // namespace

int Input::open(const std::string& path, Input& input, const WaitNotice& notice) {
    return open(path, input, notice, true);
}

int Input::open_file(const std::string& path, Input& input) { return open(path, input, {}, false); }

int Input::open(const std::string& path, Input& input, const WaitNotice& notice, bool fifos) {
    if (path.empty() || has_nul(path)) return ENOENT;
    for (int attempt = 1;; ++attempt) {
        // Judged before opening: opening a device can have effects of its own.
        struct stat st {}, opened {};
        if (::stat(path.c_str(), &st) != 0) return errno;
        if (const int err = kind_error(st, fifos)) return err;
        Fd fd;
        if (S_ISFIFO(st.st_mode)) {
            if (const int err = open_fifo(path, notice, fd)) return err;
        } else {
            // Without waiting, should the name have become a FIFO meanwhile.
            fd.reset(open_reading(path.c_str(), O_NONBLOCK));
            if (!fd) return errno;
        }
        if (::fstat(fd.get(), &opened) != 0) return errno;
        if (const int err = kind_error(opened, fifos)) return err;
        // The name was given to something else in between: look again (a
        // FIFO opened without waiting would read as empty).
        if ((opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
            if (attempt < 3) continue;
            return EAGAIN;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
        input.fd_ = std::move(fd);
        input.fifo_ = S_ISFIFO(opened.st_mode);
        input.opened_ = identity_of(opened);
        return 0;
    }
}

long long Input::read(std::uint8_t* buffer, std::size_t size) const {
    if (!fifo_) return read_full(fd_.get(), buffer, size);
    // A writer may keep a FIFO open and write nothing: the read waits for
    // data or for cancellation, whichever comes first. It ends once every
    // writer has closed the FIFO.
    std::size_t done = 0;
    while (done < size) {
        int err;
        while ((err = process::wait_readable(fd_.get())) == EINTR) {
        }
        if (err != 0) return -static_cast<long long>(err);
        const ssize_t n = ::read(fd_.get(), buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -static_cast<long long>(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

bool Input::changed() const {
    if (fifo_) return false;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return true;
    return !(identity_of(st) == opened_);
}

int Input::rewind() const { return ::lseek(fd_.get(), 0, SEEK_SET) == 0 ? 0 : errno; }

}  // namespace files
