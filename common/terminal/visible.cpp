/*
 * Copies text one UTF-8 character at a time, so that valid multi-byte characters pass through
 * whole while controls and malformed bytes are escaped.
 */
#include "common/terminal/visible.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace {

// The byte is unsigned so that the shift gives an index from 0 to 15: 0x1b becomes \x1b.
void escape(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

}  // namespace

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    while (left != 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        const bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
        // A malformed sequence costs one byte, so the loop advances and decoding resumes at the
        // very next byte. A C1 control takes two: U+009B is shown as \xc2\x9b.
        if (n <= 0 || control) {
            // An invalid sequence is shown byte by byte, so is a control.
            const std::size_t len = n <= 0 ? 1 : static_cast<std::size_t>(n);
            for (std::size_t i = 0; i < len; ++i) escape(out, p[i]);
            p += len;
            left -= len;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return out;
}
