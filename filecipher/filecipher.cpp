#include "filecipher/filecipher.hpp"

#include "common/console.hpp"
#include "common/fs.hpp"
#include "fernet/fernet.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

// Large enough that system calls cost little; a multiple of 3 and of 16,
// so every chunk but the last is whole base64 groups and whole AES blocks.
constexpr std::size_t kChunk = std::size_t{3} << 20;
constexpr std::size_t kTextChunk = kChunk / 3 * 4;

const char kBadKey[] =
    "The key is not valid: a key file holds 44 base64url characters that decode to 32 bytes, "
    "as option 1 writes it";

using Outcome = std::optional<std::string>;  // nullopt, or the line that says what went wrong

std::string cannot_read(const std::string& path, int error) {
    return "Cannot read '" + path + "': " + fs::describe(error);
}
std::string cannot_write(const std::string& path, int error) {
    return "Cannot write '" + path + "': " + fs::describe(error);
}

Outcome encrypt_stream(const fernet::Key& key, int in, const std::string& in_name, fs::OutputFile& out,
                       const std::string& out_name) {
    const fernet::Iv iv = fernet::random_iv();
    fernet::CbcEncryptor cipher(key, iv);
    fernet::TokenTextWriter writer(key, fernet::now_seconds(), iv);
    std::vector<std::uint8_t> plain(kChunk), ciphertext(kChunk + fernet::kBlockSize);
    std::vector<char> text(fernet::TokenTextWriter::max_update_text(ciphertext.size()) +
                           fernet::TokenTextWriter::kMaxFinishText);
    for (;;) {
        const long long got = fs::read_full(in, plain.data(), plain.size());
        if (got < 0) return cannot_read(in_name, static_cast<int>(-got));
        const auto n = static_cast<std::size_t>(got);
        const bool last = n < plain.size();
        std::size_t c = cipher.update(plain.data(), n, ciphertext.data());
        if (last) c += cipher.finish(ciphertext.data() + c);
        std::size_t t = writer.update(ciphertext.data(), c, text.data());
        if (last) t += writer.finish(text.data() + t);
        if (const int err = out.write(text.data(), t)) return cannot_write(out_name, err);
        if (last) return std::nullopt;
    }
}

Outcome decrypt_stream(const fernet::Key& key, int in, const std::string& in_name, fs::OutputFile& out,
                       const std::string& out_name) {
    const std::string not_a_token = "File '" + in_name + "' is not an encrypted file (it holds no Fernet token)";
    const std::string not_authentic = "File '" + in_name + "' could not be decrypted: wrong key, or the file was altered";
    fernet::TokenTextReader reader(key);
    std::optional<fernet::CbcDecryptor> cipher;
    std::vector<char> text(kTextChunk);
    std::vector<std::uint8_t> work(fernet::TokenTextReader::work_size(kTextChunk));
    std::vector<std::uint8_t> plain(work.size());
    for (;;) {
        const long long got = fs::read_full(in, reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        if (got < 0) return cannot_read(in_name, static_cast<int>(-got));
        const auto n = static_cast<std::size_t>(got);
        std::span<const std::uint8_t> blocks;
        if (!reader.update(text.data(), n, work.data(), blocks)) return not_a_token;
        if (!blocks.empty()) {
            // Plaintext goes only to the temporary file, which is renamed into
            // place after the HMAC over the whole token has been verified.
            if (!cipher) cipher.emplace(key, *reader.iv());
            const std::size_t p = cipher->update(blocks.data(), blocks.size(), plain.data());
            if (const int err = out.write(plain.data(), p)) return cannot_write(out_name, err);
        }
        if (n < text.size()) break;
    }
    std::array<std::uint8_t, fernet::kBlockSize> last_block{};
    switch (reader.finish(last_block)) {
        case fernet::Verdict::ok: break;
        case fernet::Verdict::not_a_token: return not_a_token;
        case fernet::Verdict::not_authentic: return not_authentic;
    }
    if (!cipher) cipher.emplace(key, *reader.iv());
    const auto p = cipher->finish(last_block, plain.data());
    if (!p) return not_authentic;
    if (const int err = out.write(plain.data(), *p)) return cannot_write(out_name, err);
    return std::nullopt;
}

using Stream = Outcome (*)(const fernet::Key&, int, const std::string&, fs::OutputFile&, const std::string&);

// Runs one file through `stream` into out_name, committing only on success.
// Returns the success line to print, or the failure line.
std::pair<bool, std::string> transform(const fernet::Key& key, const fs::Fd& in, const std::string& in_name,
                                       const std::string& out_name, Stream stream) {
    int err = 0;
    auto out = fs::OutputFile::create(out_name, err);
    if (!out) return {false, cannot_write(out_name, err)};
    try {
        if (auto failure = stream(key, in.get(), in_name, *out, out_name)) return {false, *failure};
    } catch (const fernet::CryptoError& e) {
        return {false, "Cannot process '" + in_name + "': " + e.what()};
    }
    if ((err = out->commit())) return {false, cannot_write(out_name, err)};
    return {true, ""};
}

// Asks for the input path. Returns the path and its open descriptor, or
// nullopt after printing why not (or on end of input).
template <typename Missing>
std::optional<std::pair<std::string, fs::Fd>> ask_input(const char* prompt, Missing missing_line) {
    auto path = console::ask(prompt);
    if (!path) return std::nullopt;
    int err = 0;
    switch (fs::presence(*path, err)) {
        case fs::Presence::absent: console::say(missing_line(*path)); return std::nullopt;
        case fs::Presence::unknown: console::say(cannot_read(*path, err)); return std::nullopt;
        case fs::Presence::present: break;
    }
    fs::Fd fd;
    if ((err = fs::open_for_reading(*path, fd))) {
        console::say(cannot_read(*path, err));
        return std::nullopt;
    }
    return std::make_pair(std::move(*path), std::move(fd));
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
    if (!input) return;
    const std::string out_name = input->first + ".encrypted";
    const auto [ok, failure] = transform(*key, input->second, input->first, out_name, encrypt_stream);
    console::say(ok ? "File '" + input->first + "' successfully encrypted as '" + out_name + "'" : failure);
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
    const std::string out_name = input->first + ".clear";
    const auto [ok, failure] = transform(*key, input->second, input->first, out_name, decrypt_stream);
    console::say(ok ? "File '" + input->first + "' successfully decrypted as '" + out_name + "'" : failure);
}
