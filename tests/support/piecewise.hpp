#pragma once
// Decryption through the streaming pieces of the codec, fed `piece`
// characters at a time, the way the program feeds it chunks of a file.
// Shared by the unit tests and the fuzz targets.

#include "fernet/fernet.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace testsupport {

inline fernet::Decrypted decrypt_in_pieces(const fernet::Key& key, std::string_view text, std::size_t piece) {
    fernet::Decrypted result;
    fernet::TokenTextDecoder decoder;
    fernet::TokenMac mac(key);
    std::optional<fernet::CbcDecryptor> cipher;
    std::vector<std::uint8_t> work(fernet::TokenTextDecoder::work_size(piece)), plain(work.size());
    for (std::size_t i = 0; i < text.size(); i += piece) {
        fernet::TokenTextDecoder::Piece got;
        if (!decoder.update(text.data() + i, std::min(piece, text.size() - i), work.data(), got)) return result;
        mac.update(got.header);
        mac.update(got.blocks);
        if (got.blocks.empty()) continue;
        if (!cipher) cipher.emplace(key, *decoder.iv());
        const std::size_t n = cipher->update(got.blocks.data(), got.blocks.size(), plain.data());
        result.plaintext.insert(result.plaintext.end(), plain.begin(), plain.begin() + static_cast<long>(n));
    }
    const auto end = decoder.finish();
    if (!end) return result;
    result.verdict = fernet::Verdict::not_authentic;
    mac.update(end->last_block);
    if (!mac.verify(end->tag)) return result;
    if (!cipher) cipher.emplace(key, *decoder.iv());
    const auto n = cipher->finish(end->last_block, plain.data());
    if (!n) return result;
    result.plaintext.insert(result.plaintext.end(), plain.begin(), plain.begin() + static_cast<long>(*n));
    result.verdict = fernet::Verdict::ok;
    result.timestamp = decoder.timestamp();
    return result;
}

}  // namespace testsupport
