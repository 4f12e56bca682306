#include "common/process/signals.hpp"
#include "common/files/input.hpp"
#include "common/files/io.hpp"
#include "common/files/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class TempDir : public ::testing::Test {
public:
    void SetUp() override {
        char name[] = "/tmp/fernlock-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.c_str());
        while (auto* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& p, const std::string& content) { write_file(p, content); }
    static void write_file(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static unsigned mode(const std::string& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string dir_;
};

using OutputFileTest = TempDir;

TEST_F(OutputFileTest, CommitReplacesTargetWithOwnerOnlyFile) {
    write(path("out"), "old");
    ::chmod(path("out").c_str(), 0644);
    int err = -1;
    auto out = files::OutputFile::create(path("out"), err);
    ASSERT_TRUE(out) << err;
    EXPECT_EQ(out->write("new", 3), 0);
    EXPECT_EQ(read(path("out")), "old");  // nothing visible before the commit
    EXPECT_EQ(out->commit().error, 0);
    out.reset();
    EXPECT_EQ(read(path("out")), "new");
    EXPECT_EQ(mode(path("out")), 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(OutputFileTest, AbandonedFileLeavesNothingAndTargetUnchanged) {
    write(path("existing"), "keep me");
    for (const char* name : {"fresh", "existing"}) {
        int err = -1;
        auto out = files::OutputFile::create(path(name), err);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->write("partial", 7), 0);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"existing"});
    EXPECT_EQ(read(path("existing")), "keep me");
}

TEST_F(OutputFileTest, LinkAtTargetIsReplacedNotFollowed) {
    write(path("precious"), "precious data");
    ASSERT_EQ(::symlink("precious", path("out").c_str()), 0);
    int err = -1;
    auto out = files::OutputFile::create(path("out"), err);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->write("x", 1), 0);
    EXPECT_EQ(out->commit().error, 0);
    EXPECT_EQ(read(path("precious")), "precious data");
    EXPECT_EQ(read(path("out")), "x");
    struct stat st {};
    ::lstat(path("out").c_str(), &st);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(OutputFileTest, MissingDirectoryIsReported) {
    int err = 0;
    EXPECT_FALSE(files::OutputFile::create(path("no/such/dir/out"), err));
    EXPECT_EQ(err, ENOENT);
}

using NewFileTest = TempDir;

TEST_F(NewFileTest, CreatesOwnerOnlyAndNeverReplaces) {
    const std::string data = "secret";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    // Exactly 0600 whatever the umask: neither wider, nor narrower and unusable.
    for (const mode_t mask : {mode_t{0000}, mode_t{0377}, mode_t{0777}}) {
        const mode_t old = ::umask(mask);
        const std::string name = path("k" + std::to_string(mask));
        const int err = files::write_new_file(name, bytes).error;
        ::umask(old);
        EXPECT_EQ(err, 0) << mask;
        EXPECT_EQ(read(name), "secret") << mask;
        EXPECT_EQ(mode(name), 0600u) << mask;
        ::unlink(name.c_str());
    }
    EXPECT_EQ(files::write_new_file(path("k"), bytes).error, 0);
    EXPECT_EQ(files::write_new_file(path("k"), bytes).error, EEXIST);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(files::write_new_file(path("dangling"), bytes).error, EEXIST);
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "k"}));
}

