// The fonts of the window: DejaVu Sans (regular and bold) and DejaVu Sans Mono at the sizes the
// pages use, with icon glyphs merged into the private-use area. The fonts of the first page are
// baked with the toolkit's atlas at start; every other one is baked the first time it is asked
// for, into an atlas of its own, so that start-up rasterises only what it shows. A character a
// font lacks is baked into it on first sight, from the first installed font that has it (DejaVu
// itself, Symbola for symbols and emoji, Noto Sans CJK for Chinese, Japanese and Korean); the
// fallback files are opened only then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    // Fallbacks, in the order they are asked for a character the face's own file lacks.
    std::string symbols = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
    std::string cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
    std::string cjk_strong = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
};

// The size of ordinary text when a page sets none.
inline constexpr float body_size = 14.0f;

// Reads each font file once and builds `atlas`, to become the toolkit's, with the first page's
// fonts; their two atlases are loaded from the files fonts-0.atlas and fonts-1.atlas in
// `cache_folder` when those hold this very bake, else baked and stored there (an empty folder
// keeps no cache, see gui/font_cache.h). Called before the toolkit's context exists: the work runs
// on other threads, and the context's allocation counters are no thread's to share.
// Returns false when a font file can't be read (the atlas then holds the built-in font only); the
// log names the file and why.
bool build_fonts(ImFontAtlas& atlas, const FontFiles& files = {},
                 const std::filesystem::path& cache_folder = font_cache::default_folder());

// build_fonts in two halves, for a start that does other work while the fonts bake:
// start_fonts reads the files and makes the baking threads before it returns (making a thread
// waits for the dynamic loader, which loading a library holds, so they are made before the
// libraries load); finish_fonts waits for them and gives build_fonts' result. Nothing may use
// `atlas` or the toolkit in between. A bake not finished is finished when it is dropped.
class FontBake {
public:
    FontBake();
    FontBake(FontBake&&) noexcept;
    ~FontBake();

private:
    struct State;
    std::unique_ptr<State> state_;
    friend FontBake start_fonts(ImFontAtlas&, const FontFiles&, const std::filesystem::path&);
    friend bool finish_fonts(FontBake&);
};
FontBake start_fonts(ImFontAtlas& atlas, const FontFiles& files = {},
                     const std::filesystem::path& cache_folder = font_cache::default_folder());
bool finish_fonts(FontBake& baking);

// The font of `style` at the baked size nearest to `size`, baked now when it is asked for the
// first time (the built-in font when the files couldn't be read). UI thread only.
ImFont* font(FontStyle style, float size);
// The same font, able to draw `shown` (text in its display form): characters it lacks are baked
// into it now where an installed font has them (or, when its atlas was already replaced in this
// frame, in the next frame's). UI thread only.
ImFont* font_for(FontStyle style, float size, std::string_view shown);
// The font of the same face as `current` (one this module gave out, or the toolkit's default),
// able to draw `shown`; `current` itself when it is another font.
ImFont* font_like(ImFont* current, std::string_view shown);
// True while characters seen in this frame wait for a later frame to be baked: the window then
// draws that frame without waiting for input.
bool glyphs_waiting();

// Makes `font` current as the toolkit's PushFont does, and also the shapes drawn meanwhile (a text
// field's cursor and selection) take their white pixel from its atlas, which may be another than
// the toolkit's. pop_font undoes it.
void push_font(ImFont* font);
void pop_font();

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

// The text as it is drawn, on one line per line feed: icons that DejaVu lacks become their
// icon-font glyph in the private-use area, and every other character above U+FFFF (which the 16-bit
// glyph tables can't hold) its stand-in (gui/stand_ins.h), under which the fonts bake its glyph; a
// text with a right-to-left character is in visual order with its Arabic joined (gui/shown_text.h).
// The model keeps the original text; only drawing uses this form.
std::string display_text(std::string_view text);
// The code the fonts draw `c` under: its icon's, its stand-in, or `c` itself; 0 for a character
// that draws nothing (the emoji presentation selectors).
char32_t display_code(char32_t c);
// The display code of each character of `text`, in stored order; a byte that isn't part of a
// well-formed sequence stays as it is.
std::string display_characters(std::string_view text);

// The number of atlases baked since start: a font given out before may have gained glyphs (and
// widths) when it has changed.
std::uint64_t bake_count();

}  // namespace gui
