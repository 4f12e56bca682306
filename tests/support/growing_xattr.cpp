// Preloaded into the program (LD_PRELOAD): extended attributes that another
// process rewrites while they are read. The first FERNLOCK_EMPTY_SIZES
// (default 1) questions for an attribute's size (fgetxattr with no buffer)
// are answered 0, as for an attribute that was empty then and has grown
// since; every other call is the real one. On a FUSE volume or under a
// loop rewriting the attribute this happens by chance; here, every time.
// Linux only; the tests that use it say so.

#include <dlfcn.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstdlib>

extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
    static std::atomic<long> empty_answers_left{[] {
        const char* given = std::getenv("FERNLOCK_EMPTY_SIZES");
        return given ? std::atol(given) : 1L;
    }()};
    if (value == nullptr && size == 0 && empty_answers_left.fetch_sub(1) > 0) return 0;
    using Fgetxattr = ssize_t (*)(int, const char*, void*, size_t);
    static const auto real = reinterpret_cast<Fgetxattr>(::dlsym(RTLD_NEXT, "fgetxattr"));
    return real(fd, name, value, size);
}
