#include "filecipher/job.hpp"
#include "filecipher/pipeline.hpp"
#include "filecipher/progress.hpp"
#include "filecipher/stage_times.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace filecipher {
namespace {

using Bytes = std::unique_ptr<std::uint8_t[]>;
using Chars = std::unique_ptr<char[]>;
using Decoder = fernet::TokenTextDecoder;

constexpr std::size_t kWork = Decoder::work_size(kTextChunk);

struct Slot {
    Bytes work = Bytes(new std::uint8_t[kWork]);
    Decoder::Piece piece;
};

struct Messages {
    std::string not_a_token, not_authentic;
    explicit Messages(const std::string& in_name)
        : not_a_token("File '" + in_name + "' is not an encrypted file (it holds no Fernet token)"),
          not_authentic("File '" + in_name + "' could not be decrypted: wrong key, or the file was altered") {}
};

// Decrypts the final block, judges its padding and writes what is left.
Outcome finish_plaintext(Job& job, fernet::CbcDecryptor& cipher, const Decoder::End& end, const Messages& says) {
    std::uint8_t tail[fernet::kBlockSize];
    const auto n = cipher.finish(end.last_block, tail);
    if (!n) return says.not_authentic;
    const int err = job.out->write(tail, *n);
    OPENSSL_cleanse(tail, sizeof tail);
    return err ? Outcome(job.cannot_write(err)) : std::nullopt;
}

// A piece's header goes in as 32 bytes, zero-filled: Poly1305 in OpenSSL
// runs at half speed on everything after a part-block of 25 bytes.
void fingerprint_piece(fernet::Fingerprint& fingerprint, const Decoder::Piece& piece) {
    if (!piece.header.empty()) {
        std::array<std::uint8_t, 32> header{};
        std::copy(piece.header.begin(), piece.header.end(), header.begin());
        fingerprint.update(header);
    }
    fingerprint.update(piece.blocks);
}

// Each read of the token text: the next chunk, decoded into a slot and
// fingerprinted, with the time each step took for the benchmark.
struct TextReader {
    fernet::Fingerprint& fingerprint;
    double read_busy = 0, decode_busy = 0, fingerprint_busy = 0;

    void restart() { read_busy = decode_busy = fingerprint_busy = 0; }
    long long read(int fd, char* text) {
        const Busy busy(read_busy);
        return fs::read_full(fd, reinterpret_cast<std::uint8_t*>(text), kTextChunk);
    }
    // False as soon as the text cannot be a token.
    bool decode(Decoder& decoder, const char* text, long long got, Slot& slot) {
        {
            const Busy busy(decode_busy);
            if (!decoder.update(text, static_cast<std::size_t>(got), slot.work.get(), slot.piece)) return false;
        }
        const Busy busy(fingerprint_busy);
        fingerprint_piece(fingerprint, slot.piece);
        return true;
    }
};

void fingerprint_end(fernet::Fingerprint& fingerprint, const Decoder::End& end) {
    fingerprint.update(end.last_block);
    fingerprint.update(end.tag);
}

}  // namespace

