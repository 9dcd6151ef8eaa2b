// Speed of the session wire path: encoding plus sealing and opening plus decoding of a 64 KiB
// file piece and of a small pointer move, next to the raw ChaCha20-Poly1305 speed for the same
// sizes, so that later changes can be compared against what the cipher alone costs.
#include <cstring>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "channel.h"
#include "codec.h"

namespace {

using protocol::Bytes;
using protocol::ChannelHalf;
using protocol::Message;

// Changing this also means changing the 65548 given to raw_seal and raw_open below: that literal
// is these 65,536 bytes plus 12 bytes of encoding, and nothing computes it.
constexpr std::size_t chunk_size = 64 * 1024;

// The bytes follow a fixed pattern, so each run works on the same data: i * 31 is cut to its low 8
// bits, so index 9 gives 279 - 256 = 23.
Message file_chunk() {
    Bytes data(chunk_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    return Message::FileChunk{7, std::move(data)};
}

Message mouse_move() {
    return Message::MouseMove{0.25f, 0.75f};
}

// Callers run sodium_init first, which libsodium asks for before its other functions are used. The
// key differs from call to call, so two halves that must understand each other have to share one
// result.
protocol::Key bench_key() {
    protocol::Key key;
    randombytes_buf(key.data(), key.size());
    return key;
}

void seal_bench(benchmark::State& state, const Message& message) {
    // sodium_init returns 1 when the library is already set up, so only a negative result counts
    // as failure and each benchmark can call it again.
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    ChannelHalf half(-1, bench_key());
    for (auto _ : state) {
        auto frame = protocol::seal_message(half, message);
        benchmark::DoNotOptimize(frame);
    }
    // Counts the encoded message, not the larger sealed frame, so that the rate compares directly
    // with raw_seal's at the same length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::encoded_size(message)));
}

void open_bench(benchmark::State& state, const Message& message) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    ChannelHalf sender(-1, bench_key());
    ChannelHalf receiver(-1, sender.key);
    auto frame = protocol::seal_message(sender, message);
    // The frame's first 4 bytes stay behind, because open_message takes only the sealed body after
    // them.
    const Bytes sealed(frame->begin() + 4, frame->end());
    // Opening works in place, so each round starts from a fresh copy of the sealed body (the
    // copy is part of the measured time, as the frame reader's buffer is in real use).
    Bytes work(sealed.size());
    for (auto _ : state) {
        std::memcpy(work.data(), sealed.data(), sealed.size());
        // Every round opens the sender's first frame again, so the receiver has to go back to the
        // count that frame was sealed under; otherwise the second round would fail.
        receiver.counter = 0;
        auto opened = protocol::open_message(receiver, work);
        if (!opened) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::encoded_size(message)));
}

void raw_seal(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    const auto length = static_cast<std::size_t>(state.range(0));
    const protocol::Key key = bench_key();
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    // Encryption runs in place and appends its tag, so the buffer needs room for both: a length of
    // 12 takes 12 + 16 = 28 bytes. Each round encrypts the previous round's output.
    Bytes buffer(length + crypto_aead_chacha20poly1305_ietf_ABYTES, 0x5a);
    for (auto _ : state) {
        unsigned long long out = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &out, buffer.data(), length, nullptr, 0, nullptr,
                                                  nonce, key.data());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void raw_open(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("libsodium");
    const auto length = static_cast<std::size_t>(state.range(0));
    const protocol::Key key = bench_key();
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    Bytes plain(length, 0x5a);
    Bytes sealed(length + crypto_aead_chacha20poly1305_ietf_ABYTES);
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), length, nullptr, 0, nullptr, nonce,
                                              key.data());
    Bytes opened(length + 1);
    for (auto _ : state) {
        // The output goes to a separate buffer, which leaves the sealed bytes intact for the next
        // round without the copy that open_bench makes. A non-zero result means that the tag
        // didn't match.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                      nullptr, 0, nonce, key.data()) != 0)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

// Each round builds a new Bytes, so its allocation is part of the measured time.
void encode_only(benchmark::State& state, const Message& message) {
    for (auto _ : state) {
        Bytes encoded = protocol::encode_message(message);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * protocol::encoded_size(message)));
}

void decode_only(benchmark::State& state, const Message& message) {
    const Bytes encoded = protocol::encode_message(message);
    for (auto _ : state) {
        auto decoded = protocol::read_message(encoded);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}

// The captured message is built anew whenever the benchmark function is entered, before its timed
// loop starts.
BENCHMARK_CAPTURE(seal_bench, file_chunk_64k, file_chunk());
BENCHMARK_CAPTURE(open_bench, file_chunk_64k, file_chunk());
BENCHMARK_CAPTURE(seal_bench, mouse_move, mouse_move());
BENCHMARK_CAPTURE(open_bench, mouse_move, mouse_move());
// 65,548 bytes is the encoded size of the 64 KiB FileChunk; 12 that of the MouseMove.
BENCHMARK(raw_seal)->Arg(65548)->Arg(12);
BENCHMARK(raw_open)->Arg(65548)->Arg(12);
BENCHMARK_CAPTURE(encode_only, file_chunk_64k, file_chunk());
BENCHMARK_CAPTURE(decode_only, file_chunk_64k, file_chunk());
BENCHMARK_CAPTURE(encode_only, mouse_move, mouse_move());
BENCHMARK_CAPTURE(decode_only, mouse_move, mouse_move());

}  // namespace
