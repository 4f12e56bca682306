#include "common/files/output.hpp"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string_view>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <sys/acl.h>
#endif

namespace fs {
namespace {

constexpr char kTempPrefix[] = ".fernlock-";
constexpr std::size_t kTempPrefixLen = sizeof kTempPrefix - 1;
constexpr std::size_t kTempRandomLen = 6;  // mkstemp's XXXXXX
// A temporary file this much older than now is no longer being created:
// its writer locks it within microseconds of making it. The margin covers
// file systems that keep coarse times.
constexpr std::time_t kStaleAfterSeconds = 5;

bool is_temporary_name(const char* name) {
    const std::string_view n(name);
    if (n.size() != kTempPrefixLen + kTempRandomLen || n.substr(0, kTempPrefixLen) != kTempPrefix) return false;
    for (const char c : n.substr(kTempPrefixLen))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Owner-only whatever the umask, which may have taken bits from mkstemp's
// 0600 (umask 0377 gives 0400, 0777 an unusable 0000).
void make_owner_only(int fd) {
    (void)::fchmod(fd, 0600);
#ifdef __APPLE__
    // A directory's inheritable ACL entries can grant others access to a
    // new file whatever its mode; an empty extended ACL removes them.
    if (acl_t empty = acl_init(0)) {
        (void)acl_set_fd_np(fd, empty, ACL_TYPE_EXTENDED);
        acl_free(empty);
    }
#endif
}

// Makes a new or changed name in `dir` durable. A file system that cannot
// sync a directory is no failure, nor is one whose directory cannot be
// opened for it; a real error (EIO) is.
int sync_directory(const std::string& dir) {
    const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    const int err = full_sync(fd.get());
    if (err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY || err == EBADF) return 0;
    return err;
}

bool no_hard_links(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

// For file systems without hard links: created in place under the first
// free name, and removed again if it cannot be written whole.
int write_new_file_in_place(std::span<const std::uint8_t> data, const NextName& next_name, std::string& name) {
    Fd fd;
    std::unique_ptr<RemoveOnAbnormalEnd> registration;
    for (int attempt = 1; !fd; ++attempt) {
        const auto candidate = next_name(attempt);
        if (!candidate) return EEXIST;
        name = *candidate;
        const SignalBlock block;
        const int raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return errno;
        if (raw < 0) continue;
        fd.reset(raw);
        registration = std::make_unique<RemoveOnAbnormalEnd>(name.c_str());
    }
    make_owner_only(fd.get());
    int err = write_all(fd.get(), data.data(), data.size());
    if (!err) err = full_sync(fd.get());
    if (!err && ::close(fd.release()) != 0) err = errno;
    if (!err) err = sync_directory(directory_of(name));
    if (err) ::unlink(name.c_str());
    return err;
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::unique_ptr<OutputFile> OutputFile::create(const std::string& target, int& error) {
    error = 0;
    if (target.empty() || has_nul(target)) {
        error = ENOENT;
        return nullptr;
    }
    const std::string dir = directory_of(target);
    remove_stale_temporaries(dir);
    std::string temp = dir + kTempPrefix + std::string(kTempRandomLen, 'X');
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // Created, locked and registered for removal as one step: a signal in
    // between would leave the file behind, and a run cleaning up in this
    // directory could take an unlocked file for a stale one.
    const SignalBlock block;
    const int raw = ::mkstemp(name.data());
    if (raw < 0) {
        error = errno;
        return nullptr;
    }
    Fd fd(raw);
    (void)::fcntl(raw, F_SETFD, FD_CLOEXEC);
    // Where the file system has no locks, neither can a cleaning run lock
    // this file, so it leaves it alone.
    (void)::flock(raw, LOCK_EX | LOCK_NB);
    make_owner_only(raw);
    temp.assign(name.data());
    try {
        return std::unique_ptr<OutputFile>(new OutputFile(target, std::move(temp), std::move(fd)));
    } catch (const std::exception&) {
        ::unlink(name.data());
        error = ENOMEM;
        return nullptr;
    }
}

OutputFile::OutputFile(std::string target, std::string temp, Fd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), registration_(temp_.c_str()) {}

OutputFile::~OutputFile() {
    fd_.reset();
    // Unlinked before the registration goes, so that a signal in between
    // cannot leave the file behind.
    if (!temp_gone_) ::unlink(temp_.c_str());
}

int OutputFile::sync_and_close() {
    if (!fd_) return 0;  // done by an earlier attempt
    if (const int err = full_sync(fd_.get())) return err;
    return ::close(fd_.release()) == 0 ? 0 : errno;
}

int OutputFile::named(const std::string& as) {
    temp_gone_ = true;
    registration_.release();
    if (const int err = sync_directory(directory_of(as))) {
        ::unlink(as.c_str());
        return err;
    }
    return 0;
}

int OutputFile::commit() {
    if (const int err = sync_and_close()) return err;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    return named(target_);
}

int OutputFile::commit_as_new(const std::string& as) {
    if (const int err = sync_and_close()) return err;
    // link() gives the whole, synced file the new name, or fails with
    // EEXIST: nothing is ever replaced, and a crash cannot leave the name
    // on an empty or partial file.
    if (as.empty() || has_nul(as)) return ENOENT;
    if (::link(temp_.c_str(), as.c_str()) != 0) return errno;
    ::unlink(temp_.c_str());
    return named(as);
}

int write_new_file(std::span<const std::uint8_t> data, const NextName& next_name, std::string& name) {
    const auto first = next_name(1);
    if (!first) return EEXIST;
    name = *first;
    int err = 0;
    auto file = OutputFile::create(name, err);
    if (!file) return err;
    if ((err = file->write(data.data(), data.size()))) return err;
    for (int attempt = 1;; ++attempt) {
        const auto candidate = next_name(attempt);
        if (!candidate) return EEXIST;
        name = *candidate;
        err = file->commit_as_new(name);
        if (err != EEXIST) break;
    }
    if (!no_hard_links(err)) return err;
    file.reset();
    return write_new_file_in_place(data, next_name, name);
}

void remove_stale_temporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (!is_temporary_name(e->d_name)) continue;
        const std::string path = dir + e->d_name;
        const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {}, now_st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_mtime > now - kStaleAfterSeconds)
            continue;
        // A run still writing the file holds its lock; the lock of a run
        // that was killed went with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (::lstat(path.c_str(), &now_st) == 0 && now_st.st_dev == st.st_dev && now_st.st_ino == st.st_ino)
            ::unlink(path.c_str());
    }
    ::closedir(d);
}

}  // namespace fs
