#pragma once
// One encryption or decryption of a file, as the streaming code sees it.

#include "common/files/input.hpp"
#include "common/files/output.hpp"
#include "common/process/pipeline.hpp"
#include "fernet/fernet.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace filecipher {

using process::kChunk;
using process::kSlots;
using process::kTextChunk;

using Failure = std::optional<std::string>;  // nullopt, or the line that says what went wrong

struct Job {
    const fernet::Key& key;
    const files::Input& input;
    const std::string& in_name;
    const std::string& out_name;
    const char* operation;     // "Encryption", "Decryption"
    const std::string& label;  // for the progress line: which file of how many, or ""
    std::unique_ptr<files::OutputFile> out = nullptr;  // once open_output() has made it
    // Set by decrypt_stream when the token's HMAC does not verify under
    // `key` (made under another key, or altered), as opposed to a bad
    // padding or a changed file: the time the token says it was made,
    // which nothing vouches for.
    std::optional<std::uint64_t> mismatch_time = std::nullopt;
    // Where set, called by decrypt_stream once the token has verified and
    // before anything is written: whether to replace what the output's
    // name holds is asked of a file that can be decrypted, and only then.
    // Returns the line that ends the job with nothing written, or nullopt
    // to go on.
    std::function<Failure()> before_writing = nullptr;

    // Makes `out`. Returns the failure line if it cannot.
    Failure open_output();
    // An owner-only scratch file beside the output, removed when dropped.
    std::unique_ptr<files::OutputFile> open_scratch(Failure& failure) const;

    std::string cannot_read(int error) const;
    std::string cannot_write(int error) const;
    std::string changed() const;
    std::string cancelled() const;
};

// The line for an operation given up at the user's request.
std::string cancelled_line(const char* operation, const std::string& in_name);

// Each writes the result into job.out, which the caller commits.
Failure encrypt_stream(Job& job);
Failure decrypt_stream(Job& job);

}  // namespace filecipher
