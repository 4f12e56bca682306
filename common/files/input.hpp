#pragma once
// Inputs: the files that are only ever read (a key file, a file to encrypt
// or decrypt).

#include "common/files/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace files {

// What identifies a file's state: a file changed by another process while
// it was read through write() or truncate() differs in at least one of
// these afterwards. (Writes through a shared memory mapping to pages that
// are already dirty change none of them.)
struct Identity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Identity&) const = default;
};

class Input {
public:
    // Called with true once opening a FIFO has waited a moment for a writer
    // to come, again at each look while the wait lasts (many times a
    // second), and with false when that wait is over.
    using WaitNotice = std::function<void(bool waiting)>;

    // Opens `path` for reading. Accepts regular files, links to them and
    // FIFOs; refuses a directory (EISDIR) and anything else (kNotAFile: a
    // device is never opened, so that reading it cannot fill a disk or
    // wait forever). A FIFO is read from once a writer has opened it: the
    // open waits for the first writer, however long, and the input ends
    // once every writer has closed it. The wait ends with ECANCELED when
    // cancellation is asked for (common/process/signals.hpp). Returns 0 or an errno value.
    static int open(const std::string& path, Input& input, const WaitNotice& notice = {});
    // As open(), but only a regular file or a link to one: anything else,
    // a FIFO too, is refused (kNotAFile) without being opened, so that
    // nothing is waited for.
    static int open_file(const std::string& path, Input& input);

    int fd() const { return fd_.get(); }
    bool is_fifo() const { return fifo_; }
    // Read as a stream, to its end, with no size known beforehand: a FIFO,
    // or a file that reports a size of 0 and may still have content (as
    // files under /proc do).
    bool is_stream() const { return fifo_ || opened_.size == 0; }
    // Bytes in a regular file when it was opened; 0 for a stream.
    std::uint64_t size() const { return is_stream() ? 0 : static_cast<std::uint64_t>(opened_.size); }
    // Reads until `size` bytes or the end; returns the count, or -errno.
    // A read that waits on a FIFO ends with -ECANCELED when cancellation is
    // asked for.
    long long read(std::uint8_t* buffer, std::size_t size) const;
    // True if the file is no longer as it was when opened, by its
    // Identity (always false for a FIFO, whose content cannot be looked at
    // twice).
    bool changed() const;
    // Back to the first byte of a regular file; returns 0 or an errno value.
    int rewind() const;
    // The file as it was when opened.
    const Identity& identity() const { return opened_; }

private:
    static int open(const std::string& path, Input& input, const WaitNotice& notice, bool fifos);
    Fd fd_;
    bool fifo_ = false;
    Identity opened_;
};

}  // namespace files
