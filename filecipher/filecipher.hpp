#pragma once
// Whole-file encryption and decryption, each with its own dialogue.
//
// Both stream the file through bounded memory and write the result under a
// temporary name that is renamed into place only once everything has
// succeeded, so a failure of any kind (bad key text, a rejected token, an
// unreadable input, a full disk, a signal) leaves no output file and an
// existing file of that name exactly as it was. Every failure is reported
// in one line that names the file and the cause.

#include <cstdint>
#include <span>
#include <string>

namespace filecipher {

// At a terminal the answer may name several files (dropped onto it at
// once): each is worked on in turn, with a line of its own, and a last
// line sums up. Ctrl-C there cancels the running operation (and the rest).

// `key` is the text of a key file, `key_path` that file's name as typed
// (named if the key is not valid). Checks the key first, then asks for a
// file and writes its single Fernet token to the file's name + ".encrypted".
void encrypt_file(std::span<const std::uint8_t> key, const std::string& key_path);

// `key` is the text of a key file. Asks for an encrypted file, verifies its
// token and writes the plaintext to the file's name + ".clear". `key_path`,
// the file the key was read from: named if the key is not valid, and at a
// terminal, a file whose token the key does not verify is read once more to
// find which key file beside it, or in the working folder, does
// (key_search.hpp).
void decrypt_file(std::span<const std::uint8_t> key, const std::string& key_path);

}  // namespace filecipher
