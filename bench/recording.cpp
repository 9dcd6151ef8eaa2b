// Recording playback speed. Opening (indexing) a synthesised one-hour session recording, next to
// reading the same file's bytes once; and a player seek to the picture just before the next
// keyframe of a 1080p stream, next to decoding the same units with a bare decoder (the least any
// seek must do) and to decoding them with every picture converted to RGB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "audio.h"
#include "fake_audio.h"
#include "h264_stream.h"
#include "player/player.h"
#include "recording/reader.h"
#include "recording_file.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// A folder of the benchmark's own, removed at exit; also the data folder (the audio engine's
// start marker goes there).
const fs::path& scratch() {
    static const struct Scratch {
        fs::path path;
        Scratch() {
            std::string pattern = (fs::temp_directory_path() / "varnholt-bench-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) fail("no temporary folder");
            path = pattern;
            ::setenv("VARNHOLT_DATA_DIR", path.c_str(), 1);
        }
        ~Scratch() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

// One hour as a session records it: 30 video records a second with a keyframe every 10 s, a
// 20 ms audio chunk each way, a chat line a minute. Payloads stay small: indexing skips them.
const fs::path& one_hour() {
    static const fs::path path = [] {
        const std::string unit(40, '\x11');
        const auto unit_bytes = std::span(reinterpret_cast<const std::uint8_t*>(unit.data()), unit.size());
        std::vector<std::int16_t> silence(audio::chunk_samples, 0);
        std::int32_t index = 0;
        const protocol::Bytes sound = audio::encode_chunk(silence, index);
        recording_file::Builder file(recording_file::header("Front desk"));
        for (std::uint32_t ms = 0; ms < 3'600'000; ms += 10) {
            if (ms % 100 == 0 || ms % 100 == 30 || ms % 100 == 70) {
                file.video(ms, ms % 10'000 == 0, 1920, 1080, unit_bytes);
            }
            if (ms % 20 == 0) {
                file.audio(ms, recording::own_microphone_source, sound);
                file.audio(ms, 7, sound);
            }
            if (ms % 60'000 == 0) file.chat(ms, {"14:07", "Ann", "Is the printer back?", false});
        }
        const fs::path written = scratch() / "one hour.vhrec";
        if (!file.write(written)) fail("couldn't write the recording");
        return written;
    }();
    return path;
}

void BM_IndexOneHourRecording(benchmark::State& state) {
    const fs::path& path = one_hour();
    std::size_t records = 0;
    for (auto _ : state) {
        auto opened = recording::Recording::open(path);
        if (!opened) {
            state.SkipWithError(opened.error().c_str());
            return;
        }
        records = opened->index.size();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

// The anchor: every byte of the same file read once, in 64 KiB reads.
void BM_IndexOneHourRecording_ReadBytesOnce(benchmark::State& state) {
    const fs::path& path = one_hour();
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
}

constexpr std::uint32_t width = 1920, height = 1080;
constexpr std::uint32_t gop = 300;  // 10 s at 30 frames a second

// Ten seconds of 1080p screen video and the first picture of the next ten: keyframes at 0 and 300.
const std::vector<h264_stream::Unit>& stream_1080p() {
    static const std::vector<h264_stream::Unit> units = [] {
        auto encoder = h264_stream::Encoder::create(width, height);
        if (!encoder) fail("encoder: " + encoder.error());
        std::vector<h264_stream::Unit> out;
        for (std::uint32_t i = 0; i <= gop; ++i) {
            auto unit = encoder->encode(h264_stream::test_picture(width, height, i), i % gop == 0);
            if (!unit) fail("encoding: " + unit.error());
            out.push_back(std::move(*unit));
        }
        return out;
    }();
    return units;
}

std::uint32_t frame_time(std::uint32_t frame) { return frame * 100 / 3; }

std::unique_ptr<player::Player> player_1080p() {
    const auto& units = stream_1080p();
    recording_file::Builder file(recording_file::header("Front desk"));
    for (std::uint32_t i = 0; i < units.size(); ++i) file.video(frame_time(i), units[i].keyframe, width, height, units[i].data);
    const fs::path path = scratch() / "1080p.vhrec";
    if (!file.write(path)) fail("couldn't write the recording");
    player::PlayerOptions options;
    auto speaker = fake_audio::speaker("Speaker");
    options.audio.host = std::make_shared<fake_audio::FakeHost>(std::vector<fake_audio::DeviceSpec>{speaker});
    auto opened = player::Player::open(path, options);
    if (!opened) fail(opened.error());
    return std::move(*opened);
}

void BM_Seek1080pJustBeforeTheNextKeyframe(benchmark::State& state) {
    auto p = player_1080p();
    const double target = frame_time(gop - 1);
    for (auto _ : state) {
        p->seek(target);
        benchmark::DoNotOptimize(p->pending_frame);
    }
    if (!p->pending_frame || p->error) state.SkipWithError("the seek gave no picture");
    state.counters["pictures decoded"] = gop;
}

// The anchor: the same 300 units through a bare decoder, nothing converted.
void BM_Seek1080pJustBeforeTheNextKeyframe_BareDecoder(benchmark::State& state) {
    const auto& units = stream_1080p();
    for (auto _ : state) {
        auto decoder = session::VideoDecoder::create();
        for (std::uint32_t i = 0; i < gop; ++i) benchmark::DoNotOptimize(decoder->decode(units[i].data));
    }
}

// For comparison: the same units with every picture converted to RGB.
void BM_Seek1080pJustBeforeTheNextKeyframe_ConvertingEveryPicture(benchmark::State& state) {
    const auto& units = stream_1080p();
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (auto _ : state) {
        auto decoder = session::VideoDecoder::create();
        for (std::uint32_t i = 0; i < gop; ++i) {
            auto picture = decoder->decode(units[i].data);
            if (picture && *picture) session::i420_to_rgb(**picture, rgb);
        }
        benchmark::DoNotOptimize(rgb.data());
    }
}

BENCHMARK(BM_IndexOneHourRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOneHourRecording_ReadBytesOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seek1080pJustBeforeTheNextKeyframe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seek1080pJustBeforeTheNextKeyframe_BareDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seek1080pJustBeforeTheNextKeyframe_ConvertingEveryPicture)->Unit(benchmark::kMillisecond);

}  // namespace
