// Preloaded into the program (LD_PRELOAD): a volume without hard links, as
// FAT is, where link() fails with EPERM. Two things that may come with it:
//   FERNLOCK_APPEARS_AT=NAME  a file named NAME (its last part) appears just
//                             before the first rename onto that name, as
//                             if another program made it in that instant;
//   FERNLOCK_RENAME_FLAGS_REFUSED=1  renameat2() with flags fails with
//                             EINVAL, as on a file system whose rename
//                             takes none.
// Linux only; the tests that use it say so.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

// Makes the file that appears meanwhile, once, if `to` is its name.
void appear_at(const char* to) {
    static std::atomic<bool> done{false};
    const char* name = std::getenv("FERNLOCK_APPEARS_AT");
    if (!name || !to) return;
    const char* slash = std::strrchr(to, '/');
    if (std::strcmp(slash ? slash + 1 : to, name) != 0 || done.exchange(true)) return;
    const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    static const char kContent[] = "appeared meanwhile";
    (void)!::write(fd, kContent, sizeof kContent - 1);
    ::close(fd);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int link(const char*, const char*) {
    errno = EPERM;
    return -1;
}

extern "C" int linkat(int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
}

extern "C" int rename(const char* from, const char* to) {
    appear_at(to);
    static const auto call = real<int (*)(const char*, const char*)>("rename");
    return call(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    appear_at(to);
    static const auto call = real<int (*)(int, const char*, int, const char*)>("renameat");
    return call(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (flags != 0 && std::getenv("FERNLOCK_RENAME_FLAGS_REFUSED")) {
        errno = EINVAL;
        return -1;
    }
    appear_at(to);
    static const auto call = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return call(from_dir, from, to_dir, to, flags);
}
