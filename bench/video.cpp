// Video speed: I420 to RGB for one 1080p picture (each of our kernels next to libyuv's I420ToRAW,
// which writes the same R, G, B byte order); the picture converted and scaled in one pass to the
// sizes the window shows it at (each kernel next to libyuv's bilinear I420Scale followed by its
// I420ToARGB); and decoding plus conversion of a natural-looking 1080p stream in frames per second
// of wall-clock time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <libyuv.h>

#include "h264_stream.h"
#include "recording/recorder.h"
#include "session/video.h"
#include "session/video_scale.h"

namespace {

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;

const h264_stream::I420Picture& picture() {
    static const h264_stream::I420Picture natural = h264_stream::NaturalScene(width, height).picture(3);
    return natural;
}

session::I420View view_of(const h264_stream::I420Picture& p) {
    return {p.y.data(), p.u.data(), p.v.data(), p.width, p.chroma_width(), p.chroma_width(), p.width, p.height};
}

void libyuv_i420_to_raw(const h264_stream::I420Picture& p, std::vector<std::uint8_t>& rgb) {
    libyuv::I420ToRAW(p.y.data(), static_cast<int>(p.width), p.u.data(), static_cast<int>(p.chroma_width()), p.v.data(),
                      static_cast<int>(p.chroma_width()), rgb.data(), static_cast<int>(p.width * 3), static_cast<int>(p.width),
                      static_cast<int>(p.height));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round converts the picture with our kernel (the measured time) and then with libyuv's
// I420ToRAW, so that both meet the same load. `x_libyuv` is libyuv's time over ours (above 1: ours
// is faster), from the fastest round of each, which other work on a shared machine disturbs least.
void convert(benchmark::State& state, session::Kernel kernel) {
    if (!session::kernel_available(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const auto& p = picture();
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    std::vector<std::uint8_t> anchor_rgb(rgb.size());
    const auto view = view_of(p);
    double ours = 1e9, anchor = 1e9;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        session::i420_to_rgb(view, rgb, kernel);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        ours = std::min(ours, took);
        start = std::chrono::steady_clock::now();
        libyuv_i420_to_raw(p, anchor_rgb);
        benchmark::DoNotOptimize(anchor_rgb.data());
        benchmark::ClobberMemory();
        anchor = std::min(anchor, seconds_since(start));
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["best_us"] = ours * 1e6;
    state.counters["libyuv_best_us"] = anchor * 1e6;
    state.counters["x_libyuv"] = anchor / ours;
}

void BM_I420ToRgb_Ours(benchmark::State& state) { convert(state, session::Kernel::Auto); }
void BM_I420ToRgb_OursAvx512(benchmark::State& state) { convert(state, session::Kernel::Avx512); }
void BM_I420ToRgb_OursAvx2(benchmark::State& state) { convert(state, session::Kernel::Avx2); }
void BM_I420ToRgb_OursPortable(benchmark::State& state) { convert(state, session::Kernel::Portable); }

void BM_I420ToRgb_LibyuvI420ToRAW(benchmark::State& state) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (auto _ : state) {
        libyuv_i420_to_raw(picture(), rgb);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Two seconds of natural-looking 1080p video at 30 frames per second and 4 Mbit/s, keyframe first.
const std::vector<h264_stream::Unit>& stream_1080p() {
    static const std::vector<h264_stream::Unit> units = [] {
        auto encoded = h264_stream::encode_natural_stream(width, height, 60);
        if (!encoded) {
            std::fprintf(stderr, "encoding the test stream failed: %s\n", encoded.error().c_str());
            std::abort();
        }
        return std::move(*encoded);
    }();
    return units;
}

// Each round scales the picture with our kernel (the measured time), then with libyuv's scaler and
// conversion; `x_libyuv` as for the conversion, from the fastest rounds.
void scale(benchmark::State& state, session::Kernel kernel) {
    if (!session::kernel_available(kernel)) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const auto tw = static_cast<std::uint32_t>(state.range(0)), th = static_cast<std::uint32_t>(state.range(1));
    const auto& p = picture();
    std::vector<std::uint8_t> out(std::size_t(tw) * th * 4), anchor_out(out.size());
    h264_stream::I420Picture scaled(tw, th);
    session::PictureScaler scaler;
    double ours = 1e9, anchor = 1e9;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        scaler.scale(view_of(p), {out.data(), std::size_t(tw) * 4, tw, th, session::PixelOrder::Bgra}, kernel);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        ours = std::min(ours, took);
        start = std::chrono::steady_clock::now();
        libyuv::I420Scale(p.y.data(), int(p.width), p.u.data(), int(p.chroma_width()), p.v.data(), int(p.chroma_width()),
                          int(p.width), int(p.height), scaled.y.data(), int(tw), scaled.u.data(), int(scaled.chroma_width()),
                          scaled.v.data(), int(scaled.chroma_width()), int(tw), int(th), libyuv::kFilterBilinear);
        libyuv::I420ToARGB(scaled.y.data(), int(tw), scaled.u.data(), int(scaled.chroma_width()), scaled.v.data(),
                           int(scaled.chroma_width()), anchor_out.data(), int(tw * 4), int(tw), int(th));
        benchmark::DoNotOptimize(anchor_out.data());
        benchmark::ClobberMemory();
        anchor = std::min(anchor, seconds_since(start));
    }
    state.counters["x_libyuv"] = anchor / ours;
}
void BM_ScaleTo_Ours(benchmark::State& state) { scale(state, session::Kernel::Auto); }
void BM_ScaleTo_OursAvx512(benchmark::State& state) { scale(state, session::Kernel::Avx512); }
void BM_ScaleTo_OursAvx2(benchmark::State& state) { scale(state, session::Kernel::Avx2); }
void BM_ScaleTo_OursPortable(benchmark::State& state) { scale(state, session::Kernel::Portable); }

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
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto& unit = units[next];
        next = (next + 1) % units.size();  // back to the keyframe at the end
        auto step = receiver->handle({width, height, unit.keyframe, unit.data}, recorder);
        frames += step.frame.has_value() ? 1 : 0;
        bytes += unit.data.size();
        benchmark::DoNotOptimize(step);
    }
    // With real time measured, the rate is frames per second of wall-clock time.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["unit_bytes"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

BENCHMARK(BM_I420ToRgb_Ours)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_I420ToRgb_OursAvx512)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_I420ToRgb_OursAvx2)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_I420ToRgb_OursPortable)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_I420ToRgb_LibyuvI420ToRAW)->Unit(benchmark::kMicrosecond);
// The 1080p picture in the 1120 × 720 window and maximised.
BENCHMARK(BM_ScaleTo_Ours)->Args({1092, 614})->Args({1691, 951})->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ScaleTo_OursAvx512)->Args({1092, 614})->Args({1691, 951})->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ScaleTo_OursAvx2)->Args({1092, 614})->Args({1691, 951})->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ScaleTo_OursPortable)->Args({1092, 614})->Args({1691, 951})->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_DecodeAndConvert1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
