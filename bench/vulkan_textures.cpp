// The Vulkan renderer's texture path for a 1920x1080 remote screen: the RGB to RGBA expansion
// alone (each kernel beside libyuv's RGB24ToARGB, which writes the same byte order), and a whole
// frame's upload (expansion into the staging buffer, the copy into the image and its layout
// changes) on the software adapter without a window, waiting for the GPU each frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include "gui/pixels.h"
#include "gui/vulkan.h"
#include "headless_vulkan.h"

namespace {

constexpr std::uint32_t width = 1920, height = 1080;
constexpr std::size_t pixels = std::size_t(width) * height;

std::vector<std::uint8_t> screen_rgb(unsigned seed) {
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return rgb;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round expands with our kernel (the measured time) and then with libyuv's RGB24ToARGB, so
// that both meet the same load. `x_libyuv` is libyuv's time over ours (above 1: ours is faster),
// from the fastest round of each, which other work on a shared machine disturbs least.
void expand(benchmark::State& state, viewer::Simd simd) {
    if (viewer::usable_simd(simd) != simd) {
        state.SkipWithError("this processor lacks the kernel's instructions");
        return;
    }
    const auto rgb = screen_rgb(1);
    std::vector<std::uint8_t> rgba(pixels * 4), anchor_rgba(pixels * 4);
    double ours = 1e9, anchor = 1e9;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        gui::expand_rgb(rgb.data(), rgba.data(), pixels, simd);
        benchmark::DoNotOptimize(rgba.data());
        benchmark::ClobberMemory();
        const double took = seconds_since(start);
        state.SetIterationTime(took);
        ours = std::min(ours, took);
        start = std::chrono::steady_clock::now();
        libyuv::RGB24ToARGB(rgb.data(), int(width * 3), anchor_rgba.data(), int(width * 4), int(width), int(height));
        benchmark::DoNotOptimize(anchor_rgba.data());
        benchmark::ClobberMemory();
        anchor = std::min(anchor, seconds_since(start));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(rgb.size()));
    state.counters["best_us"] = ours * 1e6;
    state.counters["libyuv_best_us"] = anchor * 1e6;
    state.counters["x_libyuv"] = anchor / ours;
}

void BM_ExpandRgb1080p(benchmark::State& state) { expand(state, viewer::best_simd()); }
void BM_ExpandRgb1080pAvx512(benchmark::State& state) { expand(state, viewer::Simd::Avx512); }
void BM_ExpandRgb1080pAvx2(benchmark::State& state) { expand(state, viewer::Simd::Avx2); }
void BM_ExpandRgb1080pPortable(benchmark::State& state) { expand(state, viewer::Simd::Portable); }

void BM_ExpandRgb1080pLibyuvRGB24ToARGB(benchmark::State& state) {
    const auto rgb = screen_rgb(1);
    std::vector<std::uint8_t> rgba(pixels * 4);
    for (auto _ : state) {
        libyuv::RGB24ToARGB(rgb.data(), int(width * 3), rgba.data(), int(width * 4), int(width), int(height));
        benchmark::DoNotOptimize(rgba.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(rgb.size()));
}

void BM_UploadRgb1080pPerFrame(benchmark::State& state) {
    auto vulkan = testing_support::HeadlessVulkan::make(false);
    if (!vulkan) {
        state.SkipWithError(("no software Vulkan adapter: " + vulkan.error()).c_str());
        return;
    }
    gui::VulkanTextures textures((*vulkan)->device(), 2);
    if (auto ready = textures.init(); !ready) {
        state.SkipWithError(ready.error().c_str());
        return;
    }
    // Two pictures in turn, so that every frame really changes the image.
    const std::vector<std::uint8_t> pictures[2] = {screen_rgb(1), screen_rgb(2)};
    std::uint32_t slot = 0;
    std::uint64_t completed = 0;
    auto frame = [&](std::size_t n) {
        textures.begin_frame(slot, completed);
        ImTextureID id = textures.set_rgb("screen", width, height, pictures[n % 2]);
        auto ran = (*vulkan)->run([&](VkCommandBuffer commands) { textures.record_uploads(commands); });
        completed = textures.end_frame();
        slot = (slot + 1) % 2;
        return id != nullptr && ran.has_value();
    };
    // The first frame makes the image and grows the staging buffers; the rest reuse them.
    if (!frame(0) || !frame(1)) {
        state.SkipWithError("the upload failed");
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        if (!frame(n++)) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    // What reaches the image: 4 bytes per pixel.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels * 4));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ExpandRgb1080p)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pAvx512)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pAvx2)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pPortable)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pLibyuvRGB24ToARGB);
BENCHMARK(BM_UploadRgb1080pPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
