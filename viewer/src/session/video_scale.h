// A decoded picture converted and scaled in one pass to the size it is shown at, for windows drawn
// by the processor itself (a CPU graphics adapter), where scaling a full-size picture in the
// adapter's shader every frame costs more than decoding it. The full-size RGB picture is never
// written: each output row is blended from two luma and two chroma rows, each output pixel from
// two of those samples, and the result converted to RGB as the live video's conversion does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/video.h"

namespace session {

// Where a scaled picture goes: `height` rows of `width` pixels, `pitch` bytes apart (at least
// width × 4), nothing written between the rows.
struct ScaledTarget {
    std::uint8_t* pixels = nullptr;
    std::size_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelOrder order = PixelOrder::Rgba;
};

// The size a picture of fw × fh takes in an area of aw × ah pixels: scaled by the smaller of the
// two ratios (no cap at 1; a NaN ratio gives way to the other) and rounded to whole pixels, at
// least 1 × 1. Zero when the area or the picture has no size.
ShownSize shown_size(float area_width, float area_height, std::uint64_t frame_width, std::uint64_t frame_height);

// The bilinear scaler with its tables for one pair of sizes, remade when the sizes change, and
// its rows of blended samples. Source pixel centres are sampled as a graphics adapter's linear
// filter samples a texture drawn over the target: output pixel x takes the source at
// (x + 0.5) · width / target width − 0.5, its two neighbours weighted by the fraction (in 1/128),
// edges clamped. Chroma is taken as the conversion to RGB takes it, sample (x / 2, y / 2) for
// pixel (x, y), so the result is the full-size conversion scaled, to within the rounding.
class PictureScaler {
public:
    // Writes `picture` scaled to the target's size; nothing when either has no size.
    void scale(const I420View& picture, const ScaledTarget& target, Kernel kernel = Kernel::Auto);

    // One source axis mapped onto the target's: for each target position, the first source sample
    // and the weights of it and the one after it, as two 16-bit halves (128 − w, w) of one word.
    struct Taps {
        std::vector<std::int32_t> first;
        std::vector<std::int32_t> weights;
        // The same for the chroma samples of those two luma samples (a weight w of 0 when both
        // fall on one chroma sample).
        std::vector<std::int32_t> chroma_first;
        std::vector<std::int32_t> chroma_weights;
        // For the AVX-512 kernel, by groups of 16 target positions: the first sample the group
        // reads, and each position's two samples as 16-bit offsets from it (below 64, so that two
        // registers of samples hold the group's); empty when some group reaches further.
        std::vector<std::int32_t> group_first, chroma_group_first;
        std::vector<std::int16_t> group_offsets, chroma_group_offsets;
    };
    static Taps taps(std::uint32_t source, std::uint32_t target);
    // Samples read past a blended row's end: the padding sample and the rest of a register pair.
    static constexpr std::size_t row_padding = 64;

private:
    std::uint32_t source_width_ = 0, source_height_ = 0, target_width_ = 0, target_height_ = 0;
    Taps across_, down_;
    // One output row's vertical blends: luma and both chroma, 128 × the sample, with one sample
    // of padding past each row's end (a copy of its last).
    std::vector<std::int16_t> luma_row_, u_row_, v_row_;
};

}  // namespace session
