#include "common/files/input.hpp"

#include "common/files/io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs {
namespace {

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

int kind_error(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return 0;
    return kNotAFile;
}

}  // namespace

int Input::open(const std::string& path, Input& input) {
    if (path.empty() || has_nul(path)) return ENOENT;
    // Judged before opening: opening a device can have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (const int err = kind_error(st)) return err;
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno;
    Fd fd(raw);
    // The name may have been given to something else in between.
    if (::fstat(raw, &st) != 0) return errno;
    if (const int err = kind_error(st)) return err;
    // Non-blocking only to open a FIFO without a writer; reads may wait for
    // a writer that is there.
    const int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    input.fd_ = std::move(fd);
    input.fifo_ = S_ISFIFO(st.st_mode);
    input.opened_ = identity_of(st);
    return 0;
}

bool Input::changed() const {
    if (fifo_) return false;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return true;
    return !(identity_of(st) == opened_);
}

int Input::rewind() const { return ::lseek(fd_.get(), 0, SEEK_SET) == 0 ? 0 : errno; }

}  // namespace fs
