// fernlock: keeps files confidential and tamper-evident with Fernet tokens,
// through a four-choice menu on standard input and output.

#include "farewell.hpp"

#include "common/console.hpp"
#include "common/fs.hpp"
#include "fernet/fernet.hpp"
#include "fernet/secure_buffer.hpp"
#include "filecipher/filecipher.hpp"
#include "keys/keys.hpp"

#include <optional>
#include <string>


namespace {

// Reads the key text for one operation, fresh every time so an edited key
// file is used as it now stands. Prints why and returns nullopt when there
// is none. More than kKeyTextMax bytes cannot be a key, so no more is read
// from, say, a large file picked by mistake.
std::optional<fernet::SecureBuffer> read_key_text(const std::string& file_name) {
    int err = 0;
    switch (fs::presence(file_name, err)) {
        case fs::Presence::absent:
            console::say("Key Filename " + file_name + " is not valid, or not found.");
            return std::nullopt;
        case fs::Presence::unknown:
            console::say("Cannot read key file '" + file_name + "': " + fs::describe(err));
            return std::nullopt;
        case fs::Presence::present: break;
    }
    fs::Fd fd;
    if ((err = fs::open_for_reading(file_name, fd))) {
        console::say("Cannot read key file '" + file_name + "': " + fs::describe(err));
        return std::nullopt;
    }
    fernet::SecureBuffer key(fernet::kKeyTextMax + 1);
    const long long n = fs::read_full(fd.get(), key.data(), key.size());
    if (n < 0) {
        console::say("Cannot read key file '" + file_name + "': " + fs::describe(static_cast<int>(-n)));
        return std::nullopt;
    }
    key.shrink(static_cast<std::size_t>(n));
    return key;
}

}  // namespace

int main() {
    fs::remove_temporaries_on_signal();
    int quit = 0;
    while (quit == 0) {
        console::say("1) Generate a new key");
        console::say("2) Encrypt a file");
        console::say("3) Decrypt a file");
        console::say("4) QUIT");
        console::say("Enter a number to select an option:");
        const auto choice = console::read_line();
        if (!choice) break;
        if (*choice == "1") {
            if (const auto filename = generate_key()) console::say("Generated new key and saved it to " + *filename);
        } else if (*choice == "2" || *choice == "3") {
            const bool encrypting = *choice == "2";
            const auto file_name = console::ask_path(encrypting ? "Enter file path to key to use for encryption: "
                                                           : "Enter file path to KEY to use for DECRYPTION: ");
            if (!file_name) break;
            if (const auto key = read_key_text(*file_name)) {
                if (encrypting) encrypt_file(key->bytes());
                else decrypt_file(key->bytes());
            }
        } else if (*choice == "4") {
            console::say("thank you and goodbye - " FERNLOCK_FAREWELL_URL);
            quit = 1;
        }
        if (console::input_ended()) break;
    }
    return 0;
}
