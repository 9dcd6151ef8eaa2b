#include "ai/snapshot.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "ai/io_library.h"

namespace ai::snapshot {

namespace {

constexpr std::string_view no_picture = "no picture of the remote screen yet";

// width × height × 3, or absent when it doesn't fit in 64 bits.
std::optional<std::uint64_t> frame_bytes(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (width != 0 && height > max / width / 3) return std::nullopt;
    return width * height * 3;
}

// The encoder is the companion library's (libturbojpeg), loaded on the first snapshot.
std::expected<std::vector<std::uint8_t>, std::string> compress(std::uint64_t width, std::uint64_t height,
                                                              std::span<const std::uint8_t> rgb) {
    const std::expected<const io::Table*, std::string> io = io::library();
    if (!io) return std::unexpected(fmt::format("couldn't compress the snapshot: {}", io.error()));
    std::expected<std::vector<std::uint8_t>, std::string> jpeg = (*io)->jpeg(width, height, rgb, jpeg_quality);
    if (!jpeg) return std::unexpected(fmt::format("couldn't compress the snapshot: {}", jpeg.error()));
    return jpeg;
}

}  // namespace

Image downscale(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgb) {
    const std::uint64_t out_w = max_width;
    const std::uint64_t out_h = height * max_width / width;
    Image image{out_w, out_h, std::vector<std::uint8_t>(out_w * out_h * 3, 0)};
    // Every output column's source columns, the same for all rows.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> columns(out_w);
    for (std::uint64_t x = 0; x < out_w; ++x) {
        const std::uint64_t c0 = x * width / out_w;
        columns[x] = {c0, std::min(width, std::max((x + 1) * width / out_w, c0 + 1))};
    }
    std::uint8_t* out = image.rgb.data();
    for (std::uint64_t y = 0; y < out_h; ++y) {
        const std::uint64_t r0 = y * height / out_h;
        const std::uint64_t r1 = std::min(height, std::max((y + 1) * height / out_h, r0 + 1));
        for (const auto& [c0, c1] : columns) {
            std::uint32_t sum[3] = {0, 0, 0};
            for (std::uint64_t r = r0; r < r1; ++r) {
                const std::uint8_t* p = rgb.data() + (r * width + c0) * 3;
                for (std::uint64_t c = c0; c < c1; ++c, p += 3) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            // An empty rectangle, which these bounds never give, would count as one black pixel.
            const auto count = static_cast<std::uint32_t>(std::max<std::uint64_t>((r1 - r0) * (c1 - c0), 1));
            for (int k = 0; k < 3; ++k) *out++ = static_cast<std::uint8_t>(sum[k] / count);
        }
    }
    return image;
}

std::expected<std::vector<std::uint8_t>, std::string> take(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgb) {
    const std::optional<std::uint64_t> needed = frame_bytes(width, height);
    if (width == 0 || height == 0 || !needed || rgb.size() < *needed) return std::unexpected(std::string(no_picture));
    // A frame that needs no scaling is read by the encoder as it stands.
    if (width <= max_width) return compress(width, height, rgb.first(*needed));
    const Image scaled = downscale(width, height, rgb);
    return compress(scaled.width, scaled.height, scaled.rgb);
}

}  // namespace ai::snapshot
