#pragma once
// Decryption through the same streaming types as the program's, fed
// `piece` characters at a time, the way the program feeds it chunks of a
// file: a first read that verifies, then a second that decrypts. Shared by
// the unit tests and the fuzz targets.

#include "fernet/fernet.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

inline fernet::Decrypted decrypt_in_pieces(const fernet::Key& key, std::string_view text, std::size_t piece) {
    fernet::Decrypted result;
    fernet::Opener opener(key);
    auto work = fernet::SecureBuffer::uninitialised(fernet::TokenTextDecoder::work_size(piece));
    const auto part = [&](std::size_t i) { return std::span<const char>(text.data() + i, std::min(piece, text.size() - i)); };
    for (std::size_t i = 0; i < text.size(); i += piece) {
        auto got = opener.decode(part(i), std::move(work));
        if (!got) return result;
        work = opener.authenticate(std::move(*got));
    }
    auto opened = opener.finish();
    result.verdict = opened.verdict;
    if (!opened.verified) return result;
    result.verdict = fernet::Verdict::not_authentic;
    const std::uint64_t timestamp = opened.verified->timestamp();
    fernet::Decryption decryption(std::move(*opened.verified));
    for (std::size_t i = 0; i < text.size(); i += piece) {
        auto blocks = decryption.decode(part(i), std::move(work));
        if (!blocks) return result;
        auto plain = decryption.decrypt(std::move(*blocks));
        result.plaintext.insert(result.plaintext.end(), plain.bytes().begin(), plain.bytes().end());
        work = std::move(plain).release();
    }
    std::uint8_t tail[fernet::kBlockSize];
    std::size_t n = 0;
    if (decryption.finish(tail, n) != fernet::Decryption::Final::ok) {
        result.plaintext.clear();
        return result;
    }
    result.plaintext.insert(result.plaintext.end(), tail, tail + n);
    result.verdict = fernet::Verdict::ok;
    result.timestamp = timestamp;
    return result;
}

}  // namespace testsupport
