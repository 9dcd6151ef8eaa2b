#include "ai/snapshot.h"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace ai::snapshot {
namespace {

using Pixel = std::array<std::uint8_t, 3>;

std::vector<std::uint8_t> picture(std::uint64_t width, std::uint64_t height,
                                  const std::function<Pixel(std::uint64_t, std::uint64_t)>& at) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(width * height * 3);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const Pixel p = at(x, y);
            rgb.insert(rgb.end(), p.begin(), p.end());
        }
    }
    return rgb;
}

// A busy picture whose every pixel differs from its neighbours, so any mistake in the boxes shows.
Pixel busy(std::uint64_t x, std::uint64_t y) {
    return {static_cast<std::uint8_t>(x % 251), static_cast<std::uint8_t>(y % 241), static_cast<std::uint8_t>((x * 7 + y * 3) % 256)};
}

Pixel pixel_of(const Image& image, std::uint64_t x, std::uint64_t y) {
    const std::uint8_t* p = image.rgb.data() + (y * image.width + x) * 3;
    return {p[0], p[1], p[2]};
}

// The rounded-down average of the source rectangle of columns [c0, c1) and rows [r0, r1).
Pixel average(std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
    std::array<std::uint32_t, 3> sum{};
    for (std::uint64_t r = r0; r < r1; ++r) {
        for (std::uint64_t c = c0; c < c1; ++c) {
            const Pixel p = busy(c, r);
            for (int k = 0; k < 3; ++k) sum[k] += p[k];
        }
    }
    const auto n = static_cast<std::uint32_t>((c1 - c0) * (r1 - r0));
    return {static_cast<std::uint8_t>(sum[0] / n), static_cast<std::uint8_t>(sum[1] / n), static_cast<std::uint8_t>(sum[2] / n)};
}

