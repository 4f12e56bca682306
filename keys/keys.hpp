#pragma once

#include "common/files/input.hpp"
#include "fernet/secure_buffer.hpp"

#include <optional>
#include <string>

namespace keys {

// Makes a fresh random key and saves it, as its 44-character text and
// nothing else, to a new owner-only file in the working directory named
// after today's local date: key.YYYY-MM-DD, or key.YYYY-MM-DD.2, .3, ...
// when earlier keys of the day hold those names, since replacing a key
// would lose every file encrypted under it. Prints where the key went.
// Returns the file name, or nullopt (after printing why) if no key file
// could be written, in which case none is left behind, or if the key file
// was made but the directory could not be flushed after it, in which case
// it is kept and said so.
std::optional<std::string> generate_key();

// Reads the key text in `file_name` for one operation, fresh every time so
// that an edited key file is used as it now stands. Prints why and returns
// nullopt when there is none. More than a key file's size is never read:
// not from a large file picked by mistake, nor from a FIFO that never ends;
// a FIFO's wait is given up by Ctrl-C at a terminal.
std::optional<fernet::SecureBuffer> read_key_text(const std::string& file_name);

// The one rule for the bytes of a key file, wherever it is read: at most
// kKeyTextMax + 1 of them, one more than a key's text may have, so that
// neither a large file picked by mistake nor a FIFO that never ends is
// read beyond what could be a key (Key::parse refuses the longer text).
// Returns 0, or an errno value (ECANCELED once a FIFO's read is given up).
int read_key_bytes(const files::Input& input, fernet::SecureBuffer& text);

}  // namespace keys
