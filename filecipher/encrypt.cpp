#include "filecipher/job.hpp"
#include "filecipher/pipeline.hpp"
#include "filecipher/progress.hpp"

#include <memory>
#include <vector>

namespace filecipher {
namespace {

using Bytes = std::unique_ptr<std::uint8_t[]>;
using Chars = std::unique_ptr<char[]>;

}  // namespace

// The calling thread reads and encrypts; the worker computes the HMAC,
// encodes and writes. AES-CBC encryption cannot be split up, so it sets the
// pace, and the calling thread does as little else as it can.
Outcome encrypt_stream(Job& job) {
    if (auto failure = job.open_output()) return failure;
    struct Slot {
        // Left uninitialised: only the pages a small file touches are faulted in.
        Bytes data = Bytes(new std::uint8_t[kChunk + 2 * fernet::kBlockSize]);
        Chars text = Chars(new char[fernet::TokenTextEncoder::max_update_text(kChunk + 2 * fernet::kBlockSize)]);
        std::size_t data_len = 0, text_len = 0;
    };
    const fernet::Iv iv = fernet::random_iv();
    const fernet::Header header = fernet::make_header(fernet::now_seconds(), iv);
    fernet::CbcEncryptor cipher(job.key, iv);
    fernet::TokenMac mac(job.key);
    fernet::TokenTextEncoder encoder(header);
    mac.update(header);
    std::vector<Slot> slots(kSlots);
    Progress progress(job.input.size());
    fs::OutputFile& out = *job.out;
    int write_error = 0;
    std::uint64_t total = 0;
    Pipeline<Slot> pipeline(slots, [&](Slot& slot) {
        mac.update({slot.data.get(), slot.data_len});
        slot.text_len = encoder.update(slot.data.get(), slot.data_len, slot.text.get());
        write_error = out.write(slot.text.get(), slot.text_len);
        return write_error == 0;
    });
    for (bool last = false; !last;) {
        Slot* slot = pipeline.acquire();
        if (!slot) break;
        const long long got = fs::read_full(job.input.fd(), slot->data.get(), kChunk);
        if (got < 0) return job.cannot_read(static_cast<int>(-got));
        last = static_cast<std::size_t>(got) < kChunk;
        total += static_cast<std::uint64_t>(got);
        progress.advance(static_cast<std::uint64_t>(got));
        std::uint8_t* data = slot->data.get();
        slot->data_len = cipher.update(data, static_cast<std::size_t>(got), data);
        if (last) slot->data_len += cipher.finish(data + slot->data_len);
        pipeline.publish();
    }
    if (!pipeline.finish()) return job.cannot_write(write_error);
    // What was read must be one state of the file: another process writing
    // it meanwhile could have given a mix of old and new that never existed.
    if (job.input.changed() || (!job.input.is_fifo() && total != job.input.size())) return job.changed();
    char end[fernet::TokenTextEncoder::kMaxFinishText];
    const std::size_t n = encoder.finish(mac.finish(), end);
    if (const int err = out.write(end, n)) return job.cannot_write(err);
    return std::nullopt;
}

}  // namespace filecipher
