#include "common/terminal/display.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <sys/ioctl.h>

namespace terminal {

namespace {

void escape(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

// Characters that change how the text around them is shown while showing
// nothing themselves: format characters (Unicode category Cf: the
// bidirectional controls U+200E/F, U+202A-U+202E and U+2066-U+2069, which
// can show "invoice<U+202E>txt.exe" as "invoiceexe.txt", and the
// zero-width ones), and the line and paragraph separators, which some
// terminals take for a line's end.
bool hidden(utf8proc_int32_t cp) {
    const utf8proc_category_t category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string safe_to_show(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    while (left != 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        const bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (n > 0 && hidden(cp));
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

namespace {

// Calls f(character's bytes, its columns) for each character of `text`, up
// to the first for which f returns false. An invalid byte is a character of
// its own, four columns wide (as its \xNN).
template <typename F>
void each_character(std::string_view text, F f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    while (left != 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(left), &cp);
        const std::size_t len = n <= 0 ? 1 : static_cast<std::size_t>(n);
        const int width = n <= 0 ? 4 : utf8proc_charwidth(cp);
        if (!f(std::string_view(reinterpret_cast<const char*>(p), len), static_cast<std::size_t>(width < 0 ? 0 : width)))
            return;
        p += len;
        left -= len;
    }
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    each_character(text, [&](std::string_view, std::size_t w) {
        width += w;
        return true;
    });
    return width;
}

std::string fit_width(std::string_view text, std::size_t columns) {
    if (display_width(text) <= columns) return std::string(text);
    if (columns < 3) return std::string(columns, '.');
    std::string out;
    std::size_t width = 0;
    each_character(text, [&](std::string_view character, std::size_t w) {
        if (width + w > columns - 3) return false;
        out.append(character);
        width += w;
        return true;
    });
    return out + "...";
}

std::string redrawn_line(std::string_view text, std::size_t columns) {
    // Three columns to spare where there are that many; on a window of
    // three or fewer, all but the last.
    const std::size_t room = columns > 3 ? columns - 3 : columns - (columns > 0 ? 1 : 0);
    std::string line = "\r";  // (appended: see console.cpp's listing in complete())
    line.append(columns > 0 ? fit_width(text, room) : std::string(text));
    return line.append("\033[J\r");
}

std::size_t terminal_columns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string in_columns(const std::vector<std::string>& names, std::size_t columns) {
    const std::size_t n = names.size();
    std::vector<std::size_t> widths;
    for (const auto& name : names) widths.push_back(display_width(name));
    constexpr std::size_t kGap = 2;
    // The fewest rows whose columns fit; a line as wide as the window is
    // not taken, since some terminals then wrap at the line's end.
    std::size_t rows = n == 0 ? 0 : n;
    std::vector<std::size_t> column_widths;
    for (std::size_t r = 1; r <= n; ++r) {
        std::vector<std::size_t> each;
        std::size_t total = 0;
        for (std::size_t first = 0; first < n; first += r) {
            std::size_t widest = 0;
            for (std::size_t i = first; i < std::min(first + r, n); ++i) widest = std::max(widest, widths[i]);
            each.push_back(widest);
            total += widest + (first == 0 ? 0 : kGap);
        }
        if (total < columns || r == n) {
            rows = r;
            column_widths = std::move(each);
            break;
        }
    }
    std::string out;
    for (std::size_t row = 0; row < rows; ++row) {
        std::string line;
        for (std::size_t col = 0, i = row; i < n; ++col, i += rows) {
            if (col != 0) line.append(kGap, ' ');
            line += names[i];
            line.append(column_widths[col] - widths[i], ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace terminal
