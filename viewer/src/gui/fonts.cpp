#include "gui/fonts.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "unicode.h"

namespace gui {

namespace {

constexpr std::array<float, 10> text_sizes{11, 12, 13, 14, 15, 16, 17, 18, 20, 24};
constexpr std::array<float, 4> mono_sizes{11, 12, 13, 14};

// Characters the pages' own texts use, baked at every size: Latin, general punctuation, and the
// arrows and symbols of the fixed texts.
const ImWchar page_ranges[] = {
    0x0020, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2193, 0x2212, 0x2212, 0x2248, 0x2248,
    0x2264, 0x2265, 0x2318, 0x2318, 0x2328, 0x2328, 0x25B6, 0x25B6, 0x25CE, 0x25CE, 0x2605, 0x2606,
    0x2699, 0x2699, 0x26A0, 0x26A0, 0x2714, 0x2714, 0x2716, 0x2716, 0x27A1, 0x27A1, 0x2B06, 0x2B07,
    0xFFFD, 0xFFFD, 0,
};
// Outside texts (names, chat, log lines, file names) are shown at the body size and the monospace
// sizes, which also carry Greek, Cyrillic, the other Latin letters and the common symbol blocks.
const ImWchar body_ranges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1E00, 0x1EFF, 0x2000, 0x206F, 0x20A0, 0x20CF,
    0x2100, 0x214F, 0x2190, 0x21FF, 0x25A0, 0x25FF, 0x2600, 0x27BF,
    0xFFFD, 0xFFFD, 0,
};

// Icons drawn from the icon font: characters above U+FFFF and the few that DejaVu lacks.
struct IconGlyph {
    char32_t character;
    char32_t glyph;
};
constexpr IconGlyph icon_glyphs[] = {
    {0x23F8, 0xF04C},   // ⏸ pause
    {0x23F9, 0xF04D},   // ⏹ stop
    {0x23FA, 0xF111},   // ⏺ record (a filled circle)
    {0x26F6, 0xF065},   // ⛶ full screen
    {0x2728, 0xF0D0},   // ✨ magic
    {0x2753, 0xF059},   // ❓ question
    {0x1F3A4, 0xF130},  // 🎤 microphone
    {0x1F3E0, 0xF015},  // 🏠 home
    {0x1F441, 0xF06E},  // 👁 eye
    {0x1F4AC, 0xF075},  // 💬 speech balloon
    {0x1F4BB, 0xF109},  // 💻 laptop
    {0x1F4C1, 0xF07B},  // 📁 folder
    {0x1F4C2, 0xF07C},  // 📂 open folder
    {0x1F4C3, 0xF0F6},  // 📃 page with text
    {0x1F4C4, 0xF016},  // 📄 page
    {0x1F507, 0xF026},  // 🔇 speaker off
    {0x1F50A, 0xF028},  // 🔊 speaker on
    {0x1F50D, 0xF002},  // 🔍 search
    {0x1F512, 0xF023},  // 🔒 lock
    {0x1F553, 0xF017},  // 🕓 clock
    {0x1F5A5, 0xF108},  // 🖥 desktop computer
};

// The icon font's glyphs that the table uses, as glyph ranges (Font Awesome keeps them in the
// private-use area).
const ImWchar* icon_ranges() {
    static const std::vector<ImWchar> ranges = [] {
        std::vector<ImWchar> out;
        for (const IconGlyph& icon : icon_glyphs) {
            out.push_back(static_cast<ImWchar>(icon.glyph));
            out.push_back(static_cast<ImWchar>(icon.glyph));
        }
        out.push_back(0);
        return out;
    }();
    return ranges.data();
}

struct Registry {
    ImFontAtlas* atlas = nullptr;
    std::array<ImFont*, text_sizes.size()> regular{};
    std::array<ImFont*, text_sizes.size()> strong{};
    std::array<ImFont*, mono_sizes.size()> mono{};
};
Registry registry;

bool readable(const std::string& path) { return std::ifstream(path, std::ios::binary).good(); }

ImFont* add(ImFontAtlas& atlas, const std::string& path, float size, const ImWchar* ranges, const std::string* icons) {
    ImFontConfig config;
    config.OversampleH = 1;
    config.OversampleV = 1;
    ImFont* font = atlas.AddFontFromFileTTF(path.c_str(), size, &config, ranges);
    if (font && icons) {
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.OversampleH = 2;
        merge.OversampleV = 1;
        merge.GlyphMinAdvanceX = size;
        merge.PixelSnapH = true;
        atlas.AddFontFromFileTTF(icons->c_str(), size * 0.9f, &merge, icon_ranges());
    }
    return font;
}

template <std::size_t N>
ImFont* nearest(const std::array<float, N>& sizes, const std::array<ImFont*, N>& fonts, float size) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < N; ++i) {
        if (std::fabs(sizes[i] - size) < std::fabs(sizes[best] - size)) best = i;
    }
    return fonts[best];
}

}  // namespace

