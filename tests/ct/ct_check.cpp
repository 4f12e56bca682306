// Run under valgrind's memcheck, which reports a branch or a memory index
// that depends on undefined bytes: the secrets are marked undefined
// (FERNLOCK_SECRET), so any such use of them fails the run.
//   key     key text to a key and back, and key bytes to text
//   tag     a token's HMAC compared with the one it holds, right and wrong
//   memcmp  the same comparison with memcmp, which stops at the first
//           difference: must be reported, or the check sees nothing

#include "fernet/constant_time.hpp"
#include "fernet/fernet.hpp"
#include "fernet/testing.hpp"

#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const std::string kKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

int fail(const char* what) {
    std::fprintf(stderr, "ct_check: %s\n", what);
    return 2;
}

std::string text_of(const fernet::Key& key) {
    const auto text = key.text();
    VALGRIND_MAKE_MEM_DEFINED(text.data(), text.size());
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

int key_text() {
    for (const std::string& form : {kKey, "  " + kKey + "\r\n"}) {
        std::string text = form;
        const std::size_t at = text.find(kKey);
        FERNLOCK_SECRET(text.data() + at, kKey.size());
        const auto key = fernet::Key::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!key) return fail("a key was refused");
        if (text_of(*key) != kKey) return fail("the key's text differs");
    }
    std::string bad = kKey;
    bad[10] = '+';
    FERNLOCK_SECRET(bad.data(), bad.size());
    if (fernet::Key::parse({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}))
        return fail("a bad key was taken");
    std::array<std::uint8_t, fernet::kKeySize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    FERNLOCK_SECRET(bytes.data(), bytes.size());
    const auto key = fernet::testing::key_from_bytes(bytes);
    const std::string text = text_of(key);
    const auto back = fernet::Key::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!back || text_of(*back) != text) return fail("key bytes did not come back");
    return 0;
}

// A token in one piece: its text decoded, and its tag checked.
bool tag_verifies(const fernet::Key& key, const std::string& token) {
    fernet::TokenTextDecoder decoder;
    std::string work(fernet::TokenTextDecoder::work_size(token.size()), '\0');
    fernet::TokenTextDecoder::Piece piece;
    if (!decoder.update(token.data(), token.size(), reinterpret_cast<std::uint8_t*>(work.data()), piece)) return false;
    const auto end = decoder.finish();
    fernet::TokenMac mac(key);
    mac.update(piece);
    return end && mac.verify(*end);
}

std::string altered_tag(const std::string& token) {
    auto raw = fernet::base64url::decode(token).value();
    raw.back() ^= 1;
    return fernet::base64url::encode(raw);
}

int tag() {
    const auto key = fernet::Key::parse({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()}).value();
    const std::string token = fernet::encrypt(key, {reinterpret_cast<const std::uint8_t*>("data"), 4});
    if (!tag_verifies(key, token)) return fail("a right tag was refused");
    if (tag_verifies(key, altered_tag(token))) return fail("a wrong tag was taken");
    return 0;
}

int early_exit() {
    std::array<std::uint8_t, 32> computed{}, held{};
    computed.fill(7);
    held.fill(7);
    held[31] = 8;
    FERNLOCK_SECRET(computed.data(), computed.size());
    volatile int differs = std::memcmp(computed.data(), held.data(), computed.size()) != 0;
    return differs ? 0 : fail("memcmp found them equal");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "key") return key_text();
    if (what == "tag") return tag();
    if (what == "memcmp") return early_exit();
    return fail("say key, tag or memcmp");
}
