#include "filecipher/job.hpp"
#include "common/process/pipeline.hpp"
#include "common/terminal/progress.hpp"
#include "common/process/stage_times.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace filecipher {
namespace {

using process::Busy;
using process::StageTimes;

using Chars = std::unique_ptr<char[]>;

// A slot of the pipelines: the memory a chunk of text is decoded into,
// which each step owns in turn. The first read hands it on as a piece to
// authenticate, the second as blocks to decrypt in place. Wiped when
// the slot goes, as far as it was written (SecureBuffer::writable()).
struct Slot {
    fernet::SecureBuffer work = fernet::SecureBuffer::uninitialised(fernet::TokenTextDecoder::work_size(kTextChunk));
    std::optional<fernet::Opener::Piece> piece;
    std::optional<fernet::Decryption::Blocks> blocks;
};

struct Messages {
    std::string not_a_token, line_broken, not_authentic;
    explicit Messages(const std::string& in_name)
        : not_a_token("File '" + in_name + "' is not an encrypted file (it holds no Fernet token)"),
          line_broken("File '" + in_name +
                      "' holds a Fernet token broken into lines, which fernlock does not accept: join its lines "
                      "into one (tr -d '\\r\\n' does that) and decrypt the result"),
          not_authentic("File '" + in_name + "' could not be decrypted: wrong key, or the file was altered") {}
};

// Each read of the token text: the next chunk into the text buffer, with
// the time each step took for the benchmark.
struct TextReader {
    double read_busy = 0, decode_busy = 0;

    void restart() { read_busy = decode_busy = 0; }
    template <typename Source>
    long long read(const Source& source, char* text, std::size_t chunk) {
        const Busy busy(read_busy);
        return source(reinterpret_cast<std::uint8_t*>(text), chunk);
    }
};

// What the two reads of one token share: the buffers and a stream's spool.
struct Reads {
    explicit Reads(const Job& job) : says(job.in_name), progress(job.input.size(), job.label, 2) {}
    const Messages says;
    const Chars text = Chars(new char[kTextChunk]);
    std::vector<Slot> slots = std::vector<Slot>(kSlots);
    terminal::Progress progress;
    TextReader reader;
    std::unique_ptr<files::OutputFile> spool;  // a stream's text, for the second read
    // The length of the token text when it came in one read: it is still
    // in `text`, and the second read is that.
    std::optional<std::size_t> whole;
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
        if (process::cancel_requested()) return job.cancelled();
        const long long got = job.input.read(reinterpret_cast<std::uint8_t*>(reads.text.get()), kTextChunk);
        if (got < 0) return reads.says.not_a_token;
        last = static_cast<std::size_t>(got) < kTextChunk;
        check.update(reads.text.get(), static_cast<std::size_t>(got));
    }
    if (job.input.changed()) return job.changed();
    return check.finish() ? reads.says.line_broken : reads.says.not_a_token;
}

// The first read: the calling thread reads, decodes and records each
// piece, the worker computes the HMAC. A stream, which cannot be read
// twice, is spooled as it goes. Sets `verified` once the HMAC over the
// whole token is verified, and returns the failure if not.
Failure verify(Job& job, Reads& reads, std::optional<fernet::Verified>& verified) {
    const auto from_input = [&](std::uint8_t* buffer, std::size_t size) { return job.input.read(buffer, size); };
    const StageTimes first_read("decrypt-verify");
    TextReader& reader = reads.reader;
    double mac_busy = 0;
    fernet::Opener opener(job.key);
    reads.progress.phase("verifying");
    {
        process::Pipeline<Slot> pipeline(reads.slots, {[&](Slot& slot) {
                                             const Busy busy(mac_busy);
                                             slot.work = opener.authenticate(std::move(*slot.piece));
                                             return true;
                                         }});
        Failure failure;
        bool first = true;
        const auto fed = process::feed(
            pipeline, kTextChunk, [&](std::size_t chunk) { return reader.read(from_input, reads.text.get(), chunk); },
            [&](Slot& slot, std::size_t got, bool last) {
                reads.progress.advance(got);
                if (job.input.is_stream() && !(first && last)) {
                    if (!reads.spool && !(reads.spool = job.open_scratch(failure))) return false;
                    if (const int err = reads.spool->write(reads.text.get(), got)) {
                        failure = job.cannot_write(err);
                        return false;
                    }
                }
                if (first && last) reads.whole = got;
                first = false;
                // Decoding and recording the piece's fingerprint, as one step.
                const Busy busy(reader.decode_busy);
                slot.piece = opener.decode({reads.text.get(), got}, std::move(slot.work));
                if (!slot.piece) failure = not_a_token(job, reads);
                return slot.piece.has_value();
            });
        switch (fed.end) {
            case process::Fed::End::all: break;
            case process::Fed::End::cancelled: return job.cancelled();
            case process::Fed::End::unreadable: return job.cannot_read(fed.error);
            case process::Fed::End::refused: return failure;
            case process::Fed::End::stopped: break;  // not reached: the HMAC's worker never stops the job
        }
        pipeline.finish();  // rethrows what the worker threw
        first_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy}, {"mac", mac_busy}});
    }
    auto opened = opener.finish();
    switch (opened.verdict) {
        case fernet::Verdict::ok: break;
        case fernet::Verdict::not_a_token: return not_a_token(job, reads);
        case fernet::Verdict::not_authentic:
            if (job.input.changed()) return job.changed();
            job.mismatch_time = opener.timestamp();
            return reads.says.not_authentic;
    }
    verified.emplace(std::move(*opened.verified));
    return std::nullopt;
}

