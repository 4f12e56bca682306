#include "filecipher/filecipher.hpp"

#include "common/files/input.hpp"
#include "common/files/output.hpp"
#include "common/terminal/console.hpp"
#include "fernet/fernet.hpp"
#include "filecipher/job.hpp"

#include <new>
#include <optional>
#include <string>

namespace filecipher {

Outcome Job::open_output() {
    int err = 0;
    out = fs::OutputFile::create(out_name, err);
    return out ? std::nullopt : Outcome(cannot_write(err));
}

std::unique_ptr<fs::OutputFile> Job::open_scratch(Outcome& failure) const {
    int err = 0;
    auto scratch = fs::OutputFile::create(out_name, err);
    if (!scratch) failure = cannot_write(err);
    return scratch;
}

std::string Job::cannot_read(int error) const { return "Cannot read '" + in_name + "': " + fs::describe(error); }
std::string Job::cannot_write(int error) const { return "Cannot write '" + out_name + "': " + fs::describe(error); }
std::string Job::changed() const { return "File '" + in_name + "' changed while it was being read"; }

}  // namespace filecipher

namespace {

using filecipher::Outcome;

const char kBadKey[] =
    "The key is not valid: a key file holds 44 base64url characters that decode to 32 bytes, "
    "as option 1 writes it";

// Runs one file through `stream` into out_name, committing only on success.
// Returns nullopt, or the failure line.
Outcome transform(const fernet::Key& key, const fs::Input& input, const std::string& in_name,
                  const std::string& out_name, Outcome (*stream)(filecipher::Job&)) {
    filecipher::Job job{key, input, in_name, out_name, nullptr};
    try {
        if (auto failure = stream(job)) return failure;
    } catch (const std::bad_alloc&) {
        return Outcome(std::in_place, "Cannot process '" + in_name + "': out of memory");
    } catch (const std::exception& e) {
        return "Cannot process '" + in_name + "': " + e.what();
    }
    if (const int err = job.out->commit()) return job.cannot_write(err);
    return std::nullopt;
}

// Asks for the input path. Returns the path and the open file, or nullopt
// after printing why not (or on end of input).
template <typename Missing>
std::optional<std::pair<std::string, fs::Input>> ask_input(const char* prompt, Missing missing_line) {
    auto path = console::ask_path(prompt);
    if (!path) return std::nullopt;
    const auto cannot_read = [&](int err) {
        console::say("Cannot read '" + *path + "': " + fs::describe(err));
        return std::nullopt;
    };
    int err = 0;
    switch (fs::presence(*path, err)) {
        case fs::Presence::absent: console::say(missing_line(*path)); return std::nullopt;
        case fs::Presence::unknown: return cannot_read(err);
        case fs::Presence::present: break;
    }
    fs::Input input;
    if ((err = fs::Input::open(*path, input))) return cannot_read(err);
    return std::make_pair(std::move(*path), std::move(input));
}

void run(const fernet::Key& key, const std::string& in_name, const fs::Input& input, const char* suffix,
         const char* done, Outcome (*stream)(filecipher::Job&)) {
    const std::string out_name = in_name + suffix;
    const Outcome failure = transform(key, input, in_name, out_name, stream);
    console::say(failure ? *failure : "File '" + in_name + "' successfully " + done + " as '" + out_name + "'");
}

}  // namespace

void encrypt_file(std::span<const std::uint8_t> key_text) {
    // The key is checked before anything is asked.
    const auto key = fernet::Key::parse(key_text);
    if (!key) {
        console::say(kBadKey);
        return;
    }
    auto input = ask_input("Enter filename to be ENCRYPTED: ", [](const std::string&) { return std::string("File not found"); });
    if (input) run(*key, input->first, input->second, ".encrypted", "encrypted", filecipher::encrypt_stream);
}

void decrypt_file(std::span<const std::uint8_t> key_text) {
    auto input = ask_input("Enter filename to be DECRYPTED: ",
                           [](const std::string& path) { return "File '" + path + "' does not exist"; });
    if (!input) return;
    // Decryption checks the key only once the file is known to be readable.
    const auto key = fernet::Key::parse(key_text);
    if (!key) {
        console::say(kBadKey);
        return;
    }
    run(*key, input->first, input->second, ".clear", "decrypted", filecipher::decrypt_stream);
}
