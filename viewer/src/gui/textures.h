// GPU textures made from RGB pictures (the remote screen, the player's picture), drawn with the
// toolkit's image calls (ImGui::Image, ImDrawList::AddImage) through the id they return.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/pixels.h"

namespace gui {

class Textures {
public:
    virtual ~Textures() = default;
    // Creates the texture `name`, or replaces its picture, from `rgb` (width × height × 3 bytes, rows
    // top to bottom). Returns the id to draw it with, or nullptr when the picture is empty, its size
    // doesn't match, or the renderer can't make the texture. The id stays valid until the texture
    // is replaced with another size or removed.
    virtual ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> rgb) = 0;
    virtual void remove(std::string_view name) = 0;

    // Where the window is drawn by the processor (a CPU adapter): the byte order of the window's
    // own pixels, in which a picture made at the size it is drawn at (set_pixels) reaches the
    // window as it is, copied rather than filtered by the adapter. None where the graphics adapter
    // scales pictures itself: they are given at full size (set_rgb).
    virtual std::optional<PixelOrder> shown_pixels() const { return std::nullopt; }
    // As set_rgb, from `height` rows of `width` 4-byte pixels in `order`, `pitch` bytes apart
    // (alpha ignored: the picture is opaque). Drawn at exactly its size (whole pixels, the
    // texture's corners at texture coordinates 0 and 1, white), it is put into the window as it is.
    virtual ImTextureID set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                                   std::span<const std::uint8_t> pixels, std::size_t pitch) = 0;
};

// A texture store without a GPU (headless runs and tests): remembers each texture's size.
class HeadlessTextures final : public Textures {
public:
    struct Entry {
        std::uint32_t width = 0, height = 0;
        std::uint64_t updates = 0;
        bool sized = false;  // last set by set_pixels
    };
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb) override;
    void remove(std::string_view name) override;
    std::optional<PixelOrder> shown_pixels() const override { return shown_order; }
    ImTextureID set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::span<const std::uint8_t> pixels, std::size_t pitch) override;
    std::map<std::string, Entry, std::less<>> entries;
    // As a CPU adapter's window when set (tests of the sized pictures' path).
    std::optional<PixelOrder> shown_order;
};

// True when `rgb` holds exactly one width × height RGB picture.
bool valid_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);
// True when `pixels` holds `height` rows of `width` 4-byte pixels `pitch` bytes apart (the last
// row may end at its pixels).
bool valid_pixels(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels, std::size_t pitch);

}  // namespace gui
