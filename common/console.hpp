#pragma once
// Line dialogue on standard input and output. Every message is one line;
// a prompt stays open on its line until the answer is typed.

#include <optional>
#include <string>
#include <string_view>

namespace console {

// The next line with its "\n" removed and nothing else changed; a last line
// without a line end still counts. nullopt once input has ended.
std::optional<std::string> read_line();
// Shows prompt (no line end) and reads the answer. If input ends instead,
// the prompt's line is closed so the terminal is left tidy.
std::optional<std::string> ask(std::string_view prompt);
// Writes text and a line end, and flushes.
void say(std::string_view line);
// True once a read has found the end of input.
bool input_ended();

}  // namespace console
