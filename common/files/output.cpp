#include "common/files/output.hpp"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>  // renameat2() (glibc), renamex_np() (macOS)
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <cstdint>
#include <cstdlib>
#include <sys/acl.h>
#endif

namespace files {
namespace {

constexpr char kTempPrefix[] = ".fernlock-";
constexpr std::size_t kTempPrefixLen = sizeof kTempPrefix - 1;
constexpr std::size_t kTempRandomLen = 6;  // mkstemp's XXXXXX
// A temporary file this much older than now is no longer being created:
// its writer locks it within microseconds of making it. The margin covers
// file systems that keep coarse times.
constexpr std::time_t kStaleAfterSeconds = 5;
std::optional<uid_t> g_sweep_owner;  // testing::set_sweep_owner()

std::string temporary_template(const std::string& dir) {
    return dir + kTempPrefix + std::string(kTempRandomLen, 'X');
}

bool is_temporary_name(const char* name) {
    const std::string_view n(name);
    if (n.size() != kTempPrefixLen + kTempRandomLen || n.substr(0, kTempPrefixLen) != kTempPrefix) return false;
    for (const char c : n.substr(kTempPrefixLen))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Owner-only whatever the umask, which may have taken bits from the 0600
// a new file is made with (umask 0377 gives 0400, 0777 an unusable 0000).
void make_owner_only(int fd) { (void)::fchmod(fd, 0600); }

#ifdef __APPLE__
// On macOS a new file takes its folder's inheritable ACL entries at
// creation (kauth_acl_inherit(), called from vn_attribute_prepare() in
// bsd/vfs/vfs_subr.c), and an allow entry there grants access before
// the mode bits are looked at: from the first instant another user could
// open the file and keep the descriptor, whatever is done to the ACL after.
// So a new file is created with open_extended() (Libc's openx_np()) and a
// filesec holding mode 0600 and an empty ACL flagged ACL_FLAG_NO_INHERIT,
// which kauth_acl_inherit() reads as "inherit nothing" (bsd/kern/
// kern_authorization.c; the flag is KAUTH_ACL_NO_INHERIT in sys/kauth.h).
// The filesec is made before a CreationWindow opens: no allocation there.
class PrivateCreation {
public:
    PrivateCreation() : acl_(acl_init(0)), sec_(filesec_init()) {
        acl_flagset_t flags = nullptr;
        mode_t mode = 0600;
        ready_ = acl_ && sec_ && acl_get_flagset_np(acl_, &flags) == 0 &&
                 acl_add_flag_np(flags, ACL_FLAG_NO_INHERIT) == 0 && acl_set_flagset_np(acl_, flags) == 0 &&
                 filesec_set_property(sec_, FILESEC_MODE, &mode) == 0 &&
                 filesec_set_property(sec_, FILESEC_ACL, &acl_) == 0;
    }
    ~PrivateCreation() {
        if (sec_) filesec_free(sec_);
        if (acl_) acl_free(acl_);
    }
    PrivateCreation(const PrivateCreation&) = delete;
    PrivateCreation& operator=(const PrivateCreation&) = delete;

    // A new file only (O_EXCL), or -1 with errno set.
    int open(const char* path, int flags) const {
        if (!ready_) {
            errno = ENOMEM;
            return -1;
        }
        const int fd = ::openx_np(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, sec_);
        // A volume without extended security (FAT, exFAT) refuses one with
        // EINVAL (vnode_authattr_new_internal() in bsd/vfs/vfs_subr.c): it
        // has none to inherit either. An SMB share is authorization-opaque
        // (SMBClient's smbfs_vfsops.c calls vfs_setauthopaque()): there
        // kauth_acl_inherit() is skipped and the empty ACL dropped, and
        // the server's own inheritance applies, which no call here can
        // change.
        if (fd < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL))
            return ::open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd;
    }

    // The random part of a temporary name: the X's at the end of `name`
    // become letters and digits. Before a CreationWindow opens, since
    // arc4random takes a lock.
    static void pick_name(std::string& name) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (std::size_t i = name.size() - kTempRandomLen; i < name.size(); ++i)
            name[i] = kLetters[arc4random_uniform(static_cast<std::uint32_t>(sizeof kLetters - 1))];
    }
    // The file of the name picked, as mkstemp() makes it; EEXIST if taken.
    int open_temporary(const std::string& name) const { return open(name.c_str(), O_RDWR); }

private:
    acl_t acl_;
    filesec_t sec_;
    bool ready_ = false;
};
#else
// Linux masks a folder's default ACL entries with the mode given at
// creation, 0600 here: nothing to do beyond it.
class PrivateCreation {
public:
    int open(const char* path, int flags) const { return ::open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }
    // mkstemp() picks the name itself, from its X's, which a failed call may
    // have replaced.
    static void pick_name(std::string& name) { name.replace(name.size() - kTempRandomLen, kTempRandomLen, kTempRandomLen, 'X'); }
    int open_temporary(std::string& name) const { return ::mkstemp(name.data()); }
};
#endif

// Makes a new or changed name in `dir` durable. A file system that cannot
// sync a directory is no failure; a real error (EIO) is, and so is a
// directory that cannot be opened to sync it (write and search permission
// without read): either way the name may not be on the disk yet.
int sync_directory(const std::string& dir) {
    const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    const int err = full_sync(fd.get());
    return flush_unsupported(err) ? 0 : err;
}

bool no_hard_links(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

// Renames `from` to `to` only if `to` is free, in one step of the kernel's:
// 0, EEXIST when something is there, or another errno value.
int rename_no_replace(const char* from, const char* to) {
#ifdef __APPLE__
    return ::renamex_np(from, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
}

// The volume (or the kernel) cannot rename without replacing. On macOS,
// renamex_np(2): ENOTSUP where the volume does not support RENAME_EXCL. On
// Linux, rename(2): EINVAL from a file system whose rename takes no flags
// (fs/namei.c hands them to it; FUSE without rename2, NFS and CIFS say
// EINVAL), and ENOSYS from a kernel before 3.15 or a seccomp filter that
// does not know renameat2.
bool no_replace_refused(int err) {
#ifdef __APPLE__
    return err == ENOTSUP || err == EOPNOTSUPP;
#else
    return err == EINVAL || err == ENOSYS;
#endif
}

// For file systems without hard links: created in place under the first
// free name, and removed again if it cannot be written whole.
Naming write_new_file_in_place(std::span<const std::uint8_t> data, const NextName& next_name, std::string& name) {
    // The name outlives its registration, which a signal handler may read
    // until the very end.
    std::string candidate;
    Fd fd;
    process::RemoveOnAbnormalEnd registration;
    for (int attempt = 1; !fd; ++attempt) {
        const auto next = next_name(attempt);
        if (!next) return {EEXIST, false};
        candidate = *next;
        name = candidate;
        const PrivateCreation creation;
        const process::CreationWindow window;
        // O_EXCL: never another file's content replaced, a link never followed.
        const int raw = creation.open(candidate.c_str(), O_WRONLY);
        if (raw < 0 && errno != EEXIST) return {errno, false};
        if (raw < 0) continue;
        process::CreationWindow::created();
        fd.reset(raw);
        if (!registration.arm(candidate.c_str())) {
            ::unlink(candidate.c_str());
            return {EMFILE, false};
        }
    }
    make_owner_only(fd.get());
    int err = write_all(fd.get(), data.data(), data.size());
    if (!err) err = full_sync(fd.get());
    if (!err && ::close(fd.release()) != 0) err = errno;
    if (err) {
        ::unlink(candidate.c_str());
        return {err, false};
    }
    registration.release();
    return {sync_directory(directory_of(candidate)), true};
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int check_output_name(const std::string& target) {
    // The file system's own verdict on the names: its limits (NAME_MAX,
    // PATH_MAX) are per directory and, on some, in characters, not bytes.
    struct stat st {};
    for (const std::string& name : {target, temporary_template(directory_of(target))})
        if (!has_nul(name) && ::lstat(name.c_str(), &st) != 0 && errno == ENAMETOOLONG) return ENAMETOOLONG;
    return 0;
}

std::unique_ptr<OutputFile> OutputFile::create(const std::string& target, int& error) {
    error = 0;
    if (target.empty() || has_nul(target)) {
        error = ENOENT;
        return nullptr;
    }
    const std::string dir = directory_of(target);
    remove_stale_temporaries(dir);
    std::unique_ptr<OutputFile> file;
    try {
        file.reset(new OutputFile(target, temporary_template(dir)));
    } catch (const std::exception&) {
        error = ENOMEM;
        return nullptr;
    }
    {
        // Created, locked and registered for removal as one step: a signal
        // in between would leave the file behind, and a run cleaning up in
        // this directory could take an unlocked file for a stale one.
        const PrivateCreation creation;
        std::optional<process::CreationWindow> window;
        int raw = -1;
        for (int attempt = 0;; ++attempt) {
            // The name is picked outside the window, which must hold no lock.
            PrivateCreation::pick_name(file->temp_);
            window.emplace();
            if ((raw = creation.open_temporary(file->temp_)) >= 0) break;
            const int err = errno;
            window.reset();
            if (err != EEXIST || attempt >= 100) {
                error = err;
                return nullptr;
            }
        }
        process::CreationWindow::created();
        file->fd_.reset(raw);
        // Where the file system has no locks, neither can a cleaning run
        // lock this file, so it leaves it alone.
        (void)::flock(raw, LOCK_EX | LOCK_NB);
        file->temp_gone_ = false;
        if (!file->registration_.arm(file->temp_.c_str())) {
            error = EMFILE;
            return nullptr;  // the destructor removes it
        }
    }
    (void)::fcntl(file->fd(), F_SETFD, FD_CLOEXEC);
    make_owner_only(file->fd());
    return file;
}

OutputFile::OutputFile(std::string target, std::string temp) : target_(std::move(target)), temp_(std::move(temp)) {}

OutputFile::~OutputFile() {
    // Unlinked before the registration goes, so that a signal in between
    // cannot leave the file behind; and before the descriptor closes, so
    // that the lock keeps other runs away until then.
    if (!temp_gone_) ::unlink(temp_.c_str());
}

Naming OutputFile::named(const std::string& as) {
    temp_gone_ = true;
    registration_.release();
    // The lock goes only now: until the file had its name, a run cleaning
    // up stale files could have taken it for one. (Its data was flushed
    // already, so closing it can lose nothing.)
    fd_.reset();
    return {sync_directory(directory_of(as)), true};
}

int OutputFile::sync() {
    if (synced_) return 0;  // by an earlier attempt at a name
    const int err = full_sync(fd_.get());
    synced_ = err == 0;
    return err;
}

Naming OutputFile::commit() {
    if (const int err = sync()) return {err, false};
    // The flush can take long, and a person may give up meanwhile: the
    // last moment at which nothing has changed yet.
    if (process::cancel_requested()) return {ECANCELED, false};
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return {errno, false};
    return named(target_);
}

Naming OutputFile::commit_as_new(const std::string& as) {
    if (as.empty() || has_nul(as)) return {ENOENT, false};
    if (const int err = sync()) return {err, false};
    if (process::cancel_requested()) return {ECANCELED, false};
    // link() gives the whole, synced file the new name, or fails with
    // EEXIST: nothing is ever replaced, and a crash cannot leave the name
    // on an empty or partial file.
    if (::link(temp_.c_str(), as.c_str()) != 0) return {errno, false};
    ::unlink(temp_.c_str());
    return named(as);
}

Naming OutputFile::commit_if_free() {
    const Naming linked = commit_as_new(target_);
    if (linked.named || !no_hard_links(linked.error)) return linked;
    // No hard links here (FAT, exFAT, some network shares): the rename that
    // fails rather than replace. commit_as_new() has synced the file and
    // looked for Ctrl-C already.
    const int err = rename_no_replace(temp_.c_str(), target_.c_str());
    if (err == 0) return named(target_);
    if (!no_replace_refused(err)) return {err, false};
    // Nor that: a last look, then the rename. A file made in between is
    // replaced; nothing closer can be done on such a volume.
    if (name_taken(target_)) return {EEXIST, false};
    return commit();
}

Naming write_new_file(std::span<const std::uint8_t> data, const NextName& next_name, std::string& name) {
    name.clear();
    const auto first = next_name(1);
    if (!first) return {EEXIST, false};
    int err = 0;
    auto file = OutputFile::create(*first, err);
    if (!file) return {err, false};
    if ((err = file->write(data.data(), data.size()))) return {err, false};
    Naming result;
    for (int attempt = 1;; ++attempt) {
        const auto candidate = next_name(attempt);
        if (!candidate) return {EEXIST, false};
        name = *candidate;
        result = file->commit_as_new(name);
        if (result.error != EEXIST || result.named) break;
    }
    if (result.named || !no_hard_links(result.error)) return result;
    file.reset();
    return write_new_file_in_place(data, next_name, name);
}

void remove_stale_temporaries(const std::string& dir) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    // Every look and the removal go through the directory as opened, so a
    // directory renamed meanwhile cannot send them to different places.
    const int at = dirfd(d);  // unqualified: a macro on macOS
    const uid_t me = g_sweep_owner ? *g_sweep_owner : ::geteuid();
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (!is_temporary_name(e->d_name)) continue;
        const Fd fd(::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {}, now_st {};
        // Ours from birth are owner-only (mkstemp gives 0600 less the
        // umask): a file with group or other bits is somebody's own.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0 ||
            st.st_mtime > now - kStaleAfterSeconds)
            continue;
        // A run still writing the file holds its lock; the lock of a run
        // that was killed went with it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Everything above was judged on the file as opened: the name may
        // have been given to another file since (a rename over it), and
        // only the very file judged may go.
        if (::fstatat(at, e->d_name, &now_st, AT_SYMLINK_NOFOLLOW) == 0 && now_st.st_dev == st.st_dev &&
            now_st.st_ino == st.st_ino)
            ::unlinkat(at, e->d_name, 0);
    }
    ::closedir(d);
}

namespace testing {
void set_sweep_owner(std::optional<uid_t> uid) { g_sweep_owner = uid; }
}  // namespace testing

}  // namespace files
