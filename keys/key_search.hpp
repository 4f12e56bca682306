#pragma once
// After a wrong key, at a terminal (standard error one too): which of the user's other key files
// opens the file. Two keys made on the same day differ only in a ".2";
// picking the other one is an easy mistake, and "wrong key" alone does not
// say which would do.

#include "common/files/input.hpp"

#include <cstdint>
#include <string>

namespace keys {

// `input` (opened as `in_name`, not a FIFO) holds a token whose HMAC did
// not verify under the key read from `key_path`. Tries every key file
// (key.*) in that key's folder and in the working folder against the
// token's HMAC, all of them in one more read of the file, with the
// progress line (`label` as for the operation) and Ctrl-C to stop. Then
// says on standard error which key file opens it, or that none does and
// when the token says it was made (`claimed_time`). Decrypts nothing.
void look_for_key(const files::Input& input, const std::string& in_name, const std::string& key_path,
                  std::uint64_t claimed_time, const std::string& label);

}  // namespace keys
