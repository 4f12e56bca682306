#include "filecipher/job.hpp"
#include "filecipher/pipeline.hpp"
#include "filecipher/progress.hpp"
#include "filecipher/stage_times.hpp"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace filecipher {
namespace {

using Chars = std::unique_ptr<char[]>;
using Decoder = fernet::TokenTextDecoder;

using Slot = TokenSlot;

struct Messages {
    std::string not_a_token, line_broken, not_authentic;
    explicit Messages(const std::string& in_name)
        : not_a_token("File '" + in_name + "' is not an encrypted file (it holds no Fernet token)"),
          line_broken("File '" + in_name +
                      "' holds a Fernet token broken into lines, which fernlock does not accept: join its lines "
                      "into one (tr -d '\\r\\n' does that) and decrypt the result"),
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
    template <typename Source>
    long long read(const Source& source, char* text) {
        const Busy busy(read_busy);
        return source(reinterpret_cast<std::uint8_t*>(text), kTextChunk);
    }
    // The piece's fingerprint, or nullopt as soon as the text cannot be a
    // token.
    std::optional<fernet::Fingerprint::Value> decode(Decoder& decoder, const char* text, long long got, Slot& slot) {
        {
            const Busy busy(decode_busy);
            if (!decoder.update(text, static_cast<std::size_t>(got), slot.work.data(), slot.piece)) return std::nullopt;
        }
        const Busy busy(fingerprint_busy);
        fingerprint_piece(fingerprint, slot.piece);
        return fingerprint.next();
    }
};

fernet::Fingerprint::Value fingerprint_end(fernet::Fingerprint& fingerprint, const Decoder::End& end) {
    fingerprint.update(end.last_block);
    fingerprint.update(end.tag);
    return fingerprint.next();
}

bool same(const fernet::Fingerprint::Value& a, const fernet::Fingerprint::Value& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What the two reads of one token share: the buffers, the fingerprints that
// the first read leaves for the second, and a stream's spool.
struct Reads {
    explicit Reads(const Job& job) : says(job.in_name), progress(job.input.size(), job.label, 2) {
        if (!job.input.is_stream()) verified.reserve(job.input.size() / kTextChunk + 2);
    }
    const Messages says;
    fernet::Fingerprint fingerprint;
    // One value a piece of the first read, and one for its end: 8 bytes a
    // MiB of token text.
    std::vector<fernet::Fingerprint::Value> verified;
    const Chars text = Chars(new char[kTextChunk]);
    std::vector<Slot> slots = std::vector<Slot>(kSlots);
    Progress progress;
    TextReader reader{fingerprint};
    std::unique_ptr<fs::OutputFile> spool;  // a stream's text, for the second read
    const Slot* whole = nullptr;            // the only slot, when the token came in one read
};

// Text that is not a token, unless the file changed meanwhile. A token
// wrapped into lines (by mail, say) is told as such, with how to join it:
// found in one more read, as far as the text still looks like a wrapped
// token. A stream cannot be read again: it gets the plain verdict.
std::string not_a_token(Job& job, Reads& reads) {
    if (job.input.changed()) return job.changed();
    if (job.input.is_stream() || job.input.rewind() != 0) return reads.says.not_a_token;
    fernet::LineBrokenToken check;
    for (bool last = false; !last && check.possible();) {
        if (fs::cancel_requested()) return job.cancelled();
        const long long got = job.input.read(reinterpret_cast<std::uint8_t*>(reads.text.get()), kTextChunk);
        if (got < 0) return reads.says.not_a_token;
        last = static_cast<std::size_t>(got) < kTextChunk;
        check.update(reads.text.get(), static_cast<std::size_t>(got));
    }
    if (job.input.changed()) return job.changed();
    return check.finish() ? reads.says.line_broken : reads.says.not_a_token;
}

// The first read: the calling thread reads and decodes, the worker computes
// the HMAC. Each piece leaves its fingerprint in reads.verified; a stream,
// which cannot be read twice, is spooled as it goes. Sets `end` once the
// HMAC over the whole token is verified, and returns the failure if not.
Outcome verify(Job& job, Reads& reads, Decoder& decoder, Decoder::End& end) {
    const auto from_input = [&](std::uint8_t* buffer, std::size_t size) { return job.input.read(buffer, size); };
    const StageTimes first_read("decrypt-verify");
    TextReader& reader = reads.reader;
    double mac_busy = 0;
    fernet::TokenMac mac(job.key);
    reads.progress.phase("verifying");
    {
        Pipeline<Slot> pipeline(reads.slots, {[&](Slot& slot) {
                                    const Busy busy(mac_busy);
                                    mac.update(slot.piece.header);
                                    mac.update(slot.piece.blocks);
                                    return true;
                                }});
        for (bool last = false, first = true; !last; first = false) {
            if (fs::cancel_requested()) return job.cancelled();
            const long long got = reader.read(from_input, reads.text.get());
            if (got < 0) return job.cannot_read(static_cast<int>(-got));
            last = static_cast<std::size_t>(got) < kTextChunk;
            reads.progress.advance(static_cast<std::uint64_t>(got));
            if (job.input.is_stream() && !(first && last)) {
                Outcome failure;
                if (!reads.spool && !(reads.spool = job.open_scratch(failure))) return failure;
                if (const int err = reads.spool->write(reads.text.get(), static_cast<std::size_t>(got)))
                    return job.cannot_write(err);
            }
            Slot* slot = pipeline.acquire();
            if (!slot) break;
            const auto piece = reader.decode(decoder, reads.text.get(), got, *slot);
            if (!piece) return not_a_token(job, reads);
            reads.verified.push_back(*piece);
            if (first && last) reads.whole = slot;
            pipeline.publish();
        }
        if (!pipeline.finish()) return reads.says.not_authentic;  // not reached: the MAC never stops the job
        first_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy},
                           {"fingerprint", reader.fingerprint_busy}, {"mac", mac_busy}});
    }
    const auto finished = decoder.finish();
    if (!finished) return not_a_token(job, reads);
    mac.update(finished->last_block);
    if (!mac.verify(finished->tag)) {
        if (job.input.changed()) return job.changed();
        job.mismatch_time = decoder.timestamp();
        return reads.says.not_authentic;
    }
    end = *finished;
    return std::nullopt;
}

