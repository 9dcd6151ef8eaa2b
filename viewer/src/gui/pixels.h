// Pixel conversions for texture uploads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd.h"

namespace gui {

// The byte order of a 4-byte pixel: R, G, B, A or B, G, R, A (alpha 255 in pictures).
enum class PixelOrder : std::uint8_t { Rgba, Bgra };

// Writes `pixels` RGB pixels from `rgb` as RGBA with full alpha to `rgba` (4 bytes per pixel),
// touching nothing past them. `simd` picks the kernel (all give the same bytes); by default the
// best this processor runs.
void expand_rgb(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels, viewer::Simd simd = viewer::best_simd());

// The same for `height` rows of `width` pixels, read one after the other and written `row_pitch`
// bytes apart (at least width × 4), touching nothing between the rows: one pass when they follow
// each other.
void expand_rgb_rows(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba,
                     std::size_t row_pitch, viewer::Simd simd = viewer::best_simd());

}  // namespace gui
