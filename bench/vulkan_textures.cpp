// The Vulkan renderer's texture path for a 1920x1080 remote screen: the RGB to RGBA expansion
// alone (each kernel beside libyuv's RGB24ToARGB, which writes the same byte order), and a whole
// frame's upload on the software adapter without a window, waiting for the GPU each frame: as the
// renderer does it there (the expansion straight into the image that no frame in flight uses,
// and the frame's commands), beside the staging path it had before (expansion into the staging
// buffer, the copy into the image and its layout changes).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

// Seconds per frame of the staging path's run, for the ratio of the renderer's own upload to it.
double staging_frame_seconds = 0;

// New pictures frame after frame: two in turn, so that every frame really changes the image. The
// frame draws the picture's id (the renderer's drawing marks the image it reads), is submitted and
// waited for; as in the renderer, whose frames have a slot each, the frame known to have completed
// when the next one opens is the one before the last, so a direct picture alternates between two
// images.
double upload_frames(benchmark::State& state, std::optional<gui::TextureUpload> upload) {
    auto vulkan = testing_support::HeadlessVulkan::make(false);
    if (!vulkan) {
        state.SkipWithError(("no software Vulkan adapter: " + vulkan.error()).c_str());
        return 0;
    }
    gui::VulkanTextures textures((*vulkan)->device(), 2, upload);
    if (auto ready = textures.init(); !ready) {
        state.SkipWithError(ready.error().c_str());
        return 0;
    }
    state.SetLabel(textures.upload() == gui::TextureUpload::Direct ? "direct" : "staging");
    const std::vector<std::uint8_t> pictures[2] = {screen_rgb(1), screen_rgb(2)};
    std::uint32_t slot = 0;
    std::uint64_t completed = 0, last = 0;
    auto frame = [&](std::size_t n) {
        textures.begin_frame(slot, completed);
        ImTextureID id = textures.set_rgb("screen", width, height, pictures[n % 2]);
        const bool drawn = textures.use(id) != VK_NULL_HANDLE;
        auto ran = (*vulkan)->run([&](VkCommandBuffer commands) { textures.record_uploads(commands); });
        completed = last;
        last = textures.end_frame();
        slot = (slot + 1) % 2;
        return drawn && ran.has_value();
    };
    // The first frames make the images and grow the staging buffers; the rest reuse them.
    for (std::size_t n = 0; n < 4; ++n) {
        if (!frame(n)) {
            state.SkipWithError("the upload failed");
            return 0;
        }
    }
    std::size_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!frame(n++)) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    if (state.error_occurred()) return 0;
    const double per_frame = seconds_since(start) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    // What reaches the image: 4 bytes per pixel.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pixels * 4));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["images"] = double(textures.allocated());
    return per_frame;
}

void BM_UploadRgb1080pPerFrameStaging(benchmark::State& state) {
    staging_frame_seconds = upload_frames(state, gui::TextureUpload::Staging);
}

// The renderer's choice for the device (on the software adapter: direct). `x_staging` is the staging
// path's time per frame over this one's, from the run just before (above 1: faster).
void BM_UploadRgb1080pPerFrame(benchmark::State& state) {
    const double per_frame = upload_frames(state, std::nullopt);
    if (per_frame > 0 && staging_frame_seconds > 0) state.counters["x_staging"] = staging_frame_seconds / per_frame;
}

}  // namespace

BENCHMARK(BM_ExpandRgb1080p)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pAvx512)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pAvx2)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pPortable)->UseManualTime();
BENCHMARK(BM_ExpandRgb1080pLibyuvRGB24ToARGB);
BENCHMARK(BM_UploadRgb1080pPerFrameStaging)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadRgb1080pPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
