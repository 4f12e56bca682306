#include "common/files/io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <utf8proc.h>

namespace files {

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

std::string folded_name(const std::string& path) {
    if (has_nul(path)) return path;
    utf8proc_uint8_t* folded = nullptr;
    const utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.c_str()), 0, &folded,
                     static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                                    UTF8PROC_CASEFOLD));
    if (n < 0) return path;
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(folded, &std::free);
    return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
}

namespace {

#ifdef __APPLE__
const char* const kOriginAttributes[] = {"com.apple.quarantine"};
// Apple's calls take a resource-fork position and options (sys/xattr.h).
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size, 0, 0);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0, 0);
}
constexpr int kNoAttribute = ENOATTR;
#else
const char* const kOriginAttributes[] = {"user.xdg.origin.url", "user.xdg.referrer.url"};
ssize_t get_attribute(int fd, const char* name, void* value, std::size_t size) {
    return ::fgetxattr(fd, name, value, size);
}
int set_attribute(int fd, const char* name, const void* value, std::size_t size) {
    return ::fsetxattr(fd, name, value, size, 0);
}
constexpr int kNoAttribute = ENODATA;
#endif

// No such attribute, or none kept here: Linux keeps no user.* attributes on
// a FIFO (EPERM), many file systems keep none at all (ENOTSUP).
bool nothing_kept(int error) {
    return error == kNoAttribute || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

namespace testing {

// One attribute from `from` to `to`: 0 when done, or when there is none to
// carry over (absent from `from`, or none kept there); else an errno value,
// with `reading` saying from which side it came. What is carried is the
// value as one read got it whole, never more than that read wrote. A
// `required` one that `to` refuses (EPERM from a MAC policy or an
// immutable file, ENOTSUP from a volume) is a failure; any other then only
// goes without.
int copy_attribute(int from, int to, const char* name, bool required, bool& reading) {
    // Larger than any origin: Linux allows 64 KiB for one attribute.
    constexpr std::size_t kMaxValue = std::size_t{1} << 16;
    // Another process may rewrite the attribute between the size asked and
    // the read. A few tries, then it is not carried: a value that keeps
    // changing is no one state of it.
    constexpr int kAttempts = 4;
    reading = true;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const ssize_t size = get_attribute(from, name, nullptr, 0);
        if (size < 0) return nothing_kept(errno) ? 0 : errno;
        if (static_cast<std::size_t>(size) > kMaxValue) return E2BIG;
        const std::size_t room = static_cast<std::size_t>(size);
        std::vector<char> value(room + 1);
        const ssize_t got = get_attribute(from, name, value.data(), room);
        if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (got < 0) return nothing_kept(errno) ? 0 : errno;
        // A read into no room at all (the attribute was empty when its
        // size was asked) is a size question again to Linux, which then
        // answers with the length the attribute has now, however long:
        // nothing of that length was written here.
        if (static_cast<std::size_t>(got) > room) continue;
        reading = false;
        if (set_attribute(to, name, value.data(), static_cast<std::size_t>(got)) != 0 &&
            (required || !nothing_kept(errno)))
            return errno;
        return 0;
    }
    return ERANGE;
}

}  // namespace testing

int copy_origin(int from, int to, bool& reading, const char*& attribute) {
    for (const char* name : kOriginAttributes) {
        // The quarantine must not be lost: a failure to carry it over fails
        // the operation. A URL that says where a file came from is only
        // information, carried over where it can be.
        const bool required = std::string_view(name) == "com.apple.quarantine";
        const int err = testing::copy_attribute(from, to, name, required, reading);
        if (err && required) {
            attribute = name;
            return err;
        }
    }
    reading = false;
    return 0;
}

std::string changed_while_read(const std::string& name) {
    return "File '" + name + "' changed while it was being read; try again once nothing is writing to it";
}

std::string describe(int error) {
    if (error == kNotAFile) return "not a regular file or a pipe";
    return std::strerror(error);
}

}  // namespace files