// No byte of plaintext is written anywhere before the HMAC over the whole
// token has been verified, and the padding is judged only after that.
//
// First read: the calling thread reads and decodes, the worker computes the
// HMAC. A token that arrived in one read is then decrypted from memory.
// A longer one is read a second time (a FIFO, which cannot be, was spooled
// to an owner-only scratch file during the first read): the calling thread
// reads and decodes again while the worker decrypts and writes. A one-time
// fingerprint of the decoded bytes of each read shows that the second read
// gave exactly the bytes the first one verified; otherwise nothing is kept.
Outcome decrypt_stream(Job& job) {
    const Messages says(job.in_name);
    fernet::Fingerprint fingerprint;
    const Chars text(new char[kTextChunk]);
    std::vector<Slot> slots(kSlots);
    Progress progress(2 * job.input.size());
    std::unique_ptr<fs::OutputFile> spool;
    const Slot* whole = nullptr;  // the only slot, when the token came in one read

    // ---- The first read: authenticate. ----
    const StageTimes first_read("decrypt-verify");
    TextReader reader{fingerprint};
    double mac_busy = 0;
    Decoder decoder;
    fernet::TokenMac mac(job.key);
    {
        Pipeline<Slot> pipeline(slots, {[&](Slot& slot) {
                                    const Busy busy(mac_busy);
                                    mac.update(slot.piece.header);
                                    mac.update(slot.piece.blocks);
                                    return true;
                                }});
        for (bool last = false, first = true; !last; first = false) {
            const long long got = reader.read(job.input.fd(), text.get());
            if (got < 0) return job.cannot_read(static_cast<int>(-got));
            last = static_cast<std::size_t>(got) < kTextChunk;
            progress.advance(static_cast<std::uint64_t>(got));
            if (job.input.is_fifo() && !(first && last)) {
                Outcome failure;
                if (!spool && !(spool = job.open_scratch(failure))) return failure;
                if (const int err = spool->write(text.get(), static_cast<std::size_t>(got))) return job.cannot_write(err);
            }
            Slot* slot = pipeline.acquire();
            if (!slot) break;
            if (!reader.decode(decoder, text.get(), got, *slot)) return says.not_a_token;
            if (first && last) whole = slot;
            pipeline.publish();
        }
        if (!pipeline.finish()) return says.not_authentic;  // not reached: the MAC never stops the job
        first_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy},
                           {"fingerprint", reader.fingerprint_busy}, {"mac", mac_busy}});
    }
    const auto end = decoder.finish();
    if (!end) return says.not_a_token;
    mac.update(end->last_block);
    if (!mac.verify(end->tag)) return says.not_authentic;

    if (whole) {
        if (auto failure = job.open_output()) return failure;
        fernet::CbcDecryptor cipher(job.key, *decoder.iv());
        const auto blocks = whole->piece.blocks;
        auto* plain = const_cast<std::uint8_t*>(blocks.data());  // the slot's own buffer
        if (const int err = job.out->write(plain, cipher.update(blocks.data(), blocks.size(), plain)))
            return job.cannot_write(err);
        return finish_plaintext(job, cipher, *end, says);
    }
    fingerprint_end(fingerprint, *end);
    const fernet::Fingerprint::Value verified = fingerprint.next_read();

    // ---- The second read: decrypt what was verified. ----
    if (job.input.changed()) return job.changed();
    const int source = spool ? spool->fd() : job.input.fd();
    if (::lseek(source, 0, SEEK_SET) != 0) return job.cannot_read(errno);
    if (auto failure = job.open_output()) return failure;
    const StageTimes second_read("decrypt-write");
    reader.restart();
    double aes_busy = 0, write_busy = 0;
    Decoder again;
    std::optional<fernet::CbcDecryptor> cipher;
    int write_error = 0;
    fs::OutputFile& out = *job.out;
    Pipeline<Slot> pipeline(slots, {[&](Slot& slot) {
                                const auto blocks = slot.piece.blocks;
                                if (blocks.empty()) return true;
                                // In place: the slot's bytes are not needed once decrypted.
                                auto* plain = const_cast<std::uint8_t*>(blocks.data());
                                std::size_t n;
                                {
                                    const Busy busy(aes_busy);
                                    n = cipher->update(blocks.data(), blocks.size(), plain);
                                }
                                const Busy busy(write_busy);
                                write_error = out.write(plain, n);
                                return write_error == 0;
                            }});
    for (bool last = false; !last;) {
        const long long got = reader.read(source, text.get());
        if (got < 0) return job.cannot_read(static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kTextChunk;
        progress.advance(static_cast<std::uint64_t>(got));
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        if (!reader.decode(again, text.get(), got, *slot)) return job.changed();
        if (!cipher && again.iv()) cipher.emplace(job.key, *again.iv());
        pipeline.publish();
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    second_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy},
                        {"fingerprint", reader.fingerprint_busy}, {"aes", aes_busy}, {"write", write_busy}});
    const auto end_again = again.finish();
    if (!end_again || !cipher) return job.changed();
    fingerprint_end(fingerprint, *end_again);
    const fernet::Fingerprint::Value decrypted = fingerprint.next_read();
    if (CRYPTO_memcmp(verified.data(), decrypted.data(), verified.size()) != 0 || job.input.changed())
        return job.changed();
    return finish_plaintext(job, *cipher, *end_again, says);
}

}  // namespace filecipher