TEST(SnapshotDownscale, BoxesOfTheKnownSizes) {
    struct Case {
        std::uint64_t width, height, out_height;
        // The source columns of output column x (rows likewise with `rows`).
        std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t)> columns, rows;
    };
    auto halves = [](std::uint64_t i) { return std::pair{(3 * i) / 2, (3 * i + 3) / 2}; };
    auto blocks = [](std::uint64_t n) { return [n](std::uint64_t i) { return std::pair{n * i, n * i + n}; }; };
    auto one = [](std::uint64_t i) { return std::pair{i, i + 1}; };
    const std::vector<Case> cases = {
        {1920, 1080, 720, halves, halves},
        {2560, 1600, 800, blocks(2), blocks(2)},
        {3840, 2160, 720, blocks(3), blocks(3)},
        // One column and one row more than the output: the last output pixel takes both.
        {1281, 721, 720, [&](std::uint64_t x) { return x == 1279 ? std::pair<std::uint64_t, std::uint64_t>{1279, 1281} : one(x); },
         [&](std::uint64_t y) { return y == 719 ? std::pair<std::uint64_t, std::uint64_t>{719, 721} : one(y); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const Image out = downscale(c.width, c.height, picture(c.width, c.height, busy));
        ASSERT_EQ(out.width, 1280u);
        ASSERT_EQ(out.height, c.out_height);
        ASSERT_EQ(out.rgb.size(), 1280u * c.out_height * 3);
        int wrong = 0;
        for (std::uint64_t y = 0; y < out.height; ++y) {
            for (std::uint64_t x = 0; x < out.width; ++x) {
                const auto [c0, c1] = c.columns(x);
                const auto [r0, r1] = c.rows(y);
                if (pixel_of(out, x, y) != average(c0, c1, r0, r1) && ++wrong < 5) ADD_FAILURE() << x << "," << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_EQ(downscale(1366, 768, picture(1366, 768, busy)).height, 719u);
}

// The filter as it was first written, one output pixel at a time with its rectangle summed
// straight from the frame: the reference the faster kernels must match byte for byte.
Image reference_downscale(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb) {
    const std::uint64_t out_w = max_width;
    const std::uint64_t out_h = height * max_width / width;
    Image image{out_w, out_h, std::vector<std::uint8_t>(out_w * out_h * 3, 0)};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> columns(out_w);
    for (std::uint64_t x = 0; x < out_w; ++x) {
        const std::uint64_t c0 = x * width / out_w;
        columns[x] = {c0, std::min(width, std::max((x + 1) * width / out_w, c0 + 1))};
    }
    std::uint8_t* out = image.rgb.data();
    for (std::uint64_t y = 0; y < out_h; ++y) {
        const std::uint64_t r0 = y * height / out_h;
        const std::uint64_t r1 = std::min(height, std::max((y + 1) * height / out_h, r0 + 1));
        for (const auto& [c0, c1] : columns) {
            std::uint32_t sum[3] = {0, 0, 0};
            for (std::uint64_t r = r0; r < r1; ++r) {
                const std::uint8_t* p = rgb.data() + (r * width + c0) * 3;
                for (std::uint64_t c = c0; c < c1; ++c, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            const auto count = static_cast<std::uint32_t>(std::max<std::uint64_t>((r1 - r0) * (c1 - c0), 1));
            for (int k = 0; k < 3; ++k) *out++ = static_cast<std::uint8_t>(sum[k] / count);
        }
    }
    return image;
}

std::string_view kernel_name(viewer::Simd simd) {
    switch (simd) {
    case viewer::Simd::Avx2: return "AVX2";
    case viewer::Simd::Avx512: return "AVX-512";
    case viewer::Simd::Portable: break;
    }
    return "portable";
}

std::vector<viewer::Simd> kernels() {
    std::vector<viewer::Simd> all;
    for (viewer::Simd simd : {viewer::Simd::Portable, viewer::Simd::Avx2, viewer::Simd::Avx512}) {
        if (viewer::usable_simd(simd) == simd) all.push_back(simd);
    }
    return all;
}

// Every kernel against the reference, every byte, on the sizes that matter: the screens people use
// (the straight 3:2, 2:1 and 3:1 ratios among them), one pixel off each of those in either
// direction, rows that don't divide evenly, heights of one output row or none, and very tall or
// wide frames. The frames are exactly their size, so a read past the last row is an error under
// the address sanitizer.
TEST(SnapshotDownscale, EveryKernelGivesTheReferenceBytes) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes = {
        {1281, 721}, {1920, 1080}, {2560, 1600}, {3840, 2160}, {1366, 768}, {5000, 3},  // the edge cases
        {1920, 1200}, {2560, 1440}, {3840, 2400}, {1600, 900}, {1680, 1050}, {2880, 1800}, {3440, 1440},
        {5120, 1440},                                                          // other screens
        {1919, 1080}, {1921, 1080}, {1920, 1079}, {1920, 1081}, {2559, 1600}, {2561, 1601},
        {3839, 2160}, {3841, 2161}, {3840, 2159},                              // one off
        {1920, 2}, {1920, 1}, {2560, 2}, {2560, 3}, {3840, 3}, {3840, 5}, {1281, 1}, {1282, 2},  // tiny heights
        {1920, 4001}, {2560, 777}, {3840, 9}, {1300, 3000}, {12800, 20},      // tall, odd and wide
    };
    std::mt19937 random(5);
    for (const auto& [width, height] : sizes) {
        // Noise, and all 255 for the largest sums.
        std::vector<std::uint8_t> noise(width * height * 3);
        for (std::size_t i = 0; i < noise.size(); i += 4) {
            const std::uint32_t bits = random();
            std::memcpy(noise.data() + i, &bits, std::min<std::size_t>(4, noise.size() - i));
        }
        const std::vector<std::uint8_t> white(width * height * 3, 255);
        for (const std::vector<std::uint8_t>* frame : {&std::as_const(noise), &white}) {
            const Image expected = reference_downscale(width, height, *frame);
            for (viewer::Simd simd : kernels()) {
                SCOPED_TRACE(fmt::format("{}x{} {}, {} kernel", width, height, frame == &noise ? "noise" : "white",
                                         kernel_name(simd)));
                const Image got = downscale(width, height, *frame, simd);
                EXPECT_EQ(got.width, expected.width);
                ASSERT_EQ(got.height, expected.height);
                ASSERT_EQ(got.rgb.size(), expected.rgb.size());
                const auto [differs, _] = std::ranges::mismatch(got.rgb, expected.rgb);
                EXPECT_EQ(differs, got.rgb.end()) << "first wrong byte " << (differs - got.rgb.begin());
            }
        }
    }
}

struct Decoded {
    int width = 0, height = 0, subsampling = -1;
    std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &out.subsampling, &colourspace), 0);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0), 0);
    tjDestroy(handle);
    return out;
}

Pixel smooth(std::uint64_t x, std::uint64_t y) {
    return {static_cast<std::uint8_t>(x * 255 / 1919), static_cast<std::uint8_t>(y * 255 / 1079), 90};
}

TEST(Snapshot, WideFrameComesOutScaledAsA420Jpeg) {
    const std::vector<std::uint8_t> frame = picture(1920, 1080, smooth);
    const auto jpeg = take(1920, 1080, frame);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const Decoded got = decode(*jpeg);
    EXPECT_EQ(got.width, 1280);
    EXPECT_EQ(got.height, 720);
    EXPECT_EQ(got.subsampling, TJSAMP_420);
    // The picture decoded from the JPEG stays close to the box averages.
    const Image scaled = downscale(1920, 1080, frame);
    ASSERT_EQ(got.rgb.size(), scaled.rgb.size());
    long total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < got.rgb.size(); ++i) {
        const int d = std::abs(int(got.rgb[i]) - int(scaled.rgb[i]));
        total += d;
        worst = std::max(worst, d);
    }
    EXPECT_LT(double(total) / double(got.rgb.size()), 1.5);
    EXPECT_LT(worst, 12);
}

