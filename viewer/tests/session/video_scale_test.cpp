#include "session/video_scale.h"

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "h264_stream.h"
#include "picture_quality.h"

namespace {

using session::I420View;
using session::Kernel;
using session::PixelOrder;

std::vector<Kernel> kernels() {
    std::vector<Kernel> all = {Kernel::Portable};
    for (Kernel vector : {Kernel::Avx2, Kernel::Avx512}) {
        if (session::kernel_available(vector)) all.push_back(vector);
    }
    return all;
}

const char* label(Kernel kernel) {
    switch (kernel) {
        case Kernel::Avx2: return "avx2";
        case Kernel::Avx512: return "avx512";
        default: return "portable";
    }
}

// Planes in vectors of exactly their size plus stride padding, so that a read past a plane is an
// error under ASan.
struct Planes {
    std::uint32_t width, height;
    std::size_t y_stride, c_stride;
    std::vector<std::uint8_t> y, u, v;

    Planes(std::uint32_t w, std::uint32_t h, std::uint32_t seed, std::size_t padding = 0)
        : width(w), height(h), y_stride(w + padding), c_stride((w + 1) / 2 + padding) {
        const std::size_t ch = (h + 1) / 2;
        y.resize(y_stride * (h - 1) + w);
        u.resize(c_stride * (ch - 1) + (w + 1) / 2);
        v.resize(u.size());
        std::mt19937 random(seed);
        for (auto* plane : {&y, &u, &v}) {
            for (auto& sample : *plane) sample = static_cast<std::uint8_t>(random());
        }
    }
    explicit Planes(const h264_stream::I420Picture& picture)
        : width(picture.width), height(picture.height), y_stride(picture.width), c_stride(picture.chroma_width()),
          y(picture.y), u(picture.u), v(picture.v) {}

    I420View view() const { return {y.data(), u.data(), v.data(), y_stride, c_stride, c_stride, width, height}; }
};

// One axis of the reference: for each target position the first source sample and the weight of
// the next, in 1/128, as a linear filter samples a texture drawn over the target.
struct Tap {
    std::uint32_t first;
    int weight;
};
std::vector<Tap> reference_taps(std::uint32_t source, std::uint32_t target) {
    std::vector<Tap> taps;
    for (std::uint32_t x = 0; x < target; ++x) {
        const double at = (x + 0.5) * source / target - 0.5;
        if (at <= 0) {
            taps.push_back({0, 0});
        } else if (at >= source - 1) {
            taps.push_back({source - 1, 0});
        } else {
            const auto first = static_cast<std::uint32_t>(at);
            const int weight = static_cast<int>(std::lround((at - first) * 128));
            taps.push_back(weight == 128 ? Tap{first + 1, 0} : Tap{first, weight});
        }
    }
    return taps;
}

// The scaled picture one pixel at a time: the four source pixels around the sample point, each
// with the chroma the conversion to RGB gives it, blended down then across, then converted with
// the live video's formula (f32, fused multiply-adds, clamped and truncated).
std::vector<std::uint8_t> reference_scale(const Planes& p, std::uint32_t tw, std::uint32_t th, PixelOrder order) {
    const auto across = reference_taps(p.width, tw), down = reference_taps(p.height, th);
    auto sample = [&](const std::vector<std::uint8_t>& plane, std::size_t stride, std::uint32_t x, std::uint32_t y) {
        return double(plane[std::size_t(y) * stride + x]);
    };
    std::vector<std::uint8_t> out(std::size_t(tw) * th * 4);
    for (std::uint32_t oy = 0; oy < th; ++oy) {
        const std::uint32_t y0 = down[oy].first, y1 = std::min(y0 + 1, p.height - 1);
        const int wy = down[oy].weight;
        for (std::uint32_t ox = 0; ox < tw; ++ox) {
            const std::uint32_t x0 = across[ox].first, x1 = std::min(x0 + 1, p.width - 1);
            const int wx = across[ox].weight;
            auto bilinear = [&](auto at) {
                const double top = at(x0, y0) * (128 - wy) + at(x0, y1) * wy;
                const double bottom = at(x1, y0) * (128 - wy) + at(x1, y1) * wy;
                return (top * (128 - wx) + bottom * wx) / 16384.0;
            };
            const double luma = bilinear([&](std::uint32_t x, std::uint32_t y) { return sample(p.y, p.y_stride, x, y); });
            const double cu = bilinear([&](std::uint32_t x, std::uint32_t y) { return sample(p.u, p.c_stride, x / 2, y / 2); });
            const double cv = bilinear([&](std::uint32_t x, std::uint32_t y) { return sample(p.v, p.c_stride, x / 2, y / 2); });
            const float l = std::fmaf(float(luma), 1.1643835f, -16.0f * 1.1643835f);
            const float u = float(cu - 128), v = float(cv - 128);
            auto byte = [](float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); };
            const std::uint8_t r = byte(std::fmaf(v, 1.5960267f, l));
            const std::uint8_t g = byte(std::fmaf(v, -0.81296754f, std::fmaf(u, -0.39176223f, l)));
            const std::uint8_t b = byte(std::fmaf(u, 2.017232f, l));
            std::uint8_t* px = &out[(std::size_t(oy) * tw + ox) * 4];
            px[0] = order == PixelOrder::Rgba ? r : b;
            px[1] = g;
            px[2] = order == PixelOrder::Rgba ? b : r;
            px[3] = 255;
        }
    }
    return out;
}

