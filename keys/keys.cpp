#include "keys/keys.hpp"

#include "common/files/input.hpp"
#include "common/files/io.hpp"
#include "common/files/output.hpp"
#include "common/process/signals.hpp"
#include "common/terminal/console.hpp"
#include "fernet/fernet.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace keys {
namespace {

constexpr int kMaxKeysPerDay = 10000;
const char kAdvice[] = "Rename and BACK UP THIS KEY - as you will need it to ENCRYPT/DECRYPT";

std::optional<std::string> local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) == nullptr) return std::nullopt;
    char date[32];
    if (std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) return std::nullopt;
    return std::string(date);
}

// At a terminal: where the key went, since it was made wherever the
// program happened to be started, and what losing it means.
void say_where(const std::string& name) {
    // (Built by appending: GCC 12 at -O3 sees an overlap that cannot happen
    // in the insert or replace that operator+ and assignment would make.)
    std::string folder;
    if (char* cwd = ::getcwd(nullptr, 0)) {
        folder.push_back('\'');
        folder.append(cwd).push_back('\'');
        std::free(cwd);
    } else {
        folder.append("the current folder");
    }
    terminal::note("'" + name + "' is in " + folder + "; files encrypted with it cannot be opened without it");
}

}  // namespace

std::optional<std::string> generate_key() {
    const auto date = local_date();
    if (!date) {
        terminal::say("Cannot save a new key: the local date is not available");
        return std::nullopt;
    }
    const std::string first_name = "key." + *date;
    try {
        const fernet::Key key = fernet::Key::generate();
        const fernet::SecureBuffer text = key.text();
        std::string name;
        const files::Naming saved = files::write_new_file(
            text.bytes(),
            [&](int n) -> std::optional<std::string> {
                if (n > kMaxKeysPerDay) return std::nullopt;
                return n == 1 ? first_name : first_name + "." + std::to_string(n);
            },
            name);
        if (saved.error == 0) {
            terminal::say("Key saved to file: " + name);
            terminal::say(kAdvice);
            say_where(name);
            return name;
        }
        if (saved.named) {
            // The key is there and must be kept: files may be encrypted
            // under it before the disk has the name for sure.
            terminal::say("New key saved as '" + name + "', but the directory could not be flushed: " +
                         files::describe(saved.error));
            terminal::say(kAdvice);
            say_where(name);
        } else if (name.empty()) {
            terminal::say("Cannot save a new key: " + files::describe(saved.error));
        } else {
            terminal::say("Cannot save the new key to '" + name + "': " + files::describe(saved.error));
        }
    } catch (const fernet::CryptoError& e) {
        terminal::say("Cannot make a new key: " + std::string(e.what()));
    }
    return std::nullopt;
}

// Reads the key text for one operation, fresh every time so an edited key
// file is used as it now stands. Prints why and returns nullopt when there
// is none. More than kKeyTextMax bytes cannot be a key, so no more is read
// from, say, a large file picked by mistake or a FIFO that never ends.
std::optional<fernet::SecureBuffer> read_key_text(const std::string& file_name) {
    const auto cannot_read = [&](int err) {
        terminal::say("Cannot read key file '" + file_name + "': " + files::describe(err));
        return std::nullopt;
    };
    int err = 0;
    switch (files::presence(file_name, err)) {
        case files::Presence::absent:
            terminal::say("Key Filename " + file_name + " is not valid, or not found.");
            return std::nullopt;
        case files::Presence::unknown: return cannot_read(err);
        case files::Presence::present: break;
    }
    // A key from a FIFO may keep the program waiting; at a terminal Ctrl-C
    // gives up on it.
    const process::CancelScope cancellable;
    // As during any operation: nothing typed meanwhile is echoed.
    const terminal::QuietInput quiet;
    const auto cancelled = [&] {
        terminal::say("Reading key file '" + file_name + "' cancelled; nothing was written");
        return std::nullopt;
    };
    files::Input input;
    err = files::Input::open(file_name, input, [&](bool waiting) { terminal::show_waiting(file_name, waiting); });
    if (process::cancel_requested()) return cancelled();
    if (err) return cannot_read(err);
    fernet::SecureBuffer key;
    err = read_key_bytes(input, key);
    if (process::cancel_requested()) return cancelled();
    if (err) return cannot_read(err);
    return key;
}

int read_key_bytes(const files::Input& input, fernet::SecureBuffer& text) {
    fernet::SecureBuffer bytes(fernet::kKeyTextMax + 1);
    const long long n = input.read(bytes.data(), bytes.size());
    if (n < 0) return static_cast<int>(-n);
    bytes.shrink(static_cast<std::size_t>(n));
    text = std::move(bytes);
    return 0;
}

}  // namespace keys
