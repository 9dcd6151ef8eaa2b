/*
 * Builds a reference picture by converting to RGB at full size and then interpolating between the
 * four nearest source pixels, and scores shown samples against such a reference. Both functions
 * use the same flat order, three samples per pixel and row after row, so index i means the same
 * sample in each.
 */
#include "picture_quality.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace picture_quality {

std::vector<double> bilinear(const session::I420View& picture, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t sw = picture.width, sh = picture.height;
    std::vector<std::uint8_t> rgb(std::size_t(sw) * sh * 3);
    session::i420_to_rgb(picture, rgb);
    // For one axis: the first source sample under the target's centre and the weight of the next.
    auto axis = [](std::uint32_t source, std::uint32_t target, std::uint32_t at) {
        // Maps the target pixel's centre into source samples. From 4 samples to 2, target 0 lands
        // at 0.5, an even mix of samples 0 and 1. Clamping repeats the edges: from 2 to 4, target
        // 0 would land at -0.25 and becomes 0.
        const double centre = std::clamp((at + 0.5) * source / target - 0.5, 0.0, double(source - 1));
        const auto first = static_cast<std::uint32_t>(centre);
        return std::pair{first, centre - first};
    };
    std::vector<double> out(std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto [y0, fy] = axis(sh, height, y);
        // At the last row the neighbour would lie outside the picture; it is the row itself there,
        // with weight 0.
        const std::uint32_t y1 = std::min(y0 + 1, sh - 1);
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto [x0, fx] = axis(sw, width, x);
            const std::uint32_t x1 = std::min(x0 + 1, sw - 1);
            for (int c = 0; c < 3; ++c) {
                auto at = [&](std::uint32_t px, std::uint32_t py) { return double(rgb[(std::size_t(py) * sw + px) * 3 + c]); };
                out[(std::size_t(y) * width + x) * 3 + c] =
                    (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            }
        }
    }
    return out;
}

double psnr(const std::function<double(std::size_t)>& shown, std::span<const double> wanted) {
    double squared = 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const double d = shown(i) - wanted[i];
        squared += d * d;
    }
    // The divisor of at least 1 keeps an empty reference from dividing by zero; it scores 99.
    const double mse = squared / double(std::max<std::size_t>(wanted.size(), 1));
    // Equal pictures would give infinity, hence the fixed 99. A difference of 1 in every sample
    // gives an error of 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace picture_quality
