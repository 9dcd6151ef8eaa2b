#include "ai/snapshot.h"

#include <limits>
#include <memory>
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

std::expected<std::vector<std::uint8_t>, std::string> take(std::uint64_t width, std::uint64_t height,
                                                          std::span<const std::uint8_t> rgb) {
    const std::optional<std::uint64_t> needed = frame_bytes(width, height);
    if (width == 0 || height == 0 || !needed || rgb.size() < *needed) return std::unexpected(std::string(no_picture));
    // A frame that needs no scaling is read by the encoder as it stands.
    if (width <= max_width) return compress(width, height, rgb.first(*needed));
    // The scaled picture is written whole, so its buffer isn't zeroed first.
    const std::uint64_t scaled_bytes = max_width * scaled_height(width, height) * 3;
    const std::unique_ptr<std::uint8_t[]> scaled = std::make_unique_for_overwrite<std::uint8_t[]>(scaled_bytes);
    downscale_into(width, height, rgb, scaled.get());
    return compress(max_width, scaled_height(width, height), std::span(scaled.get(), scaled_bytes));
}

}  // namespace ai::snapshot
