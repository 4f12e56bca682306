// Preloaded into the program (LD_PRELOAD) to make it see eight cores
// online, as every Mac our users have does, so that the tests on a smaller
// machine walk the road where reading, the MAC and the encoding each get a
// thread of their own. Linux only; the tests that use it say so.

#include <dlfcn.h>
#include <unistd.h>

extern "C" long sysconf(int name) {
    if (name == _SC_NPROCESSORS_ONLN) return 8;
    using Sysconf = long (*)(int);
    static const auto real = reinterpret_cast<Sysconf>(::dlsym(RTLD_NEXT, "sysconf"));
    return real(name);
}
