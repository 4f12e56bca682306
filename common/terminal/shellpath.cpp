/*
 * Parses and writes a small part of shell quoting, byte by byte: blanks (space and tab), single
 * and double quotes, and backslashes. shell_words() is the strict parser, and shell_unescape()
 * builds on it. last_shell_word() walks the same grammar in a loop of its own, since it must
 * accept text that stops inside a quote or an escape, so a change to the quoting rules has to be
 * made in both.
 */
#include "common/terminal/shellpath.hpp"

namespace terminal {

std::optional<std::vector<std::string>> shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun, even if only with empty quotes
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string holds an unspecified value, so it is cleared before the next
            // word.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (++i == text.size()) return std::nullopt;
            word += text[i];
        } else if (c == '\'') {
            // Nothing is special between single quotes, not even a backslash. The word goes on
            // after the closing quote: a'b c'd is the one word "ab cd".
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;
                if (text[i] == '"') break;
                // Between double quotes a backslash escapes only these four characters; before any
                // other it stays in the word.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
                    ++i;
                word += text[i];
            }
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> shell_unescape(std::string_view text) {
    auto words = shell_words(text);
    // Text that is empty or all blanks has no words and gives an empty string, not nullopt.
    if (!words || words->size() > 1) return std::nullopt;
    return words->empty() ? std::string() : std::move(words->front());
}

std::string shell_escape(std::string_view word) {
    std::string out;
    for (const char c : word) {
        if (std::string_view(" \t\\'\"()&;|<>*?[]{}$`!#~").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

LastWord last_shell_word(std::string_view text) {
    LastWord last;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (quote == '"' && c == '\\' && i + 1 < text.size() &&
                       std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos) {
                last.word += text[++i];
            } else {
                last.word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            in_word = false;
            continue;
        }
        if (!in_word) {
            in_word = true;
            last.start = i;
            last.word.clear();
        }
        if (c == '\\') {
            if (i + 1 < text.size()) last.word += text[++i];
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else {
            last.word += c;
        }
    }
    // The text was empty or ended with a blank, so the word collected before that blank is
    // dropped.
    if (!in_word) {
        last.start = text.size();
        last.word.clear();
    }
    return last;
}

}  // namespace terminal
