#include "filecipher/job.hpp"
#include "filecipher/pipeline.hpp"
#include "filecipher/progress.hpp"
#include "filecipher/stage_times.hpp"

#include <unistd.h>

#include <memory>
#include <vector>

namespace filecipher {
namespace {

using Bytes = std::unique_ptr<std::uint8_t[]>;
using Chars = std::unique_ptr<char[]>;

struct Slot {
    // Left uninitialised: only the pages a small file touches are faulted in.
    Bytes data = Bytes(new std::uint8_t[kChunk + 2 * fernet::kBlockSize]);
    Chars text = Chars(new char[fernet::TokenTextEncoder::max_update_text(kChunk + 2 * fernet::kBlockSize)]);
    std::size_t data_len = 0;
};

// With more than two cores the HMAC and the encoding get a core each, and
// encryption goes at the pace of the AES-CBC chain alone.
bool three_stages() { return ::sysconf(_SC_NPROCESSORS_ONLN) > 2; }

}  // namespace

// The calling thread reads and encrypts: AES-CBC encryption cannot be split
// up, so it sets the pace, and that thread does as little else as it can.
// The ciphertext is MACed, and encoded and written, by one consumer thread,
// or by two side by side (three_stages()).
Outcome encrypt_stream(Job& job) {
    if (auto failure = job.open_output()) return failure;
    const StageTimes times("encrypt");
    double read_busy = 0, aes_busy = 0, mac_busy = 0, encode_busy = 0, write_busy = 0;
    const fernet::Iv iv = fernet::random_iv();
    const fernet::Header header = fernet::make_header(fernet::now_seconds(), iv);
    fernet::CbcEncryptor cipher(job.key, iv);
    fernet::TokenMac mac(job.key);
    fernet::TokenTextEncoder encoder(header);
    mac.update(header);
    fs::OutputFile& out = *job.out;
    int write_error = 0;
    const auto authenticate = [&](Slot& slot) {
        const Busy busy(mac_busy);
        mac.update({slot.data.get(), slot.data_len});
        return true;
    };
    const auto encode_and_write = [&](Slot& slot) {
        std::size_t n;
        {
            const Busy busy(encode_busy);
            n = encoder.update(slot.data.get(), slot.data_len, slot.text.get());
        }
        const Busy busy(write_busy);
        write_error = out.write(slot.text.get(), n);
        return write_error == 0;
    };
    const bool split = three_stages();
    std::vector<Pipeline<Slot>::Drain> stages;
    if (split) stages = {authenticate, encode_and_write};
    else stages = {[&](Slot& slot) { return authenticate(slot) && encode_and_write(slot); }};
    std::vector<Slot> slots(kSlots);
    Progress progress(job.input.size(), job.label);
    std::uint64_t total = 0;
    Pipeline<Slot> pipeline(slots, std::move(stages));
    for (bool last = false; !last;) {
        if (fs::cancel_requested()) return job.cancelled();
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        long long got;
        {
            const Busy busy(read_busy);
            got = job.input.read(slot->data.get(), kChunk);
        }
        if (got < 0) return job.cannot_read(static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kChunk;
        total += static_cast<std::uint64_t>(got);
        progress.advance(static_cast<std::uint64_t>(got));
        {
            const Busy busy(aes_busy);
            std::uint8_t* data = slot->data.get();
            slot->data_len = cipher.update(data, static_cast<std::size_t>(got), data);
            if (last) slot->data_len += cipher.finish(data + slot->data_len);
        }
        pipeline.publish();
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    times.report({{"read", read_busy}, {"aes", aes_busy}, {"mac", mac_busy}, {"encode", encode_busy}, {"write", write_busy}});
    // What was read must be one state of the file: another process writing
    // it meanwhile could have given a mix of old and new that never existed.
    if (job.input.changed() || (!job.input.is_stream() && total != job.input.size())) return job.changed();
    char end[fernet::TokenTextEncoder::kMaxFinishText];
    const std::size_t n = encoder.finish(mac.finish(), end);
    if (const int err = out.write(end, n)) return job.cannot_write(err);
    return std::nullopt;
}

}  // namespace filecipher
