// Key text: accepted exactly when, with surrounding ASCII whitespace taken
// away, it is the canonical text of 32 bytes. The reference check below is
// written from the format, not from the parser.

#include "fernet/fernet.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// 43 alphabet characters then "=", the last character carrying no unused bits.
bool canonical(std::string_view t) {
    if (t.size() != 44 || t[43] != '=') return false;
    for (std::size_t i = 0; i < 43; ++i)
        if (value(t[i]) < 0) return false;
    return (value(t[42]) & 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view core = text;
    while (!core.empty() && space(core.front())) core.remove_prefix(1);
    while (!core.empty() && space(core.back())) core.remove_suffix(1);
    const bool expected = size <= fernet::kKeyTextMax && canonical(core);

    const auto key = fernet::Key::parse({data, size});
    if (key.has_value() != expected) std::abort();
    if (key) {
        const auto again = key->text();
        if (again.size() != core.size() || std::memcmp(again.data(), core.data(), core.size()) != 0) std::abort();
    }
    return 0;
}
