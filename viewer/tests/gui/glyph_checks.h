// Checks of what a font can draw, shared by the font tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/fonts.h"
#include "unicode.h"

namespace gui_tests {

// The characters of `shown` (a display form) that `font` has no glyph of its own for.
inline std::vector<char32_t> without_glyph(const ImFont* font, std::string_view shown) {
    std::vector<char32_t> missing;
    std::size_t pos = 0;
    while (pos < shown.size()) {
        std::optional<char32_t> c = unicode::decode_at(shown, pos);
        if (c && *c > 0x20 && !font->FindGlyphNoFallback(static_cast<ImWchar>(*c))) missing.push_back(*c);
    }
    return missing;
}

// The code the fonts draw `character` (one character) under.
inline ImWchar shown_code(std::string_view character) {
    const std::string shown = gui::display_text(character);
    std::size_t pos = 0;
    return static_cast<ImWchar>(unicode::decode_at(shown, pos).value_or(0));
}

}  // namespace gui_tests
