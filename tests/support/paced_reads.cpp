// Preloaded into the program (LD_PRELOAD): a slow disk, for as long as a
// test wants one. While the file named by FERNLOCK_PACE exists, every read()
// of a regular file waits 20 ms first, so that the work goes on, drawing as
// it goes, for as long as the test keeps that file, however fast the
// machine is; once it is removed, reads are as fast as ever. Linux only;
// the tests that use it say so.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);

bool paced(int fd) {
    static const char* const gate = std::getenv("FERNLOCK_PACE");
    if (!gate) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::access(gate, F_OK) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
    const int saved_errno = errno;
    if (paced(fd)) {
        // A signal may cut the wait short; the read then goes ahead, as a
        // read of a regular file is not interrupted.
        const struct timespec pause {0, 20 * 1000 * 1000};
        (void)::nanosleep(&pause, nullptr);
    }
    errno = saved_errno;
    return real(fd, buffer, size);
}
