#include "gui/textures.h"

namespace gui {

bool valid_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb) {
    return width > 0 && height > 0 && std::uint64_t(width) * height * 3 == rgb.size();
}

ImTextureID HeadlessTextures::set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgb) {
    if (!valid_rgb(width, height, rgb)) return nullptr;
    auto it = entries.find(name);
    if (it == entries.end()) it = entries.emplace(std::string(name), Entry{}).first;
    it->second.width = width;
    it->second.height = height;
    ++it->second.updates;
    // The entry's address serves as the id: stable while the entry exists.
    return static_cast<ImTextureID>(&it->second);
}

void HeadlessTextures::remove(std::string_view name) {
    auto it = entries.find(name);
    if (it != entries.end()) entries.erase(it);
}

}  // namespace gui