bool build_fonts(ImFontAtlas& atlas, const FontFiles& files) {
    registry = Registry{};
    atlas.Clear();
    bool ok = readable(files.regular) && readable(files.strong) && readable(files.mono);
    if (!ok) {
        atlas.AddFontDefault();
        atlas.Build();
        return false;
    }
    const std::string* icons = readable(files.icons) ? &files.icons : nullptr;
    // The first font added is the toolkit's default: regular text at the body size.
    registry.regular[3] = add(atlas, files.regular, text_sizes[3], body_ranges, icons);
    for (std::size_t i = 0; i < text_sizes.size(); ++i) {
        const ImWchar* ranges = text_sizes[i] == body_size ? body_ranges : page_ranges;
        if (i != 3) registry.regular[i] = add(atlas, files.regular, text_sizes[i], ranges, icons);
        registry.strong[i] = add(atlas, files.strong, text_sizes[i], ranges, icons);
    }
    for (std::size_t i = 0; i < mono_sizes.size(); ++i) {
        registry.mono[i] = add(atlas, files.mono, mono_sizes[i], mono_sizes[i] == 13 ? body_ranges : page_ranges, nullptr);
    }
    for (ImFont* f : registry.regular) ok = ok && f;
    for (ImFont* f : registry.strong) ok = ok && f;
    for (ImFont* f : registry.mono) ok = ok && f;
    if (!ok || !atlas.Build()) {
        registry = Registry{};
        atlas.Clear();
        atlas.AddFontDefault();
        atlas.Build();
        return false;
    }
    registry.atlas = &atlas;
    return icons != nullptr;
}

ImFont* font(FontStyle style, float size) {
    if (ImGui::GetCurrentContext() == nullptr || registry.atlas != ImGui::GetIO().Fonts) return ImGui::GetFont();
    switch (style) {
    case FontStyle::Regular: return nearest(text_sizes, registry.regular, size);
    case FontStyle::Strong: return nearest(text_sizes, registry.strong, size);
    case FontStyle::Mono: return nearest(mono_sizes, registry.mono, size);
    }
    return ImGui::GetFont();
}

std::string display_text(std::string_view text) {
    // Fast path: only three- and four-byte sequences can hold a mapped character.
    bool plain = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0xE2) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(text);

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
        if (length == 1 || i + length > text.size()) {
            out += text[i++];
            continue;
        }
        char32_t c = length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = true;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            out += text[i++];
            continue;
        }
        i += length;
        if (c == 0xFE0F || c == 0xFE0E) continue;  // emoji presentation selectors draw nothing
        char32_t shown = c;
        bool mapped = false;
        for (const IconGlyph& icon : icon_glyphs) {
            if (icon.character == c) {
                shown = icon.glyph;
                mapped = true;
                break;
            }
        }
        if (!mapped && c > 0xFFFF) shown = 0xFFFD;
        unicode::append(out, shown);
    }
    return out;
}

}  // namespace gui
