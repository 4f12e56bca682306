#include "filecipher/filecipher.hpp"

#include "common/console.hpp"
#include "common/fs.hpp"
#include "fernet/fernet.hpp"
#include "filecipher/pipeline.hpp"
#include "filecipher/progress.hpp"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Large enough that system calls cost little (writes of token text are
// 1 MiB), small enough that the buffers stay near 5 MiB: every fresh page
// costs a fault, and on virtual machines a dear one, so a smaller ring was
// measured faster for files of every size. A multiple of 3 and of 16, so
// every chunk but the last is whole base64 groups and whole AES blocks.
constexpr std::size_t kChunk = std::size_t{3} << 18;  // 768 KiB: 1 MiB of token text
constexpr std::size_t kTextChunk = kChunk / 3 * 4;
constexpr std::size_t kSlots = 3;

const char kBadKey[] =
    "The key is not valid: a key file holds 44 base64url characters that decode to 32 bytes, "
    "as option 1 writes it";

using Outcome = std::optional<std::string>;  // nullopt, or the line that says what went wrong
using Bytes = std::unique_ptr<std::uint8_t[]>;
using Chars = std::unique_ptr<char[]>;

// Left uninitialised: only the pages a small file touches are ever faulted in.
Bytes bytes(std::size_t n) { return Bytes(new std::uint8_t[n]); }

std::string cannot_read(const std::string& path, int error) {
    return "Cannot read '" + path + "': " + fs::describe(error);
}
std::string cannot_write(const std::string& path, int error) {
    return "Cannot write '" + path + "': " + fs::describe(error);
}

// Size of a regular file, for the progress line; 0 for anything else.
std::uint64_t input_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The calling thread reads and encrypts; the worker computes the HMAC,
// encodes and writes. AES-CBC encryption cannot be split up, so it sets the
// pace, and the calling thread does as little else as it can.
Outcome encrypt_stream(const fernet::Key& key, int in, const std::string& in_name, fs::OutputFile& out,
                       const std::string& out_name) {
    struct Slot {
        Bytes data = bytes(kChunk + 2 * fernet::kBlockSize);
        Chars text = Chars(new char[fernet::TokenTextEncoder::max_update_text(kChunk + 2 * fernet::kBlockSize)]);
        std::size_t data_len = 0, text_len = 0;
    };
    const fernet::Iv iv = fernet::random_iv();
    const fernet::Header header = fernet::make_header(fernet::now_seconds(), iv);
    fernet::CbcEncryptor cipher(key, iv);
    fernet::TokenMac mac(key);
    fernet::TokenTextEncoder encoder(header);
    mac.update(header);
    std::vector<Slot> slots(kSlots);
    Progress progress(input_size(in));
    int write_error = 0;
    Pipeline<Slot> pipeline(slots, [&](Slot& slot) {
        mac.update({slot.data.get(), slot.data_len});
        slot.text_len = encoder.update(slot.data.get(), slot.data_len, slot.text.get());
        write_error = out.write(slot.text.get(), slot.text_len);
        return write_error == 0;
    });
    for (bool last = false; !last;) {
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        const long long got = fs::read_full(in, slot->data.get(), kChunk);
        if (got < 0) return cannot_read(in_name, static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kChunk;
        progress.advance(static_cast<std::uint64_t>(got));
        std::uint8_t* data = slot->data.get();
        slot->data_len = cipher.update(data, static_cast<std::size_t>(got), data);
        if (last) slot->data_len += cipher.finish(data + slot->data_len);
        pipeline.publish();
    }
    if (!pipeline.finish()) return cannot_write(out_name, write_error);
    char end[fernet::TokenTextEncoder::kMaxFinishText];
    const std::size_t n = encoder.finish(mac.finish(), end);
    if (const int err = out.write(end, n)) return cannot_write(out_name, err);
    return std::nullopt;
}

// The calling thread reads, decodes, decrypts and writes; the worker
// computes the HMAC. The last chunk is decrypted only once the HMAC over the
// whole token has been verified, so a token shorter than one chunk (1 MiB
// of text) is not decrypted at all before that; in a longer one the earlier
// chunks' plaintext goes only to the temporary file, which is renamed into
// place after the check. The padding is judged last.
Outcome decrypt_stream(const fernet::Key& key, int in, const std::string& in_name, fs::OutputFile& out,
                       const std::string& out_name) {
    const std::string not_a_token = "File '" + in_name + "' is not an encrypted file (it holds no Fernet token)";
    const std::string not_authentic = "File '" + in_name + "' could not be decrypted: wrong key, or the file was altered";
    constexpr std::size_t kWork = fernet::TokenTextDecoder::work_size(kTextChunk);
    struct Slot {
        Bytes work = bytes(kWork);
        fernet::TokenTextDecoder::Piece piece;
    };
    fernet::TokenTextDecoder decoder;
    fernet::TokenMac mac(key);
    std::optional<fernet::CbcDecryptor> cipher;
    const Chars text(new char[kTextChunk]);
    const Bytes plain = bytes(kWork);
    std::vector<Slot> slots(kSlots);
    Progress progress(input_size(in));
    Pipeline<Slot> pipeline(slots, [&](Slot& slot) {
        mac.update(slot.piece.header);
        mac.update(slot.piece.blocks);
        return true;
    });
    const auto decrypt = [&](std::span<const std::uint8_t> blocks) {
        if (blocks.empty()) return 0;
        if (!cipher) cipher.emplace(key, *decoder.iv());
        const std::size_t n = cipher->update(blocks.data(), blocks.size(), plain.get());
        return out.write(plain.get(), n);
    };
    std::span<const std::uint8_t> final_blocks;  // the last chunk's, still in its slot
    for (bool last = false; !last;) {
        const long long got = fs::read_full(in, reinterpret_cast<std::uint8_t*>(text.get()), kTextChunk);
        if (got < 0) return cannot_read(in_name, static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kTextChunk;
        progress.advance(static_cast<std::uint64_t>(got));
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        if (!decoder.update(text.get(), static_cast<std::size_t>(got), slot->work.get(), slot->piece))
            return not_a_token;
        const auto blocks = slot->piece.blocks;
        pipeline.publish();  // the worker only reads the slot, so decryption can go on beside it
        if (last) final_blocks = blocks;
        else if (const int err = decrypt(blocks)) return cannot_write(out_name, err);
    }
    pipeline.finish();
    const auto end = decoder.finish();
    if (!end) return not_a_token;
    mac.update(end->last_block);
    if (!mac.verify(end->tag)) return not_authentic;
    if (const int err = decrypt(final_blocks)) return cannot_write(out_name, err);
    if (!cipher) cipher.emplace(key, *decoder.iv());
    const auto n = cipher->finish(end->last_block, plain.get());
    if (!n) return not_authentic;
    if (const int err = out.write(plain.get(), *n)) return cannot_write(out_name, err);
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
    } catch (const std::exception& e) {
        return {false, "Cannot process '" + in_name + "': " + e.what()};
    }
    if ((err = out->commit())) return {false, cannot_write(out_name, err)};
    return {true, ""};
}

// Asks for the input path. Returns the path and its open descriptor, or
// nullopt after printing why not (or on end of input).
template <typename Missing>
std::optional<std::pair<std::string, fs::Fd>> ask_input(const char* prompt, Missing missing_line) {
    auto path = console::ask_path(prompt);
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
