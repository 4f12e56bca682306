#pragma once
// Inputs: the files that are only ever read (a key file, a file to encrypt
// or decrypt).

#include "common/files/fd.hpp"

#include <cstdint>
#include <ctime>
#include <string>

namespace fs {

// What identifies a file's state: a file changed by another process while
// it was read differs in at least one of these afterwards.
struct Identity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const Identity&) const = default;
};

class Input {
public:
    // Opens `path` for reading. Accepts regular files, links to them and
    // FIFOs; refuses a directory (EISDIR) and anything else (kNotAFile: a
    // device is never opened, so that reading it cannot fill a disk or
    // wait forever). A FIFO is opened without waiting for a writer: with
    // none, it reads as empty. Returns 0 or an errno value.
    static int open(const std::string& path, Input& input);

    int fd() const { return fd_.get(); }
    bool is_fifo() const { return fifo_; }
    // Bytes in a regular file when it was opened; 0 for a FIFO.
    std::uint64_t size() const { return fifo_ ? 0 : static_cast<std::uint64_t>(opened_.size); }
    // True if the file is no longer as it was when opened (always false for
    // a FIFO, whose content cannot be looked at twice).
    bool changed() const;
    // Back to the first byte of a regular file; returns 0 or an errno value.
    int rewind() const;

private:
    Fd fd_;
    bool fifo_ = false;
    Identity opened_;
};

}  // namespace fs
