// The fonts of the window: DejaVu Sans (regular and bold) and DejaVu Sans Mono at the sizes the
// pages use, with icon glyphs merged into the private-use area. The fonts of the first page are
// baked with the toolkit's atlas at start; every other one is baked the first time it is asked
// for, into an atlas of its own, so that start-up rasterises only what it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/font_cache.h"

namespace gui {

enum class FontStyle { Regular, Strong, Mono };

struct FontFiles {
    std::string regular = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::string strong = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    std::string icons = "/usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf";
};

// The size of ordinary text when a page sets none.
inline constexpr float body_size = 14.0f;

// Reads each font file once and builds `atlas`, to become the toolkit's, with the first page's
// fonts; their two atlases are loaded from the files fonts-0.atlas and fonts-1.atlas in
// `cache_folder` when those hold this very bake, else baked and stored there (an empty folder
// keeps no cache, see gui/font_cache.h). Called before the toolkit's context exists: part of the
// work runs on another thread, and the context's allocation counters are no thread's to share.
// Returns false when a font file can't be read (the atlas then holds the built-in font only).
bool build_fonts(ImFontAtlas& atlas, const FontFiles& files = {},
                 const std::filesystem::path& cache_folder = font_cache::default_folder());

// The font of `style` at the baked size nearest to `size`, baked now when it is asked for the
// first time (the built-in font when the files couldn't be read). UI thread only.
ImFont* font(FontStyle style, float size);

// Makes the texture of font atlas number `index` (0: the toolkit's) from its alpha pixels, one
// byte per pixel, rows top to bottom; returns the id to draw it with, or nullptr.
using AtlasUpload =
    std::function<ImTextureID(std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha)>;
// The window's renderer, for the atlases of fonts baked on first use (none: they get no texture,
// as in headless runs). Cleared before the renderer goes.
void set_atlas_upload(AtlasUpload upload);
// Uploads `atlas` as number `index` through `upload` and gives it the texture's id; false when it
// got none. The atlases of later fonts then let go of their pixels, which the toolkit no longer
// needs; the window does so for the toolkit's atlas once its renderer is certain.
bool upload_atlas(ImFontAtlas& atlas, std::size_t index, const AtlasUpload& upload);

// Draws `shown` (text in its display form) with `font` into `list`. The font may come from
// another atlas than the list's current texture, so its texture is made current around the text.
void add_text(ImDrawList& list, const ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view shown,
              float wrap_width = 0.0f);

// The text as it is drawn: icons that DejaVu lacks (and every character above U+FFFF, which the
// 16-bit glyph tables can't hold) become their icon-font glyph in the private-use area, or U+FFFD
// when there is none. The model keeps the original text; only drawing uses this form.
std::string display_text(std::string_view text);

}  // namespace gui
