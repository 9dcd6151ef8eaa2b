// Video speed: I420 to RGB for one 1080p picture (ours next to libyuv's I420ToRAW, which writes
// the same R, G, B byte order), and decoding plus conversion of a 1080p stream in frames per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <libyuv.h>

#include "h264_stream.h"
#include "recording/recorder.h"
#include "session/video.h"

namespace {

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;

const h264_stream::I420Picture& picture() {
    static const h264_stream::I420Picture test = h264_stream::test_picture(width, height, 3);
    return test;
}

session::I420View view_of(const h264_stream::I420Picture& p) {
    return {p.y.data(), p.u.data(), p.v.data(), p.width, p.chroma_width(), p.chroma_width(), p.width, p.height};
}

void convert(benchmark::State& state, session::Kernel kernel) {
    if (!session::kernel_available(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    const auto view = view_of(picture());
    for (auto _ : state) {
        session::i420_to_rgb(view, rgb, kernel);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_I420ToRgb_Ours(benchmark::State& state) { convert(state, session::Kernel::Auto); }
void BM_I420ToRgb_OursPortable(benchmark::State& state) { convert(state, session::Kernel::Portable); }

void BM_I420ToRgb_LibyuvI420ToRAW(benchmark::State& state) {
    const auto& p = picture();
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (auto _ : state) {
        libyuv::I420ToRAW(p.y.data(), static_cast<int>(p.width), p.u.data(), static_cast<int>(p.chroma_width()), p.v.data(),
                          static_cast<int>(p.chroma_width()), rgb.data(), static_cast<int>(width * 3), static_cast<int>(width),
                          static_cast<int>(height));
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Two seconds of 1080p screen video at 30 frames per second, keyframe first.
const std::vector<h264_stream::Unit>& stream_1080p() {
    static const std::vector<h264_stream::Unit> units = [] {
        auto encoded = h264_stream::encode_test_stream(width, height, 60);
        if (!encoded) {
            std::fprintf(stderr, "encoding the test stream failed: %s\n", encoded.error().c_str());
            std::abort();
        }
        return std::move(*encoded);
    }();
    return units;
}

void BM_DecodeAndConvert1080p(benchmark::State& state) {
    const auto& units = stream_1080p();
    auto receiver = session::VideoReceiver::create();
    if (!receiver) {
        state.SkipWithError(receiver.error().c_str());
        return;
    }
    recording::Recorder recorder;  // idle: costs one atomic read per frame, as in a session
    std::size_t next = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto& unit = units[next];
        next = (next + 1) % units.size();  // back to the keyframe at the end
        auto step = receiver->handle({width, height, unit.keyframe, unit.data}, recorder);
        frames += step.frame.has_value() ? 1 : 0;
        benchmark::DoNotOptimize(step);
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_I420ToRgb_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToRgb_OursPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_I420ToRgb_LibyuvI420ToRAW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndConvert1080p)->Unit(benchmark::kMillisecond);

}  // namespace
