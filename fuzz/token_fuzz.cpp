// Token text under a fixed key. Properties:
// - the whole-token and the streaming decoders agree, however the text is cut;
// - an accepted token re-encrypts, with its own timestamp and IV, to the same
//   text (surrounding whitespace aside);
// - any single-byte change to an accepted token is refused.
// The first input byte picks the streaming piece size; the rest is the text.

#include "fernet/fernet.hpp"
#include "fernet/testing.hpp"
#include "piecewise.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const fernet::Key& key() {
    static const fernet::Key k = [] {
        const char text[] = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
        return *fernet::Key::parse({reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1});
    }();
    return k;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto whole = fernet::decrypt(key(), text);
    const auto streamed = testsupport::decrypt_in_pieces(key(), text, piece);
    if (whole.verdict != streamed.verdict) std::abort();
    if (whole.verdict != fernet::Verdict::ok) {
        if (!whole.plaintext.empty()) std::abort();
        return 0;
    }
    if (whole.plaintext != streamed.plaintext) std::abort();

    std::string_view core = text;
    while (!core.empty() && space(core.front())) core.remove_prefix(1);
    while (!core.empty() && space(core.back())) core.remove_suffix(1);
    const auto raw = fernet::base64url::decode(core);
    if (!raw) std::abort();
    fernet::Iv iv{};
    std::memcpy(iv.data(), raw->data() + 9, iv.size());
    if (fernet::testing::encrypt_at(key(), whole.plaintext, whole.timestamp, iv) != core) std::abort();

    auto altered = *raw;
    const std::size_t at = (piece * 7919) % altered.size();
    altered[at] ^= static_cast<std::uint8_t>(1u << (piece % 8));
    if (fernet::decrypt(key(), fernet::base64url::encode(altered)).verdict == fernet::Verdict::ok) std::abort();
    return 0;
}
