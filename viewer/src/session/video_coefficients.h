// The live video's colours: limited-range BT.601, as f32, shared by the conversion to RGB
// (video_convert.cpp) and the fused conversion and scaling (video_scale.cpp), so both give the
// same colours for the same samples.
#pragma once

namespace session::bt601 {

constexpr float luma_scale = 1.1643835f;
constexpr float red_from_v = 1.5960267f;
constexpr float green_from_v = -0.81296754f;
constexpr float green_from_u = -0.39176223f;
constexpr float blue_from_u = 2.017232f;

}  // namespace session::bt601
