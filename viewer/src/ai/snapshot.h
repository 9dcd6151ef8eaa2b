// The screen snapshot attached to an assistant request: the newest remote-screen frame, scaled
// down by box averaging to at most 1280 pixels wide, as a JPEG of quality 75 with 4:2:0 chroma.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ai::snapshot {

inline constexpr std::uint64_t max_width = 1280;
inline constexpr int jpeg_quality = 75;

// An 8-bit RGB picture, rows top to bottom without padding.
struct Image {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// A frame wider than max_width scaled to max_width × (height × max_width / width): every output
// pixel is the average, rounded down, of the rectangle of source pixels it stands for. The frame
// must hold width × height × 3 bytes.
Image downscale(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb);

// The JPEG bytes of the frame (of its first width × height × 3 bytes), scaled down first when it
// is wider than max_width; "no picture of the remote screen yet" for an empty or short frame,
// "couldn't compress the snapshot: {}" with the encoder's description when encoding fails, or
// with the loader's text when the companion library that holds the encoder can't be loaded.
std::expected<std::vector<std::uint8_t>, std::string> take(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgb);

}  // namespace ai::snapshot
