// H.264 test streams whose pictures carry their own number, and the reading of that number back
// from a window that shows the picture scaled to any size: for measuring which pictures a player
// shows and when.
//
// A numbered picture is the moving test picture (h264_stream::test_picture) under a green strip
// across its top eighth. In the strip, 24 cells in a row hold the number in 12 bits and its
// complement in 12 more, most significant bit first: white for 1, black for 0. The strip's green
// finds the picture in a screenshot; the complement tells a number read right from one read
// wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h264_stream.h"
#include "screenshot.h"

namespace numbered_stream {

// Numbers run 0 … max_number.
inline constexpr std::uint32_t max_number = 4095;

h264_stream::I420Picture picture(std::uint32_t width, std::uint32_t height, std::uint32_t number);
// The strip over `background` (a picture of any content), in place.
void mark(h264_stream::I420Picture& background, std::uint32_t number);

// `count` numbered pictures 0 … count − 1 (count ≤ max_number + 1), coded; the first is a keyframe.
// `busy`: the strip over the moving natural scene (h264_stream::NaturalScene), whose detail and
// motion make it as costly to decode as a busy desktop.
std::expected<std::vector<h264_stream::Unit>, std::string> encode(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t count,
                                                                  h264_stream::EncoderOptions options = {},
                                                                  bool busy = false);

// Where a numbered picture of `width` × `height` is drawn in a window, in window pixels.
struct Placement {
    int left = 0, top = 0, width = 0, height = 0;
};

// Finds the picture in a screenshot of the window by its strip: the first row with a run of the
// strip's green at least 48 pixels long gives the top, the left edge and the width; the height
// follows from the picture's aspect.
std::optional<Placement> find(const testing_support::Picture& shot, std::uint32_t width, std::uint32_t height);

// The window row that crosses the middle of the cells, and the column of the middle of cell k.
int cell_row(const Placement& placement, std::uint32_t width, std::uint32_t height);
int cell_column(const Placement& placement, std::uint32_t width, int cell);

// The number shown, read from the pixels of the cell row (`pixel` gives the pixel at a window
// column of that row); absent when the cells hold no number and its complement.
std::optional<std::uint32_t> read(const std::function<testing_support::Pixel(int x)>& pixel, const Placement& placement,
                                  std::uint32_t width);

}  // namespace numbered_stream
