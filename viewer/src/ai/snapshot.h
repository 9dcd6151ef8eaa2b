// The screen snapshot attached to an assistant request: the newest remote-screen frame, scaled
// down by box averaging to at most 1280 pixels wide, as a JPEG of quality 75 with 4:2:0 chroma.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "simd.h"

namespace ai::snapshot {

inline constexpr std::uint64_t max_width = 1280;
inline constexpr int jpeg_quality = 75;

// An 8-bit RGB picture, rows top to bottom without padding.
struct Image {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// The height of a frame wider than max_width scaled to max_width wide.
inline std::uint64_t scaled_height(std::uint64_t width, std::uint64_t height) { return height * max_width / width; }

// A frame wider than max_width scaled to max_width × scaled_height(width, height): every output
// pixel is the average, rounded down, of the rectangle of source pixels it stands for. The frame
// must hold width × height × 3 bytes. `simd` names the most the vector kernels may use (the tests
// run each); every choice gives the same bytes.
Image downscale(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb,
                viewer::Simd simd = viewer::best_simd());
// The same written to `out`, which holds max_width × scaled_height(width, height) × 3 bytes, every
// one of them written.
void downscale_into(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb, std::uint8_t* out,
                    viewer::Simd simd = viewer::best_simd());

// The JPEG bytes of the frame (of its first width × height × 3 bytes), scaled down first when it
// is wider than max_width; "no picture of the remote screen yet" for an empty or short frame,
// "couldn't compress the snapshot: {}" with the encoder's description when encoding fails, or
// with the loader's text when the companion library that holds the encoder can't be loaded.
std::expected<std::vector<std::uint8_t>, std::string> take(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgb);

}  // namespace ai::snapshot
