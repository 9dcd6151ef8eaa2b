// The live video's colours: limited-range BT.601 as f32, and the portable kernels' rounding, shared
// by the conversion to RGB (video_convert.cpp) and the fused conversion and scaling
// (video_scale.cpp), so that both give the same colours for the same samples.
#pragma once

#include <cstdint>

namespace session::bt601 {

constexpr float luma_scale = 1.1643835f;
constexpr float red_from_v = 1.5960267f;
constexpr float green_from_v = -0.81296754f;
constexpr float green_from_u = -0.39176223f;
constexpr float blue_from_u = 2.017232f;

// `value` clamped to 0..255 and truncated, as the vector kernels convert a channel.
inline std::uint8_t clamp_to_byte(float value) {
    value = value < 0.0f ? 0.0f : value;
    value = value > 255.0f ? 255.0f : value;
    return static_cast<std::uint8_t>(value);
}

// a × b + c rounded once, through f64: the fused multiply-add's result wherever the f64 product
// and sum are exact (each caller says why they are), without an FMA instruction.
inline float fused(float a, float b, float c) {
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
}

}  // namespace session::bt601
