// fernlock: keeps files confidential and tamper-evident with Fernet tokens,
// through a four-choice menu on standard input and output.

#include "farewell.hpp"

#include "common/process/signals.hpp"
#include "common/process/standard_descriptors.hpp"
#include "common/terminal/console.hpp"
#include "fernet/fernet.hpp"
#include "filecipher/filecipher.hpp"
#include "keys/keys.hpp"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <sys/types.h>
#include <sys/proc.h>
#include <sys/ptrace.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstddef>
#endif

#include <optional>
#include <string>

// A build with AddressSanitizer is made to find faults, under a debugger if
// need be, and its reports are symbolized by a tool that looks into the
// live process: on macOS it lets debuggers attach.
#if defined(__SANITIZE_ADDRESS__)
#define FERNLOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERNLOCK_ASAN 1
#endif
#endif

namespace {

#if defined(__APPLE__) && !defined(FERNLOCK_ASAN)
bool being_traced() {
    int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, ::getpid()};
    struct kinfo_proc info {};
    std::size_t size = sizeof info;
    return ::sysctl(query, 4, &info, &size, nullptr, 0) == 0 && (info.kp_proc.p_flag & P_TRACED) != 0;
}
#endif

// Key text and key bytes are in this process's memory while it works: a
// core dump (Ctrl-\ at a terminal sends SIGQUIT) would write them into a
// file next to the user's.
void no_core_dumps() {
    const struct rlimit none = {0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    // Also keeps other processes of this user from reading our memory.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__APPLE__) && !defined(FERNLOCK_ASAN)
    // The nearest macOS has: from now on no debugger may attach. A process
    // that is already traced would be ended on the spot by this, so a run
    // started under a debugger on purpose is left as it is (its debugger
    // can read everything anyway).
    if (!being_traced()) (void)::ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
#endif
}

// One pass of the menu after the choice. Returns false once input has ended.
bool handle(const std::string& choice) {
    if (choice == "1") {
        if (const auto filename = keys::generate_key()) terminal::say("Generated new key and saved it to " + *filename);
    } else if (choice == "2" || choice == "3") {
        const bool encrypting = choice == "2";
        const auto file_name = terminal::ask_path(encrypting ? "Enter file path to key to use for encryption: "
                                                            : "Enter file path to KEY to use for DECRYPTION: ");
        if (!file_name) return !terminal::input_ended();  // Ctrl-C at a terminal gives up the prompt
        if (const auto key = keys::read_key_text(*file_name)) {
            if (encrypting) filecipher::encrypt_file(key->bytes(), *file_name);
            else filecipher::decrypt_file(key->bytes(), *file_name);
        }
    } else if (!choice.empty()) {
        // The menu comes back either way; at a terminal, also why (a blank
        // after the number is easily typed and not seen).
        terminal::note("Type just the number of a choice, 1 to 4, then Enter");
    }
    return !terminal::input_ended();
}

void farewell() { terminal::say_plain("thank you and goodbye - " FERNLOCK_FAREWELL_URL); }

}  // namespace

int main() {
    // Nothing can be said where standard error may be closed: the status
    // alone tells the parent.
    if (!process::open_standard_descriptors()) return 1;
    // Before anything can make OpenSSL initialise itself with its
    // configuration: fernlock works the same whatever OPENSSL_CONF says.
    try {
        fernet::initialize();
    } catch (const fernet::CryptoError&) {
        // The codec says so at its first use, with the menu to go on.
    }
    process::install_abnormal_end_cleanup();
    terminal::begin();
    // A person at a terminal stops a long operation with Ctrl-C and goes on
    // with the menu; a script's SIGINT still ends the run.
    process::set_interrupt_cancels(terminal::at_terminal());
    no_core_dumps();
    int quit = 0;
    static constexpr const char* kMenu[] = {"1) Generate a new key", "2) Encrypt a file", "3) Decrypt a file",
                                            "4) QUIT", "Enter a number to select an option:"};
    std::string menu;
    for (const char* line : kMenu) menu.append(line).push_back('\n');
    while (quit == 0) {
        // Sent to the background (Ctrl-Z, bg), the program prints nothing
        // into the shell: the menu waits for fg.
        terminal::wait_for_foreground();
        for (const char* line : kMenu) terminal::say(line);
        // Back from a stop, the menu asks again: the shell's lines are
        // below it by then.
        const auto choice = terminal::read_line(menu);
        bool more = choice.has_value();
        if (more && *choice == "4") {
            farewell();
            quit = 1;
            continue;
        }
        try {
            if (more) more = handle(*choice);
        } catch (...) {
            // Only running out of memory gets here; every file involved has
            // already been cleaned up on the way.
            terminal::say_plain("Cannot finish that: the system is out of memory");
            more = !terminal::input_ended();
        }
        // The end of input counts as choosing 4.
        if (!more) {
            farewell();
            quit = 1;
        }
    }
    return 0;
}
