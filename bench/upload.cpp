// A file sent to the host on loopback through the real path: the upload's pieces on the outbox's
// bulk queue, the sender thread sealing them into the secure channel, and an in-process host
// opening every frame in place and decoding it until FileEnd. Beside it, in the same rounds, the raw
// ChaCha20-Poly1305 seal of the same pieces with libsodium: `x_raw_seal` is the upload's speed
// over the raw seal speed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "channel_pair.h"
#include "outbox.h"
#include "session/session.h"
#include "temp_folder.h"

namespace {

using protocol::Message;

constexpr std::size_t file_size = 64u << 20;
constexpr std::size_t piece = 65'536;
// A FileChunk message of one piece as the channel seals it: tag, id, length and the bytes.
constexpr std::size_t sealed_piece = 65'548;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host's end: reads until FileEnd and gives the piece bytes received, or -1 on an error. Every
// frame is opened (decrypted and authenticated) as a host must; a piece is counted where it was
// opened, as a host hands it to its file without a copy of its own.
std::int64_t receive_file(protocol::ChannelHalf& host) {
    std::int64_t bytes = 0;
    for (;;) {
        auto received = protocol::recv_in_place(host);
        if (!received) return -1;
        if (const auto* chunk = std::get_if<protocol::FileChunkView>(&*received)) {
            bytes += static_cast<std::int64_t>(chunk->data.size());
        } else if (std::get<Message>(*received).is<Message::FileEnd>()) {
            return bytes;
        }
    }
}

// Seals the file's worth of pieces in place, as the sender does, without the queue or socket.
void raw_seal(std::vector<std::uint8_t>& buffer, const protocol::Key& key) {
    std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
    for (std::size_t done = 0; done < file_size; done += piece) {
        unsigned long long out = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(buffer.data(), &out, buffer.data(), sealed_piece, nullptr, 0, nullptr, nonce,
                                                  key.data());
        ++nonce[0];
    }
    benchmark::DoNotOptimize(buffer.data());
}

void BM_UploadOverLoopback(benchmark::State& state) {
    testing_support::TempFolder folder;
    const auto path = folder / "upload.bin";
    {
        std::string content(file_size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 13));
        testing_support::write_bytes(path, content);
        // Written back to the disk here, so that the kernel's write-back of the setup's 64 MiB
        // doesn't run beside the measured rounds.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) {
            state.SkipWithError("the file could not be written back");
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
    }
    channel_pair::Pair pair = channel_pair::open();
    protocol::Outbox outbox = protocol::start_session_threads(std::move(pair.viewer.sender));
    const session::SharedState shared = session::make_state();
    protocol::Key key{};
    randombytes_buf(key.data(), key.size());
    std::vector<std::uint8_t> seal_buffer(sealed_piece + crypto_aead_chacha20poly1305_ietf_ABYTES, 0x5a);

    double upload = 1e9, seal = 1e9;
    std::uint32_t id = 0;
    for (auto _ : state) {
        std::int64_t received = 0;
        auto start = std::chrono::steady_clock::now();
        std::thread host([&] { received = receive_file(pair.host.receiver); });
        session::upload_thread_main(session::UploadJob{outbox, shared, ++id, path, std::nullopt});
        host.join();
        const double took = seconds_since(start);
        if (received != static_cast<std::int64_t>(file_size)) {
            state.SkipWithError("the host did not receive the whole file");
            break;
        }
        state.SetIterationTime(took);
        upload = std::min(upload, took);
        start = std::chrono::steady_clock::now();
        raw_seal(seal_buffer, key);
        seal = std::min(seal, seconds_since(start));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file_size));
    state.counters["best_MB/s"] = double(file_size) / upload / 1e6;
    state.counters["raw_seal_best_MB/s"] = double(file_size) / seal / 1e6;
    state.counters["x_raw_seal"] = seal / upload;
}

}  // namespace

BENCHMARK(BM_UploadOverLoopback)->Unit(benchmark::kMillisecond)->UseManualTime();
