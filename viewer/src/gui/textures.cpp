/*
 * Checks that a picture's bytes match its stated size, and keeps a texture store that needs no
 * GPU. Both setters validate first, then record size, kind and an update count under the name; the
 * pixels themselves are not kept.
 */
#include "gui/textures.h"

namespace gui {

bool valid_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgb) {
    // Widened before multiplying, since 65536 × 65536 would wrap to 0 in 32 bits.
    return width > 0 && height > 0 && std::uint64_t(width) * height * 3 == rgb.size();
}

bool valid_pixels(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels, std::size_t pitch) {
    // The zero checks come first so that height - 1 can't wrap; 2 × 3 pixels at pitch 12 need 12 *
    // 2 + 8 = 32 bytes.
    return width > 0 && height > 0 && pitch >= std::size_t(width) * 4 &&
           pixels.size() >= pitch * (height - 1) + std::size_t(width) * 4;
}

namespace {

// The entry's address serves as the id: stable while the entry exists.
ImTextureID note(std::map<std::string, HeadlessTextures::Entry, std::less<>>& entries, std::string_view name,
                 std::uint32_t width, std::uint32_t height, bool sized) {
    auto it = entries.find(name);
    // A known name keeps its entry, and so its id, even when the size changes.
    if (it == entries.end()) it = entries.emplace(std::string(name), HeadlessTextures::Entry{}).first;
    it->second.width = width;
    it->second.height = height;
    it->second.sized = sized;
    ++it->second.updates;
    return static_cast<ImTextureID>(&it->second);
}

}  // namespace

ImTextureID HeadlessTextures::set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgb) {
    if (!valid_rgb(width, height, rgb)) return nullptr;
    return note(entries, name, width, height, false);
}

ImTextureID HeadlessTextures::set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder,
                                         std::span<const std::uint8_t> pixels, std::size_t pitch) {
    // A refused picture leaves an earlier entry of that name untouched.
    if (!valid_pixels(width, height, pixels, pitch)) return nullptr;
    return note(entries, name, width, height, true);
}

void HeadlessTextures::remove(std::string_view name) {
    auto it = entries.find(name);
    // Erasing ends the id's validity; an unknown name is ignored.
    if (it != entries.end()) entries.erase(it);
}

}  // namespace gui
