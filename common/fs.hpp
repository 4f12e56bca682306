#pragma once
// Small POSIX file helpers: owned descriptors, whole reads and writes, and
// the durable output files that keep a failed run from leaving anything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace fs {

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class Presence { present, absent, unknown };
// Whether the file system has an entry of this name, links followed. A path
// with a NUL byte names nothing: the C calls would see a shorter path.
// `unknown` (with errno_out set) when the question cannot be answered, for
// instance for lack of search permission on a directory on the way.
Presence presence(const std::string& path, int& errno_out);

// Opens an existing file for reading; a directory is refused with EISDIR.
// Returns 0 or an errno value.
int open_for_reading(const std::string& path, Fd& fd);

// Reads until `size` bytes or end of file; returns the count, or -errno.
long long read_full(int fd, std::uint8_t* buffer, std::size_t size);
// Writes everything; returns 0 or an errno value.
int write_all(int fd, const void* data, std::size_t size);

// Flushes a file to stable storage; on Apple, past the drive's cache too.
int full_sync(int fd);

// Describes an errno value for a message.
std::string describe(int error);

// A new file that replaces `target` only when commit() succeeds. It is
// written under a temporary name beside the target, created exclusively and
// owner-only (0600), synced, and renamed over the target, which replaces a
// link standing there rather than writing through it. Until then the target
// is untouched; if the object goes away uncommitted, or the program is
// ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT, the temporary file is removed.
class OutputFile {
public:
    // Returns the file, or nullptr with error set to an errno value.
    static std::unique_ptr<OutputFile> create(const std::string& target, int& error);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    int write(const void* data, std::size_t size) { return write_all(fd_.get(), data, size); }
    // Syncs, renames over the target and syncs the directory. Returns 0 or
    // an errno value; on failure the target is as it was.
    int commit();

private:
    OutputFile(std::string target, std::string temp, Fd fd);
    std::string target_;
    std::string temp_;
    Fd fd_;
    bool committed_ = false;
};

// Creates `path` exclusively, owner-only, with `data` as its whole content,
// synced to stable storage. Returns 0, EEXIST when the name is taken (by
// anything, a dangling link included), or another errno value; on failure
// nothing is left under `path`.
int write_new_file(const std::string& path, std::span<const std::uint8_t> data);

// Removes a pending temporary file when the program is ended by a signal,
// and turns writes past a file-size limit into errors rather than SIGXFSZ.
void remove_temporaries_on_signal();

}  // namespace fs