// Stands in for a run that was killed: a temporary file nobody locks,
// last modified `age` seconds ago.
void make_temporary(const std::string& p, int age) {
    TempDir::write_file(p, "left over");
    const struct timeval then[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ::utimes(p.c_str(), then);
}

using StaleTest = TempDir;

TEST_F(StaleTest, OnlyUnlockedOldTemporariesAreRemoved) {
    make_temporary(path(".fernlock-Stale1"), 60);
    make_temporary(path(".fernlock-Young1"), 0);      // may still be in the making
    make_temporary(path(".fernlock-Lockd1"), 60);     // a live run is writing it
    make_temporary(path(".fernlock-toolong"), 60);    // not a name this program makes
    make_temporary(path(".fernlock-ab12c"), 60);      // a random part one short, or one long
    make_temporary(path(".fernlock-ab12cde"), 60);
    make_temporary(path("fernlock-Other1"), 60);
    make_temporary(path(".fernlock-abc123"), 3600);   // the user's own: readable by others, as ours never are
    ::chmod(path(".fernlock-abc123").c_str(), 0644);
    ASSERT_EQ(::mkdir(path(".fernlock-Adir01").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("elsewhere", path(".fernlock-Link01").c_str()), 0);
    const std::vector<std::string> kept = {".fernlock-Adir01", ".fernlock-Link01", ".fernlock-Lockd1",
                                           ".fernlock-Young1", ".fernlock-ab12c",  ".fernlock-ab12cde",
                                           ".fernlock-abc123", ".fernlock-toolong", "fernlock-Other1"};
    // Owner-only as ours are, so that only its age (or its name) keeps it.
    for (const char* ours : {".fernlock-Stale1", ".fernlock-Young1", ".fernlock-Lockd1", ".fernlock-ab12c",
                             ".fernlock-ab12cde", ".fernlock-toolong"})
        ::chmod(path(ours).c_str(), 0600);
    const files::Fd holder(::open(path(".fernlock-Lockd1").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    files::remove_stale_temporaries(dir_ + "/");
    EXPECT_EQ(entries(), kept);
}

// A file that would be stale but for its owner. Root gives it away; any
// other user, who cannot, has the sweep take another user for itself.
TEST_F(StaleTest, AnotherUsersFileIsKept) {
    make_temporary(path(".fernlock-Their1"), 60);
    ::chmod(path(".fernlock-Their1").c_str(), 0600);
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown(path(".fernlock-Their1").c_str(), 65534, 65534), 0);
    else files::testing::set_sweep_owner(::geteuid() + 1);
    files::remove_stale_temporaries(dir_ + "/");
    EXPECT_EQ(entries(), std::vector<std::string>{".fernlock-Their1"});
    // Once it is ours, it goes: the owner was all that kept it.
    if (root) ASSERT_EQ(::chown(path(".fernlock-Their1").c_str(), 0, 0), 0);
    else files::testing::set_sweep_owner(std::nullopt);
    files::remove_stale_temporaries(dir_ + "/");
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(StaleTest, MakingAnOutputCleansItsDirectory) {
    make_temporary(path(".fernlock-Stale1"), 60);
    ::chmod(path(".fernlock-Stale1").c_str(), 0600);
    int err = -1;
    auto out = files::OutputFile::create(path("out"), err);
    ASSERT_TRUE(out);
    // The new temporary file is locked, so a concurrent run leaves it alone.
    files::remove_stale_temporaries(dir_ + "/");
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_NE(entries()[0], ".fernlock-Stale1");
    EXPECT_EQ(out->commit().error, 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

// An abnormal end, in a child process: the registered temporary file goes.
using AbnormalEndDeathTest = TempDir;

TEST_F(AbnormalEndDeathTest, SignalsAndTerminateRemoveTemporaryFiles) {
    const auto dies_leaving_nothing = [&](auto end, auto how) {
        EXPECT_EXIT(
            {
                process::install_abnormal_end_cleanup();
                int err = 0;
                auto out = files::OutputFile::create(path("out"), err);
                auto scratch = files::OutputFile::create(path("out"), err);
                if (!out || !scratch || entries().size() != 2) std::_Exit(3);
                end();
                std::_Exit(4);
            },
            how, "");
        EXPECT_EQ(entries(), std::vector<std::string>{});
    };
    dies_leaving_nothing([] { ::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM));
    dies_leaving_nothing([] { ::raise(SIGUSR1); }, ::testing::KilledBySignal(SIGUSR1));
    dies_leaving_nothing([] { std::terminate(); }, ::testing::KilledBySignal(SIGABRT));
}

// A signal sent to the process lands on a thread that does not block it: a
// worker, while the main thread is between creating a temporary file and
// registering it. The handler must wait for the registration, or the file
// stays behind.
TEST_F(AbnormalEndDeathTest, ASignalOnAnotherThreadWaitsForAFileBeingCreated) {
    EXPECT_EXIT(
        {
            process::install_abnormal_end_cleanup();
            std::thread worker([] {
                process::set_worker_signal_mask();
                for (;;) ::pause();
            });
            worker.detach();
            process::testing::set_creation_hook([] {
                ::kill(::getpid(), SIGTERM);  // blocked here, so the worker takes it
                ::usleep(200000);             // while this thread is still in the window
            });
            int err = 0;
            auto out = files::OutputFile::create(path("out"), err);
            ::usleep(2000000);  // the signal ends the process meanwhile
            std::_Exit(out ? 4 : 3);
        },
        [](int status) { return WIFSIGNALED(status); }, "");
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

sigset_t current_mask() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

// On macOS a blocked fault is not the end of the process: the faulting
// instruction runs again, for ever. So no mask that the program installs
// holds one; and a worker takes every signal, so that one sent to it alone
// is handled instead of being lost when it ends.
TEST(SignalMasks, NeverHoldAFaultAndWorkersTakeEverySignal) {
    const auto holds_no_fault = [](const char* where) {
        const sigset_t mask = current_mask();
        for (const int sig : kFaultSignals) EXPECT_FALSE(sigismember(&mask, sig)) << where << " holds signal " << sig;
    };
    {
        const process::SignalBlock block;
        const sigset_t mask = current_mask();
        EXPECT_TRUE(sigismember(&mask, SIGTERM));
        holds_no_fault("a SignalBlock");
    }
    {
        const process::CreationWindow window;
        holds_no_fault("a CreationWindow");
    }
    std::thread([&] {
        const process::SignalBlock creators_block;  // what a new thread may start with
        std::thread([&] {
            process::set_worker_signal_mask();
            holds_no_fault("a worker");
            const sigset_t mask = current_mask();
            for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGALRM})
                EXPECT_FALSE(sigismember(&mask, sig)) << "a worker holds signal " << sig;
        }).join();
    }).join();
}

// A real fault inside the window, on the window's own thread, ends the
// program at once: its handler does not wait for a window that cannot
// close. The file it leaves unregistered is removed by a later run's sweep.
TEST_F(AbnormalEndDeathTest, AFaultInsideACreationWindowEndsTheProgram) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            process::install_abnormal_end_cleanup();
            process::testing::set_creation_hook([] {
                volatile std::uintptr_t address = 16;  // in the unmapped first page, and not null to UBSan
                *reinterpret_cast<volatile int*>(address) = 1;
            });
            int err = 0;
            auto out = files::OutputFile::create(path("out"), err);
            std::_Exit(out ? 4 : 3);
        },
        // A sanitizer reports the fault, then aborts.
        [](int status) { return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGABRT); },
        "");
    // The handler's wait for other threads' windows is bounded at 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    for (const auto& name : entries()) make_temporary(path(name), 60);
    files::remove_stale_temporaries(dir_ + "/");
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Ctrl-C as cancellation: the first SIGINT in an operation only asks it to
// stop; a second within a second ends the process, as does one outside.
// The presses are apart as a person's are, on either side of that second.
// One that gave up a prompt does not count against the next prompt's, however
// soon it comes.
TEST_F(AbnormalEndDeathTest, InterruptCancelsOnceThenEnds) {
    using namespace std::chrono_literals;
    const auto interrupted = [&](std::optional<std::chrono::milliseconds> second, bool in_scope, bool ends,
                                 bool next_scope = false) {
        EXPECT_EXIT(
            {
                process::install_abnormal_end_cleanup();
                process::set_interrupt_cancels(true);
                int err = 0;
                auto out = files::OutputFile::create(path("out"), err);
                std::optional<process::CancelScope> scope;
                if (in_scope) scope.emplace();
                ::raise(SIGINT);
                if (!process::cancel_requested() || !out) std::_Exit(3);
                char byte;
                if (::read(process::cancel_fd(), &byte, 1) != 1) std::_Exit(5);
                if (second) {
                    std::this_thread::sleep_for(*second);
                    if (next_scope) {
                        scope.reset();
                        scope.emplace();
                        if (process::cancel_requested()) std::_Exit(6);
                    }
                    ::raise(SIGINT);
                    if (next_scope && !process::cancel_requested()) std::_Exit(7);
                }
                std::_Exit(4);
            },
            [ends](int status) {
                return ends ? WIFSIGNALED(status) && WTERMSIG(status) == SIGINT
                            : WIFEXITED(status) && WEXITSTATUS(status) == 4;
            },
            "");
    };
    interrupted(std::nullopt, true, false);
    EXPECT_EQ(entries().size(), 1u);  // cancelling removes nothing by itself; the operation does
    ::unlink(path(entries().front()).c_str());
    interrupted(1200ms, true, false);  // a second press after the second has passed cancels again
    ASSERT_EQ(entries().size(), 1u);
    ::unlink(path(entries().front()).c_str());
    interrupted(200ms, true, true);
    EXPECT_EQ(entries(), std::vector<std::string>{});
    interrupted(0ms, true, false, true);  // the next prompt's press, at once
    ASSERT_EQ(entries().size(), 1u);
    ::unlink(path(entries().front()).c_str());
    interrupted(std::nullopt, false, true);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// What wakes the wait for a descriptor: its data, or Ctrl-C through the
// cancel pipe, whichever of the two has the higher number, and at numbers
// past FD_SETSIZE (a parent that raised its limit). In a child process, with
// a bound of its own: a wait that misses its descriptor never ends.
TEST_F(AbnormalEndDeathTest, WaitReadableSeesEitherDescriptorAtAnyNumber) {
    struct rlimit allowed {};
    ::getrlimit(RLIMIT_NOFILE, &allowed);
    if (allowed.rlim_max <= static_cast<rlim_t>(FD_SETSIZE)) GTEST_SKIP() << "no descriptor past FD_SETSIZE allowed here";
    EXPECT_EXIT(
        {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(10));
                std::fputs("hung: wait_readable() missed a descriptor it was given\n", stderr);
                std::_Exit(9);
            }).detach();
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const int high = static_cast<int>(limit.rlim_cur) - 1;
            process::install_abnormal_end_cleanup();
            process::set_interrupt_cancels(true);
            int with_data[2];
            int empty[2];
            if (::pipe(with_data) != 0 || ::pipe(empty) != 0) std::_Exit(3);
            if (::write(with_data[1], "x", 1) != 1) std::_Exit(3);
            // Data on a descriptor above the cancel pipe, and past FD_SETSIZE.
            if (::dup2(with_data[0], high) != high || process::wait_readable(high) != 0) std::_Exit(4);
            // Ctrl-C, waiting on a descriptor below the cancel pipe, and on one above it.
            const process::CancelScope scope;
            ::raise(SIGINT);
            if (::dup2(empty[0], 0) != 0 || process::wait_readable(0) != ECANCELED) std::_Exit(5);
            if (::dup2(empty[0], high) != high || process::wait_readable(high) != ECANCELED) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Input, RefusesWhatIsNotAFile) {
    files::Input input;
    EXPECT_EQ(files::Input::open("/dev/null", input), files::kNotAFile);
    EXPECT_EQ(files::Input::open("/", input), EISDIR);
}

using OpenFileTest = TempDir;

// A key file looked for among many is opened without waiting for anything:
// only a regular file (or a link to one) is opened, and a FIFO is refused
// as it stands, with no writer, where a wait for one would never end.
TEST_F(OpenFileTest, OnlyARegularFileAndNothingWaitedFor) {
    write(path("file"), "text");
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        int expected;
    } cases[] = {{"file", 0}, {"link", 0}, {"fifo", files::kNotAFile}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        std::promise<int> opened;
        auto result = opened.get_future();
        std::thread opener([&] {
            files::Input input;
            opened.set_value(files::Input::open_file(path(c.name), input));
        });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": open_file() waited (for a FIFO's writer)";
            (void)::close(::open(path(c.name).c_str(), O_WRONLY | O_NONBLOCK));  // lets it go
        } else {
            EXPECT_EQ(result.get(), c.expected) << c.name;
        }
        opener.join();
    }
    files::Input input;
    ASSERT_EQ(files::Input::open_file(path("link"), input), 0);
    std::uint8_t got[8] = {};
    EXPECT_EQ(input.read(got, sizeof got), 4);
}

