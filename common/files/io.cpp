#include "common/files/io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool name_taken(const std::string& path) {
    struct stat st {};
    return !path.empty() && !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

Presence presence(const std::string& path, int& errno_out) {
    errno_out = 0;
    if (path.empty() || has_nul(path)) return Presence::absent;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::present;
    errno_out = errno;
    return errno_out == ENOENT || errno_out == ENOTDIR ? Presence::absent : Presence::unknown;
}

long long read_full(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -static_cast<long long>(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size != 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int full_sync(int fd) {
#ifdef F_FULLFSYNC
    // Apple's fsync stops at the drive's cache; F_FULLFSYNC goes through it.
    // Only a file system that cannot do it falls back to fsync: after a real
    // error (EIO) the data may be lost, and fsync could wrongly report success.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (!flush_unsupported(errno)) return errno;
#endif
    return ::fsync(fd) == 0 ? 0 : errno;
}

bool flush_unsupported(int error) {
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOTTY || error == EBADF;
}

std::string changed_while_read(const std::string& name) {
    return "File '" + name + "' changed while it was being read; try again once nothing is writing to it";
}

std::string describe(int error) {
    if (error == kNotAFile) return "not a regular file or a pipe";
    return std::strerror(error);
}

}  // namespace fs
