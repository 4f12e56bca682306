#include "filecipher/job.hpp"
#include "common/process/pipeline.hpp"
#include "common/terminal/progress.hpp"
#include "common/process/read_ahead.hpp"
#include "common/process/stage_times.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

namespace filecipher {
namespace {

using process::Busy;
using process::StageTimes;

using Chars = std::unique_ptr<char[]>;

// Room for a chunk and the padding that may follow it.
constexpr std::size_t kDataSize = fernet::Sealer::room(kChunk);

struct Slot {
    // Plaintext, then ciphertext: wiped when the slot goes.
    fernet::SecureBuffer data = fernet::SecureBuffer::uninitialised(kDataSize);
    Chars text = Chars(new char[fernet::Sealer::max_text(kDataSize)]);
    std::size_t data_len = 0;
};

long cores() { return ::sysconf(_SC_NPROCESSORS_ONLN); }
// With more than two cores the HMAC and the encoding get a core each.
bool three_stages() { return cores() > 2; }
// With four or more, reading gets one too, and the calling thread runs the
// AES-CBC chain alone, which then sets the pace. Only where a read cannot
// wait without end (not a FIFO): an abandoned job waits for the read under way.
bool read_on_a_thread(const Job& job) { return cores() >= 4 && !job.input.is_stream(); }

}  // namespace

// The calling thread encrypts, and reads unless another thread does
// (read_on_a_thread()): AES-CBC encryption cannot be split up, so it sets
// the pace, and that thread does as little else as it can. The ciphertext
// is MACed, and encoded and written, by one consumer thread, or by two side
// by side (three_stages()).
Failure encrypt_stream(Job& job) {
    if (auto failure = job.open_output()) return failure;
    const StageTimes times("encrypt");
    double read_busy = 0, aes_busy = 0, mac_busy = 0, encode_busy = 0, write_busy = 0;
    fernet::Sealer sealer(job.key);
    files::OutputFile& out = *job.out;
    int write_error = 0;
    const auto authenticate = [&](Slot& slot) {
        const Busy busy(mac_busy);
        sealer.authenticate(slot.data.bytes().first(slot.data_len));
        return true;
    };
    const auto encode_and_write = [&](Slot& slot) {
        std::size_t n;
        {
            const Busy busy(encode_busy);
            n = sealer.encode(slot.data.bytes().first(slot.data_len), slot.text.get());
        }
        const Busy busy(write_busy);
        write_error = out.write(slot.text.get(), n);
        return write_error == 0;
    };
    const bool split = three_stages();
    std::vector<process::Pipeline<Slot>::Drain> stages;
    if (split) stages = {authenticate, encode_and_write};
    else stages = {[&](Slot& slot) { return authenticate(slot) && encode_and_write(slot); }};
    std::vector<Slot> slots(kSlots);
    terminal::Progress progress(job.input.size(), job.label);
    std::uint64_t total = 0;
    // What is read is plaintext: every buffer wipes itself when it goes.
    std::optional<process::ReadAhead<fernet::SecureBuffer>> ahead;
    if (read_on_a_thread(job))
        ahead.emplace([&](std::uint8_t* buffer, std::size_t size) { return job.input.read(buffer, size); }, kChunk,
                      kDataSize, 2);
    process::Pipeline<Slot> pipeline(slots, std::move(stages));
    for (bool last = false; !last;) {
        if (process::cancel_requested()) return job.cancelled();
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        long long got;
        if (ahead) {
            got = ahead->next(slot->data);  // the slot is free: no consumer holds its buffer
        } else {
            const Busy busy(read_busy);
            got = job.input.read(slot->data.writable(kChunk).data(), kChunk);
        }
        if (got < 0) return job.cannot_read(static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kChunk;
        total += static_cast<std::uint64_t>(got);
        progress.advance(static_cast<std::uint64_t>(got));
        {
            const Busy busy(aes_busy);
            const std::size_t n = static_cast<std::size_t>(got);
            slot->data_len = sealer.encrypt(slot->data.writable(fernet::Sealer::room(n)), n, last).size();
        }
        pipeline.publish();
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    if (ahead) read_busy = ahead->busy();
    times.report({{"read", read_busy}, {"aes", aes_busy}, {"mac", mac_busy}, {"encode", encode_busy}, {"write", write_busy}});
    // What was read must be one state of the file: another process writing
    // it meanwhile could have given a mix of old and new that never existed.
    if (job.input.changed() || (!job.input.is_stream() && total != job.input.size())) return job.changed();
    char end[fernet::Sealer::kMaxFinishText];
    const std::size_t n = sealer.finish(end);
    if (const int err = out.write(end, n)) return job.cannot_write(err);
    return std::nullopt;
}

}  // namespace filecipher
