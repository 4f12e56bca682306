#include "common/fs.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs {
namespace {

// The one temporary file that may be pending; a signal handler can only
// read what is already in memory, so the path is kept ready as a C string.
std::atomic<const char*> g_pending_temp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void remove_temp_and_die(int sig) {
    if (const char* path = g_pending_temp.exchange(nullptr)) ::unlink(path);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes a rename or a new name in `dir` durable. Best effort: some file
// systems cannot sync a directory, and the data itself is already synced.
void sync_directory(const std::string& dir) {
    const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Presence presence(const std::string& path, int& errno_out) {
    errno_out = 0;
    if (path.empty() || has_nul(path)) return Presence::absent;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::present;
    errno_out = errno;
    return errno_out == ENOENT || errno_out == ENOTDIR ? Presence::absent : Presence::unknown;
}

int open_for_reading(const std::string& path, Fd& fd) {
    if (has_nul(path)) return ENOENT;
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno;
    Fd opened(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    fd = std::move(opened);
    return 0;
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
    // Apple's fsync stops at the drive's cache; F_FULLFSYNC goes through it,
    // where the file system supports it.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return ::fsync(fd) == 0 ? 0 : errno;
}

std::string describe(int error) { return std::strerror(error); }

std::unique_ptr<OutputFile> OutputFile::create(const std::string& target, int& error) {
    error = 0;
    if (target.empty() || has_nul(target)) {
        error = ENOENT;
        return nullptr;
    }
    std::string temp = directory_of(target) + ".fernlock-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // mkstemp creates exclusively with mode 0600.
    const int raw = ::mkstemp(name.data());
    if (raw < 0) {
        error = errno;
        return nullptr;
    }
    Fd fd(raw);
    ::fcntl(raw, F_SETFD, FD_CLOEXEC);
    temp.assign(name.data());
    return std::unique_ptr<OutputFile>(new OutputFile(target, std::move(temp), std::move(fd)));
}

OutputFile::OutputFile(std::string target, std::string temp, Fd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {
    g_pending_temp.store(temp_.c_str());
}

OutputFile::~OutputFile() {
    fd_.reset();
    // Unlinked before the signal handler lets go of the name, so that a
    // signal in between cannot leave the temporary file behind.
    if (!committed_) ::unlink(temp_.c_str());
    g_pending_temp.store(nullptr);
}

int OutputFile::commit() {
    if (const int err = full_sync(fd_.get())) return err;
    if (::close(fd_.release()) != 0) return errno;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return errno;
    committed_ = true;
    g_pending_temp.store(nullptr);
    sync_directory(directory_of(target_));
    return 0;
}

int write_new_file(const std::string& path, std::span<const std::uint8_t> data) {
    if (path.empty() || has_nul(path)) return ENOENT;
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) return errno;
    g_pending_temp.store(path.c_str());
    Fd fd(raw);
    int err = write_all(fd.get(), data.data(), data.size());
    if (!err) err = full_sync(fd.get());
    if (!err && ::close(fd.release()) != 0) err = errno;
    g_pending_temp.store(nullptr);
    if (err) {
        ::unlink(path.c_str());
        return err;
    }
    sync_directory(directory_of(path));
    return 0;
}

void remove_temporaries_on_signal() {
    // Past a file-size limit a write then fails with EFBIG, which is reported
    // and cleaned up like any other write error, instead of ending the program.
    ::signal(SIGXFSZ, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temp_and_die;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace fs
