// How close a picture shown at another size comes to the decoded one: the reference is the
// decoded picture converted at full size with the live video's conversion, then scaled by a plain
// bilinear filter, and the measure is the PSNR of what is shown against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "session/video.h"

namespace picture_quality {

// `picture` converted to RGB (session::i420_to_rgb) and scaled to `width` × `height` in f64, each
// target pixel sampled at its centre as a linear texture filter samples a texture drawn over the
// target, edges repeated: R, G, B of each pixel, rows packed.
std::vector<double> bilinear(const session::I420View& picture, std::uint32_t width, std::uint32_t height);

// PSNR in dB of the shown samples against `wanted` (`shown(i)` the i-th sample, in the order of
// `wanted`); 99 where they are equal.
double psnr(const std::function<double(std::size_t)>& shown, std::span<const double> wanted);

}  // namespace picture_quality