struct Sizes {
    std::uint32_t sw, sh, tw, th;
};
// The window's picture sizes (a 1080p, 720p and 360p screen in the 1120 × 720 window and
// maximised), odd ones, one pixel, and scaling up as well as down.
constexpr Sizes cases[] = {
    {1, 1, 1, 1},        {1, 1, 3, 2},       {3, 2, 1, 1},      {3, 2, 3, 2},       {3, 2, 7, 5},
    {1919, 1079, 1092, 614}, {1920, 1080, 1092, 614}, {1920, 1080, 1691, 951}, {1280, 720, 1092, 614},
    {640, 360, 1092, 614},   {640, 360, 1691, 951},   {37, 19, 101, 3},  {1001, 613, 17, 33}, {17, 33, 1001, 613},
};

TEST(PictureScaler, EveryKernelScalesWithinOneStepOfTheReference) {
    for (const Sizes& size : cases) {
        const Planes planes(size.sw, size.sh, size.sw * 31 + size.tw, 5);
        for (PixelOrder order : {PixelOrder::Rgba, PixelOrder::Bgra}) {
            const auto reference = reference_scale(planes, size.tw, size.th, order);
            for (Kernel kernel : kernels()) {
                SCOPED_TRACE(fmt::format("{}x{} into {}x{}, {}, {}", size.sw, size.sh, size.tw, size.th, label(kernel),
                                         order == PixelOrder::Rgba ? "RGBA" : "BGRA"));
                // Rows padded past their pixels: the padding stays untouched.
                const std::size_t pitch = std::size_t(size.tw) * 4 + 12;
                std::vector<std::uint8_t> out(pitch * size.th, 0xA5);
                session::PictureScaler scaler;
                scaler.scale(planes.view(), {out.data(), pitch, size.tw, size.th, order}, kernel);
                int worst = 0, padding_written = 0;
                for (std::uint32_t y = 0; y < size.th; ++y) {
                    for (std::size_t i = 0; i < std::size_t(size.tw) * 4; ++i) {
                        worst = std::max(worst, std::abs(int(out[y * pitch + i]) - int(reference[y * size.tw * 4 + i])));
                    }
                    for (std::size_t i = std::size_t(size.tw) * 4; i < pitch; ++i) padding_written += out[y * pitch + i] != 0xA5;
                }
                EXPECT_LE(worst, 1);
                EXPECT_EQ(padding_written, 0);
            }
        }
    }
}

