// GPU textures made from RGB pictures (the remote screen, the player's picture), drawn with the
// toolkit's image calls (ImGui::Image, ImDrawList::AddImage) through the id they return.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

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
};

// A texture store without a GPU (headless runs and tests): remembers each texture's size.
class HeadlessTextures final : public Textures {
public:
    struct Entry {
        std::uint32_t width = 0, height = 0;
        std::uint64_t updates = 0;
    };
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb) override;
    void remove(std::string_view name) override;
    std::map<std::string, Entry, std::less<>> entries;
};

// True when `rgb` holds exactly one width × height RGB picture.
bool valid_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb);

}  // namespace gui
