// Throughput of each codec stage on 3 MiB pieces, the size the program uses.

#include "fernet/base64url.hpp"
#include "fernet/fernet.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// 3,145,728 bytes, a multiple of 3, so its Base64 text is 4,194,304 characters with no padding.
constexpr std::size_t kPiece = std::size_t{3} << 20;

// Made at the first call and then shared, so the benchmarks of one run work under the same key.
const fernet::Key& key() {
    static const fernet::Key k = fernet::Key::generate();
    return k;
}

std::vector<std::uint8_t> data(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Bits 13 to 20 of the product become the byte, so the data varies but is the same in every
    // run: v[0] is 0, and v[1] is 2654435761 >> 13 = 324027, cut to 187.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return v;
}

void Base64Encode(benchmark::State& state) {
    const auto in = data(kPiece);
    std::vector<char> out(fernet::base64url::encoded_size(kPiece) + 64);
    for (auto _ : state) benchmark::DoNotOptimize(fernet::base64url::encode(in.data(), in.size(), out.data()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

void Base64Decode(benchmark::State& state) {
    const std::string text = fernet::base64url::encode(data(kPiece));
    std::vector<std::uint8_t> out(fernet::base64url::Decoder::max_decoded_size(text.size()) + 64);
    for (auto _ : state) {
        // A new decoder for each pass, so none starts with state left by the one before.
        fernet::base64url::Decoder d;
        std::size_t n = 0;
        benchmark::DoNotOptimize(d.update(text.data(), text.size(), out.data(), n));
    }
    // Counts decoded bytes, not characters read, so the rate compares directly with
    // Base64Encode's.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

// Each stage of sealing and opening, on kPiece bytes.
void SealEncrypt(benchmark::State& state) {
    std::vector<std::uint8_t> buffer(fernet::Sealer::room(kPiece));
    // Built outside the loop: its construction is not timed, and all passes share the one sealer.
    fernet::Sealer sealer(key());
    for (auto _ : state) benchmark::DoNotOptimize(sealer.encrypt(buffer, kPiece, false).size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

void SealAuthenticate(benchmark::State& state) {
    const auto in = data(kPiece);
    fernet::Sealer sealer(key());
    for (auto _ : state) sealer.authenticate(in);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

// A whole token of kPiece bytes opened: decoded, fingerprinted and
// authenticated, then decoded, compared and decrypted again.
void OpenWhole(benchmark::State& state) {
    // This setup also calls key() first, so generating the key stays outside the timed loop.
    const std::string text = fernet::encrypt(key(), data(kPiece));
    for (auto _ : state) benchmark::DoNotOptimize(fernet::decrypt(key(), text).verdict);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

// Token text of 3 MiB of ciphertext, with its framing.
void TokenTextEncode(benchmark::State& state) {
    const auto in = data(kPiece);
    std::vector<char> out(fernet::TokenTextEncoder::max_update_text(kPiece));
    fernet::TokenTextEncoder encoder(fernet::make_header(0, fernet::Iv{}));
    for (auto _ : state) benchmark::DoNotOptimize(encoder.update(in.data(), in.size(), out.data()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

void TokenTextDecode(benchmark::State& state) {
    // Having no padding, this text can be fed again and again as the middle of one long token.
    const std::string text = fernet::base64url::encode(data(kPiece));
    // 32 characters are eight whole Base64 groups, 24 bytes, so the text fed next starts on a
    // group boundary.
    const std::string start = fernet::encrypt(key(), {}).substr(0, 32);  // a valid header
    std::vector<std::uint8_t> work(fernet::TokenTextDecoder::work_size(text.size()));
    fernet::TokenTextDecoder decoder;
    fernet::TokenTextDecoder::Piece piece;
    decoder.update(start.data(), start.size(), work.data(), piece);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.update(text.data(), text.size(), work.data(), piece));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPiece));
}

BENCHMARK(Base64Encode);
BENCHMARK(Base64Decode);
BENCHMARK(SealEncrypt);
BENCHMARK(SealAuthenticate);
BENCHMARK(OpenWhole);
BENCHMARK(TokenTextEncode);
BENCHMARK(TokenTextDecode);

}  // namespace

// Defines main(), which runs the benchmarks registered above; --benchmark_filter=Seal picks the
// two Seal ones.
BENCHMARK_MAIN();
