// A self-contained check of the base64url codec against a bit-at-a-time
// reference, with no other dependency, so that it can be built for another
// processor (64-bit ARM, for its NEON code) and run under an emulator.
// Prints "N passed, M failed"; exits non-zero on any failure.

#include "base64_reference.hpp"
#include "fernet/base64url.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

int passed = 0, failed = 0;

void check(bool ok, const char* what, std::size_t n) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s, length %zu\n", what, n);
    }
}

}  // namespace

int main() {
    std::mt19937 rng(12345);
    for (std::size_t n = 0; n < 700; n += (n < 200 ? 1 : 13)) {
        std::vector<std::uint8_t> raw(n);
        for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
        const std::string text = testsupport::reference_encode(raw);
        check(fernet::base64url::encode(raw) == text, "encode", n);
        const auto back = fernet::base64url::decode(text);
        check(back && *back == raw, "decode", n);
        // Every position, one bad character: always refused.
        bool all_refused = true;
        for (std::size_t pos = 0; pos + 4 < text.size(); ++pos)
            for (const char bad : testsupport::kBadCharacters) {
                std::string broken = text;
                broken[pos] = bad;
                if (fernet::base64url::decode(broken)) all_refused = false;
            }
        check(all_refused, "bad character refused", n);
    }
    const std::string text = testsupport::reference_encode(std::vector<std::uint8_t>(300, 0x5a));
    for (std::size_t pos = 0; pos < 128; ++pos)
        check(testsupport::misjudged_bytes_at(text, pos, [](const std::string& t) { return fernet::base64url::decode(t); }) == 0,
              "every byte value judged right", pos);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
