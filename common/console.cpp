/*
 * Runs a line dialogue over stdin and stdout: ask() writes its prompt and takes the answer through
 * read_line(), whose first failed read sets g_ended, after which no further read is tried.
 */
#include "common/console.hpp"

#include <cstdio>
#include <cstdlib>

namespace console {
namespace {
bool g_ended = false;

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

std::optional<std::string> read_line() {
    if (g_ended) return std::nullopt;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    std::optional<std::string> line;
    // The count includes the line end, so an empty line gives 1 and comes back as an empty string.
    if (n > 0) {
        line.emplace(buffer, static_cast<std::size_t>(n));
        if (line->back() == '\n') line->pop_back();
    } else {
        g_ended = true;
    }
    std::free(buffer);
    return line;
}

std::optional<std::string> ask(std::string_view prompt) {
    write_out(prompt);
    auto answer = read_line();
    if (!answer) write_out("\n");
    return answer;
}

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    write_out("\n");
}

bool input_ended() { return g_ended; }

}  // namespace console
