#include "gui/shown_text.h"

#include <array>
#include <cfloat>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "gui/bidi.h"
#include "gui/fonts.h"
#include "unicode.h"

namespace gui {

namespace {

// One text broken into lines with one font at one width.
struct Layout {
    const ImFont* font = nullptr;
    std::uint64_t bakes = 0;  // bake_count() then: a font baked again since may draw other widths
    float wrap = -1;
    ShownLines lines;
};

struct Entry {
    std::optional<std::string> label;
    // The text is drawn at one width, and measured at another now and then (a row's item, a
    // bubble): two layouts keep both.
    std::array<Layout, 2> layouts;
    std::size_t next = 0;
    int used = 0;  // the frame it was last drawn in
};

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct Kept {
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> texts;
    ShownTextCounts counts;
};
Kept& kept() {
    static Kept shared;
    return shared;
}

int frame_now() { return ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0; }

// Texts not drawn in this frame or the last go once the store has grown past this many; a chat or
// a log of more texts than that drawn every frame keeps them all.
constexpr std::size_t keep_at_least = 4096;

Entry& entry_of(std::string_view text) {
    Kept& k = kept();
    const int frame = frame_now();
    auto found = k.texts.find(text);
    if (found == k.texts.end()) {
        if (k.texts.size() >= keep_at_least) {
            std::erase_if(k.texts, [&](const auto& item) { return item.second.used < frame - 1; });
            // Without frames (no toolkit context) nothing tells the texts apart by age.
            if (k.texts.size() >= 4 * keep_at_least) k.texts.clear();
        }
        found = k.texts.emplace(std::string(text), Entry{}).first;
    }
    found->second.used = frame;
    return found->second;
}

// The display form of the visual line, and its text.
std::string shown_form(std::string_view visual) { return display_characters(visual); }

// Lines of `paragraphs` as the toolkit's wrapping breaks the display form of its stored order
// (ImFont::RenderText): at the last word that fits, or within a word longer than the line, and at
// each line feed; the blanks after a wrap are skipped, and a line feed right after them ends that
// same line. Each line is then reordered on its own.
ShownLines lay_out(const bidi::Paragraphs& paragraphs, const ImFont* font, float wrap) {
    const std::string& logical = paragraphs.logical();
    // The stored order's display form, and for each of its bytes the byte of `logical` its
    // character came from.
    std::string shown;
    std::vector<std::size_t> source;
    shown.reserve(logical.size());
    source.reserve(logical.size() + 1);
    std::size_t pos = 0;
    while (pos < logical.size()) {
        const std::size_t start = pos;
        const char32_t c = unicode::decode_at(logical, pos).value_or(0xFFFD);
        const std::size_t before = shown.size();
        if (const char32_t code = display_code(c)) unicode::append(shown, code);
        source.insert(source.end(), shown.size() - before, start);
    }
    source.push_back(logical.size());

    ShownLines out;
    auto add_line = [&](std::size_t from, std::size_t to) {
        ShownLine line;
        line.shown = shown_form(paragraphs.visual(source[from], source[to]));
        line.width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, line.shown.data(), line.shown.data() + line.shown.size()).x;
        line.right_to_left = paragraphs.right_to_left_at(source[from]);
        out.size.x = std::max(out.size.x, line.width);
        out.right_to_left = out.right_to_left || line.right_to_left;
        out.lines.push_back(std::move(line));
    };
    const char* begin = shown.data();
    const char* end = begin + shown.size();
    const char* s = begin;
    while (s < end) {
        const char* feed = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
        if (!feed) feed = end;
        const char* stop = feed;
        if (wrap > 0) {
            stop = font->CalcWordWrapPositionA(1.0f, s, feed, wrap);
            // Nothing fits: one whole character goes on the line.
            if (stop == s && s < feed) {
                std::size_t next = static_cast<std::size_t>(s - begin);
                (void)unicode::decode_at(shown, next);
                stop = begin + next;
            }
        }
        add_line(static_cast<std::size_t>(s - begin), static_cast<std::size_t>(stop - begin));
        s = stop;
        if (stop < feed) {
            while (s < end && (*s == ' ' || *s == '\t')) ++s;
            if (s < end && *s == '\n') ++s;
        } else if (feed < end) {
            ++s;
        }
    }
    if (out.lines.empty()) out.lines.push_back(ShownLine{});
    out.size.y = font->FontSize * static_cast<float>(out.lines.size());
    return out;
}

}  // namespace

std::string shown_label(std::string_view text) {
    Entry& entry = entry_of(text);
    if (!entry.label) {
        ++kept().counts.labels;
        const bidi::Paragraphs paragraphs(text);
        const std::string& logical = paragraphs.logical();
        std::string label;
        std::size_t start = 0;
        while (true) {
            const std::size_t feed = logical.find('\n', start);
            const std::size_t stop = feed == std::string::npos ? logical.size() : feed;
            label += shown_form(paragraphs.visual(start, stop));
            if (feed == std::string::npos) break;
            label += '\n';
            start = feed + 1;
        }
        entry.label = std::move(label);
    }
    return *entry.label;
}

const ShownLines& shown_lines(std::string_view text, const ImFont* font, float wrap_width) {
    Entry& entry = entry_of(text);
    const std::uint64_t bakes = bake_count();
    for (Layout& layout : entry.layouts) {
        if (layout.font == font && layout.bakes == bakes && layout.wrap == wrap_width) return layout.lines;
    }
    ++kept().counts.layouts;
    Layout& layout = entry.layouts[entry.next];
    entry.next = (entry.next + 1) % entry.layouts.size();
    const bidi::Paragraphs paragraphs(text);
    layout = Layout{font, bakes, wrap_width, lay_out(paragraphs, font, wrap_width)};
    return layout.lines;
}

ShownTextCounts shown_text_counts() {
    ShownTextCounts counts = kept().counts;
    counts.kept = kept().texts.size();
    return counts;
}

}  // namespace gui
