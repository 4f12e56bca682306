// Token text under a fixed key. Properties:
// - the whole-token and the streaming decoders agree, however the text is cut;
// - an accepted token re-encrypts, with its own timestamp and IV, to the same
//   text (surrounding whitespace aside);
// - any single-byte change to an accepted token is refused.
// The first input byte picks the streaming piece size; the rest is the text.

#include "fernet/fernet.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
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

fernet::Decrypted decrypt_in_pieces(std::string_view text, std::size_t piece) {
    fernet::Decrypted result;
    fernet::TokenTextDecoder decoder;
    fernet::TokenMac mac(key());
    std::optional<fernet::CbcDecryptor> cipher;
    std::vector<std::uint8_t> work(fernet::TokenTextDecoder::work_size(piece)), plain(work.size());
    for (std::size_t i = 0; i < text.size(); i += piece) {
        fernet::TokenTextDecoder::Piece got;
        if (!decoder.update(text.data() + i, std::min(piece, text.size() - i), work.data(), got)) return result;
        mac.update(got.header);
        mac.update(got.blocks);
        if (got.blocks.empty()) continue;
        if (!cipher) cipher.emplace(key(), *decoder.iv());
        const std::size_t n = cipher->update(got.blocks.data(), got.blocks.size(), plain.data());
        result.plaintext.insert(result.plaintext.end(), plain.begin(), plain.begin() + static_cast<long>(n));
    }
    const auto end = decoder.finish();
    if (!end) return result;
    result.verdict = fernet::Verdict::not_authentic;
    mac.update(end->last_block);
    if (!mac.verify(end->tag)) return result;
    if (!cipher) cipher.emplace(key(), *decoder.iv());
    const auto n = cipher->finish(end->last_block, plain.data());
    if (!n) return result;
    result.plaintext.insert(result.plaintext.end(), plain.begin(), plain.begin() + static_cast<long>(*n));
    result.verdict = fernet::Verdict::ok;
    return result;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto whole = fernet::decrypt(key(), text);
    const auto streamed = decrypt_in_pieces(text, piece);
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
    if (fernet::encrypt(key(), whole.plaintext, whole.timestamp, iv) != core) std::abort();

    auto altered = *raw;
    const std::size_t at = (piece * 7919) % altered.size();
    altered[at] ^= static_cast<std::uint8_t>(1u << (piece % 8));
    if (fernet::decrypt(key(), fernet::base64url::encode(altered)).verdict == fernet::Verdict::ok) std::abort();
    return 0;
}