TEST(Snapshot, FramesUpTo1280WideKeepTheirSize) {
    for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{640, 360}, {1280, 720}}) {
        SCOPED_TRACE(w);
        std::vector<std::uint8_t> frame = picture(w, h, smooth);
        frame.resize(frame.size() + 100, 0xff);  // bytes beyond width × height × 3 are ignored
        const auto jpeg = take(w, h, frame);
        ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
        const Decoded got = decode(*jpeg);
        EXPECT_EQ(got.width, int(w));
        EXPECT_EQ(got.height, int(h));
        EXPECT_EQ(got.subsampling, TJSAMP_420);
    }
}

TEST(Snapshot, Failures) {
    const std::string no_picture = "no picture of the remote screen yet";
    const std::vector<std::uint8_t> small(64 * 48 * 3, 0);
    EXPECT_EQ(take(0, 48, small), std::unexpected(no_picture));
    EXPECT_EQ(take(64, 0, small), std::unexpected(no_picture));
    EXPECT_EQ(take(64, 48, std::span(small).first(small.size() - 1)), std::unexpected(no_picture));
    EXPECT_EQ(take(1ull << 40, 1ull << 40, small), std::unexpected(no_picture));  // the size overflows
    // So wide that no row is left after scaling: the encoder refuses a picture of height 0.
    const auto flat = take(5000, 3, std::vector<std::uint8_t>(5000 * 3 * 3, 7));
    ASSERT_FALSE(flat.has_value());
    EXPECT_TRUE(flat.error().starts_with("couldn't compress the snapshot: ")) << flat.error();
    EXPECT_GT(flat.error().size(), std::string_view("couldn't compress the snapshot: ").size());
}

}  // namespace
}  // namespace ai::snapshot