// After verify(): the plaintext into job.out, from a second read of the
// text (a stream's from its spool; a token that came in one read from the
// text still in memory). The calling thread reads, decodes and compares
// each piece with the first read's, while the worker decrypts and writes
// the pieces before it; the end (last block and tag) is compared likewise
// before the last block is decrypted.
Failure decrypt_and_write(Job& job, Reads& reads, fernet::Verified&& verified) {
    const int spool_fd = reads.spool ? reads.spool->fd() : -1;
    const auto from_input = [&](std::uint8_t* buffer, std::size_t size) { return job.input.read(buffer, size); };
    const auto from_spool = [&](std::uint8_t* buffer, std::size_t size) { return files::read_full(spool_fd, buffer, size); };
    const auto from_memory = [&](std::uint8_t*, std::size_t) { return static_cast<long long>(*reads.whole); };
    const bool whole = reads.whole.has_value();
    if (!whole) {
        if (job.input.changed()) return job.changed();
        if (const int err = reads.spool ? (::lseek(spool_fd, 0, SEEK_SET) == 0 ? 0 : errno) : job.input.rewind())
            return job.cannot_read(err);
    }
    if (auto failure = job.open_output()) return failure;
    if (!whole) reads.progress.phase("decrypting");
    const StageTimes second_read("decrypt-write");
    TextReader& reader = reads.reader;
    reader.restart();
    double aes_busy = 0, write_busy = 0;
    fernet::Decryption decryption(std::move(verified));
    int write_error = 0;
    files::OutputFile& out = *job.out;
    process::Pipeline<Slot> pipeline(reads.slots, {[&](Slot& slot) {
                                         std::optional<fernet::Decryption::Plaintext> plain;
                                         {
                                             const Busy busy(aes_busy);
                                             plain.emplace(decryption.decrypt(std::move(*slot.blocks)));
                                         }
                                         if (!plain->bytes().empty()) {
                                             const Busy busy(write_busy);
                                             write_error = out.write(plain->bytes().data(), plain->bytes().size());
                                         }
                                         slot.work = std::move(*plain).release();
                                         return write_error == 0;
                                     }});
    const auto fed = process::feed(
        pipeline, kTextChunk,
        [&](std::size_t chunk) {
            return whole         ? reader.read(from_memory, reads.text.get(), chunk)
                   : reads.spool ? reader.read(from_spool, reads.text.get(), chunk)
                                 : reader.read(from_input, reads.text.get(), chunk);
        },
        [&](Slot& slot, std::size_t got, bool) {
            if (!whole) reads.progress.advance(got);
            // Decoding, and comparing with the first read, as one step.
            const Busy busy(reader.decode_busy);
            slot.blocks = decryption.decode({reads.text.get(), got}, std::move(slot.work));
            return slot.blocks.has_value();
        });
    switch (fed.end) {
        case process::Fed::End::all: break;
        case process::Fed::End::cancelled: return job.cancelled();
        case process::Fed::End::unreadable: return job.cannot_read(fed.error);
        case process::Fed::End::refused: return job.changed();
        case process::Fed::End::stopped: return job.cannot_write(write_error);
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    second_read.report({{"read", reader.read_busy}, {"decode", reader.decode_busy}, {"aes", aes_busy},
                        {"write", write_busy}});
    fernet::SecureBuffer tail(fernet::kBlockSize);
    std::size_t n = 0;
    switch (decryption.finish(tail.data(), n)) {
        case fernet::Decryption::Final::changed: return job.changed();
        case fernet::Decryption::Final::not_authentic: return reads.says.not_authentic;
        case fernet::Decryption::Final::ok: break;
    }
    if (!whole && job.input.changed()) return job.changed();
    if (const int err = out.write(tail.data(), n)) return job.cannot_write(err);
    return std::nullopt;
}

}  // namespace

// No byte of plaintext is written anywhere before the HMAC over the whole
// token has been verified, and the padding is judged only after that: the
// first read only authenticates, and whatever the second decrypts is what
// the first verified, whatever another process does to the file between or
// during the reads.
Failure decrypt_stream(Job& job) {
    Reads reads(job);
    std::optional<fernet::Verified> verified;
    if (auto failure = verify(job, reads, verified)) return failure;
    if (job.before_writing) {
        reads.progress.hide();
        if (auto stop = job.before_writing()) return stop;
    }
    return decrypt_and_write(job, reads, std::move(*verified));
}

}  // namespace filecipher
