// What the video tests compare of a decoded picture.
#pragma once

#include <cstdint>
#include <vector>

#include "session/video.h"

namespace session_support {

// The luma rows of a picture as packed bytes, to compare the pictures of two decoders.
inline std::vector<std::uint8_t> luma_of(const session::I420View& view) {
    std::vector<std::uint8_t> rows;
    for (std::uint32_t row = 0; row < view.height; ++row) {
        const std::uint8_t* start = view.y + row * view.y_stride;
        rows.insert(rows.end(), start, start + view.width);
    }
    return rows;
}

}  // namespace session_support
