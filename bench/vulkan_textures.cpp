// The Vulkan renderer's texture path for a 1920x1080 remote screen: the RGB to RGBA expansion alone,
// and a whole frame's upload (expansion into the staging buffer, the copy into the image and its
// layout changes) on the software adapter without a window, waiting for the GPU each frame.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "gui/vulkan.h"
#include "headless_vulkan.h"

namespace {

constexpr std::uint32_t width = 1920, height = 1080;

std::vector<std::uint8_t> screen_rgb(unsigned seed) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return rgb;
}

void BM_ExpandRgb1080p(benchmark::State& state) {
    const auto rgb = screen_rgb(1);
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (auto _ : state) {
        gui::expand_rgb(rgb.data(), rgba.data(), std::size_t(width) * height);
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
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pictures[0].size()));
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ExpandRgb1080p);
BENCHMARK(BM_UploadRgb1080pPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