// After verify(): the plaintext into job.out. A token that came in one read
// is decrypted from memory. A longer one is read a second time (a stream
// from its spool): the calling thread reads and decodes again while the
// worker decrypts and writes, and each piece is decrypted only once its
// fingerprint has been found equal to that of the same piece verified
// before; the end (last block and tag) is compared likewise before the
// last block is decrypted.
Outcome decrypt_and_write(Job& job, Reads& reads, const Decoder& first, const Decoder::End& end) {
    if (reads.whole) {
        if (auto failure = job.open_output()) return failure;
        fernet::CbcDecryptor cipher(job.key, *first.iv());
        const auto blocks = reads.whole->piece.blocks;
        auto* plain = const_cast<std::uint8_t*>(blocks.data());  // the slot's own buffer
        if (const int err = job.out->write(plain, cipher.update(blocks.data(), blocks.size(), plain)))
            return job.cannot_write(err);
        return finish_plaintext(job, cipher, end, reads.says);
    }
    std::vector<fernet::Fingerprint::Value>& verified = reads.verified;
    verified.push_back(fingerprint_end(reads.fingerprint, end));

    if (job.input.changed()) return job.changed();
    const int spool_fd = reads.spool ? reads.spool->fd() : -1;
    const auto from_input = [&](std::uint8_t* buffer, std::size_t size) { return job.input.read(buffer, size); };
    const auto from_spool = [&](std::uint8_t* buffer, std::size_t size) { return fs::read_full(spool_fd, buffer, size); };
    if (const int err = reads.spool ? (::lseek(spool_fd, 0, SEEK_SET) == 0 ? 0 : errno) : job.input.rewind())
        return job.cannot_read(err);
    if (auto failure = job.open_output()) return failure;
    reads.progress.phase("decrypting");
    const StageTimes second_read("decrypt-write");
    TextReader& reader = reads.reader;
    reader.restart();
    double aes_busy = 0, write_busy = 0;
    Decoder again;
    std::optional<fernet::CbcDecryptor> cipher;
    int write_error = 0;
    fs::OutputFile& out = *job.out;
    Pipeline<Slot> pipeline(reads.slots, {[&](Slot& slot) {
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
    std::size_t pieces = 0;
    for (bool last = false; !last;) {
        if (fs::cancel_requested()) return job.cancelled();
        const long long got =
            reads.spool ? reader.read(from_spool, reads.text.get()) : reader.read(from_input, reads.text.get());
        if (got < 0) return job.cannot_read(static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kTextChunk;
        reads.progress.advance(static_cast<std::uint64_t>(got));
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        const auto piece = reader.decode(again, reads.text.get(), got, *slot);
        // The last value is the end's: a piece beyond the verified ones is a change.
        if (!piece || pieces + 1 >= verified.size() || !same(*piece, verified[pieces])) return job.changed();
        ++pieces;
        if (!cipher && again.iv()) cipher.emplace(job.key, *again.iv());
        pipeline.publish();
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    second_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy},
                        {"fingerprint", reader.fingerprint_busy}, {"aes", aes_busy}, {"write", write_busy}});
    const auto end_again = again.finish();
    if (!end_again || !cipher || pieces + 1 != verified.size() ||
        !same(fingerprint_end(reads.fingerprint, *end_again), verified.back()) || job.input.changed())
        return job.changed();
    return finish_plaintext(job, *cipher, *end_again, reads.says);
}

}  // namespace

// No byte of plaintext is written anywhere before the HMAC over the whole
// token has been verified, and the padding is judged only after that: the
// first read only authenticates, and whatever the second decrypts is what
// the first verified, whatever another process does to the file between or
// during the reads.
Outcome decrypt_stream(Job& job) {
    Reads reads(job);
    Decoder decoder;
    Decoder::End end;
    if (auto failure = verify(job, reads, decoder, end)) return failure;
    return decrypt_and_write(job, reads, decoder, end);
}

}  // namespace filecipher