TEST(Presence, FollowsLinksAndRefusesNul) {
    int err = 0;
    EXPECT_EQ(files::presence("/", err), files::Presence::present);
    EXPECT_EQ(files::presence("", err), files::Presence::absent);
    EXPECT_EQ(files::presence("/nonexistent-fernlock", err), files::Presence::absent);
    EXPECT_EQ(files::presence(std::string("/\0x", 3), err), files::Presence::absent);
}

}  // namespace

#ifdef __linux__
#include <sys/xattr.h>

// An attribute that the output refuses (Linux keeps no user.* attributes on
// a FIFO: EPERM, as a MAC policy or an immutable file answers on macOS): a
// required one (the quarantine) fails the operation, any other goes without.
TEST(OriginAttributes, ARequiredOneThatTheOutputRefusesIsAFailure) {
    char dir_template[] = "/tmp/fernlock-origin-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, from_path = dir + "/from", fifo = dir + "/fifo";
    const int from = ::open(from_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    if (::fsetxattr(from, "user.origin", "x", 1, 0) != 0) {
        ::close(from);
        ::unlink(from_path.c_str());
        ::rmdir(dir.c_str());
        GTEST_SKIP() << "this file system keeps no user attributes";
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int to = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(to, 0);
    const struct {
        bool required;
        int error;
    } rows[] = {{true, EPERM}, {false, 0}};
    for (const auto& row : rows) {
        bool reading = true;
        EXPECT_EQ(files::testing::copy_attribute(from, to, "user.origin", row.required, reading), row.error)
            << (row.required ? "required" : "not required");
        EXPECT_FALSE(reading) << "the refusal came from the output";
        // Absent from the input: nothing to carry, required or not.
        EXPECT_EQ(files::testing::copy_attribute(from, to, "user.absent", row.required, reading), 0);
    }
    ::close(to);
    ::close(from);
    ::unlink(fifo.c_str());
    ::unlink(from_path.c_str());
    ::rmdir(dir.c_str());
}
#endif
