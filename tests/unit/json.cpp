/*
 * Turns JSON text into a Value tree by recursive descent. A Parser holds the text and one offset,
 * which its methods move forward; value() picks the kind from the next character that is not blank
 * and calls itself for elements and members. parse() then checks that nothing but blanks is left,
 * and parse_file() hands it a whole file. Malformed input ends in fail(), which reports the offset
 * reached.
 */
#include "json.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testjson {
namespace {

struct Parser {
    std::string_view s;
    std::size_t i = 0;

    [[noreturn]] void fail() { throw std::runtime_error("bad JSON at offset " + std::to_string(i)); }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // Leaves i on the character it returns, so the caller must step past it. The end of the text
    // throws here, so callers need no bounds check of their own.
    char peek() {
        ws();
        if (i >= s.size()) fail();
        return s[i];
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++i;
    }
    std::string string() {
        expect('"');
        std::string out;
        // Reads s[i] directly, since peek() would drop blanks inside the string. The loop also
        // ends when the text does, and the closing expect() then throws.
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') {
                ++i;
                if (i >= s.size()) fail();
                switch (s[i]) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        // i is on the 'u'. With 'u' at offset 2 the digits are at 3 to 6; i += 4
                        // makes it 6, and the ++i after the switch 7.
                        const unsigned long cp = std::strtoul(std::string(s.substr(i + 1, 4)).c_str(), nullptr, 16);
                        if (cp > 0x7f) fail();  // the vectors are ASCII
                        out += static_cast<char>(cp);
                        i += 4;
                        break;
                    }
                    default: out += s[i];
                }
                ++i;
            } else {
                out += s[i++];
            }
        }
        expect('"');
        return out;
    }
    Value value() {
        const char c = peek();
        if (c == '"') return Value{string()};
        if (c == '[') {
            ++i;
            auto arr = std::make_shared<Array>();
            if (peek() == ']') {
                ++i;
                return Value{arr};
            }
            for (;;) {
                // A comma must be followed by another value: in "[1,]" the ']' reaches the number
                // branch and throws.
                arr->push_back(value());
                if (peek() == ',') { ++i; continue; }
                expect(']');
                return Value{arr};
            }
        }
        if (c == '{') {
            ++i;
            auto obj = std::make_shared<Object>();
            if (peek() == '}') {
                ++i;
                return Value{obj};
            }
            for (;;) {
                // A key that comes twice keeps its last value.
                std::string key = string();
                expect(':');
                (*obj)[key] = value();
                if (peek() == ',') { ++i; continue; }
                expect('}');
                return Value{obj};
            }
        }
        if (s.substr(i, 4) == "true") { i += 4; return Value{true}; }
        if (s.substr(i, 5) == "false") { i += 5; return Value{false}; }
        if (s.substr(i, 4) == "null") { i += 4; return Value{nullptr}; }
        // strtod needs a terminated string, which a string_view does not promise, hence the copy.
        // How far end moved is how far i moves; not at all means no value starts here.
        const std::string rest(s.substr(i, 64));
        char* end = nullptr;
        const double d = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) fail();
        i += static_cast<std::size_t>(end - rest.c_str());
        return Value{d};
    }
};

}  // namespace

Value parse(std::string_view text) {
    Parser p{text};
    Value v = p.value();
    p.ws();
    // "1 2" stops at offset 2 of 3 and is refused.
    if (p.i != text.size()) p.fail();
    return v;
}

Value parse_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

}  // namespace testjson
