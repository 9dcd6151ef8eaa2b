// The fonts of the window: DejaVu Sans (regular and bold) and DejaVu Sans Mono, baked once at
// start at the sizes the pages use, with icon glyphs merged into the private-use area.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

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

// Adds every font to `atlas` and builds it. Returns false when a font file can't be read (the
// atlas then holds ImGui's built-in font only).
bool build_fonts(ImFontAtlas& atlas, const FontFiles& files = {});

// The baked font of `style` nearest to `size` (the built-in font when none was baked).
ImFont* font(FontStyle style, float size);

// The text as it is drawn: icons that DejaVu lacks (and every character above U+FFFF, which the
// 16-bit glyph tables can't hold) become their icon-font glyph in the private-use area, or U+FFFD
// when there is none. The model keeps the original text; only drawing uses this form.
std::string display_text(std::string_view text);

}  // namespace gui