TEST(PictureScaler, ThePortableAndVectorKernelsAgreeOnNearlyEveryByte) {
    // Only the portable kernel's unfused rounding may put a rare byte a step apart.
    const Planes planes(1920, 1080, 7);
    std::vector<std::uint8_t> portable(1092 * 614 * 4), vector(portable.size());
    session::PictureScaler scaler;
    scaler.scale(planes.view(), {portable.data(), 1092 * 4, 1092, 614, PixelOrder::Bgra}, Kernel::Portable);
    for (Kernel kernel : kernels()) {
        if (kernel == Kernel::Portable) continue;
        scaler.scale(planes.view(), {vector.data(), 1092 * 4, 1092, 614, PixelOrder::Bgra}, kernel);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < vector.size(); ++i) differing += vector[i] != portable[i];
        EXPECT_LT(differing, vector.size() / 10000) << label(kernel);
    }
}

TEST(PictureScaler, ATableIsRemadeWhenTheSizesChange) {
    // One scaler through several sizes gives what a new scaler gives for each.
    session::PictureScaler kept;
    for (const Sizes& size : {Sizes{640, 360, 1092, 614}, Sizes{1920, 1080, 1092, 614}, Sizes{1920, 1080, 300, 200},
                              Sizes{3, 2, 300, 200}}) {
        const Planes planes(size.sw, size.sh, 3);
        std::vector<std::uint8_t> a(std::size_t(size.tw) * size.th * 4), b(a.size());
        kept.scale(planes.view(), {a.data(), size.tw * 4u, size.tw, size.th, PixelOrder::Rgba});
        session::PictureScaler fresh;
        fresh.scale(planes.view(), {b.data(), size.tw * 4u, size.tw, size.th, PixelOrder::Rgba});
        EXPECT_EQ(a, b) << size.sw << "x" << size.sh << " into " << size.tw << "x" << size.th;
    }
}

TEST(PictureScaler, TheScaledPictureIsTheFullSizeConversionScaledBilinearly) {
    // A detailed, natural-looking picture at each size the benchmark shows it in.
    const Planes planes(h264_stream::NaturalScene(1920, 1080).picture(5));
    for (const Sizes& size : {Sizes{1920, 1080, 1092, 614}, Sizes{1920, 1080, 1691, 951}, Sizes{1920, 1080, 2400, 1350}}) {
        std::vector<std::uint8_t> shown(std::size_t(size.tw) * size.th * 4);
        session::PictureScaler scaler;
        scaler.scale(planes.view(), {shown.data(), size.tw * 4u, size.tw, size.th, PixelOrder::Rgba});
        const auto wanted = picture_quality::bilinear(planes.view(), size.tw, size.th);
        const double seen = picture_quality::psnr([&](std::size_t i) { return double(shown[i / 3 * 4 + i % 3]); }, wanted);
        EXPECT_GE(seen, 38.0) << size.tw << "x" << size.th;
    }
}

TEST(PictureScaler, AShownSizeKeepsTheAspectInWholePixels) {
    struct Case {
        float aw, ah;
        std::uint64_t fw, fh;
        session::ShownSize size;
    };
    const Case shown[] = {
        {960, 800, 1920, 1080, {960, 540}},   // the Part's example: bands above and below
        {1092, 700, 1920, 1080, {1092, 614}}, // 614.25 rounds down
        {2000, 500, 1920, 1080, {889, 500}},  // bands left and right
        {100, 100, 1, 1, {100, 100}},         // enlarged
        {0.4f, 0.4f, 1920, 1080, {1, 1}},     // at least one pixel
        {0, 600, 1920, 1080, {}},             // no area
        {600, 600, 0, 1080, {}},              // no picture
    };
    for (const Case& c : shown) {
        EXPECT_EQ(session::shown_size(c.aw, c.ah, c.fw, c.fh), c.size) << c.aw << "x" << c.ah << " for " << c.fw << "x" << c.fh;
    }
}

}  // namespace
