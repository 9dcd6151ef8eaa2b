// Drawing helpers over the GUI toolkit that every window uses: plain text that is never read as
// a format string or a widget id, buttons whose label may be any text, and a per-frame log of the
// interactive widgets (label, rectangle, enabled) that tests read to find and click a widget.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/context.h"
#include "gui/fonts.h"

namespace gui {

// One opaque sRGB colour.
struct Rgb {
    unsigned char r, g, b;
    bool operator==(const Rgb&) const = default;
};
// The colour as the toolkit packs it, opaque or at `alpha` (0 to 255).
constexpr ImU32 to_u32(Rgb colour, unsigned char alpha = 255) { return IM_COL32(colour.r, colour.g, colour.b, alpha); }
// The colour at `opacity` (0 to 1) with its channels multiplied by it, each rounded to the nearest.
constexpr ImU32 to_u32_premultiplied(Rgb colour, float opacity) {
    const auto scaled = [opacity](unsigned char channel) {
        return static_cast<unsigned char>(static_cast<float>(channel) * opacity + 0.5f);
    };
    return IM_COL32(scaled(colour.r), scaled(colour.g), scaled(colour.b), scaled(255));
}
ImVec4 to_vec4(Rgb colour);

struct WidgetRecord {
    std::string label;  // the text as the model holds it (icons unmapped)
    ImVec2 min, max;    // screen rectangle
    bool enabled = true;
    bool masked = false;    // a text field that shows its characters hidden (a password)
    bool selected = false;  // drawn in its selected (checked, current) state
    ImU32 colour = 0;       // texts: the colour drawn in
    // Texts (and widgets) drawn cut with "…": what was drawn (the label is the whole text).
    std::optional<std::string> cut{};
};

// The rectangle of one thing drawn, for tests of the layout: an item (a widget, a text, a badge)
// or a frame drawn around other items (a card, a pill, a field's frame, a bar).
struct DrawnBox {
    std::string label;
    ImVec2 min, max;
    bool frame = false;
    int parent = -1;              // the innermost frame it was drawn in (an index of `boxes`), -1: none
    unsigned window = 0;          // the toolkit window it was drawn in
    ImVec2 window_min, window_max;  // that window's visible rectangle
    bool window_scrolls = false;  // the window's contents are taller than it (they scroll)
};

// The widgets drawn in one frame, in drawing order. Installed by a test harness; the helpers below
// append to it while one is installed. UI thread only.
struct WidgetLog {
    // Every item and frame drawn, in drawing order (a frame after what it holds).
    std::vector<DrawnBox> boxes;
    std::vector<int> open_frames;  // while a frame's contents are drawn
    std::vector<WidgetRecord> widgets;
    // The plain texts drawn (by `text` and `text_wrapped`), in drawing order.
    std::vector<WidgetRecord> texts;
    // The first text drawn that is exactly `text`, or null.
    const WidgetRecord* find_text(std::string_view text) const;
    // The first widget (or the `nth`, counting from 0) whose label is exactly `label`.
    const WidgetRecord* find(std::string_view label, std::size_t nth = 0) const;
    // The tooltips shown, in drawing order.
    std::vector<std::string> tooltips;
    bool has_tooltip(std::string_view text) const;
};
void set_widget_log(WidgetLog* log);
WidgetLog* widget_log();
void record_widget(std::string_view label, ImVec2 min, ImVec2 max, bool enabled, bool selected = false);
// Records an item that isn't a widget or a text (a badge, a spinner, a picture).
void record_box(std::string_view label, ImVec2 min, ImVec2 max);
// A frame's contents are drawn from open_frame_box until close_frame_box, which gives its rectangle.
int open_frame_box();
void close_frame_box(int box, ImVec2 min, ImVec2 max);
// Records the toolkit's last item under `label`.
void record_last_item(std::string_view label);
// Whether the toolkit's last item is held with a mouse button (not worked by keys or a game pad).
bool item_held_by_mouse();
// Scrolls the next window begun (a scroll area) to `scroll` as it begins.
void set_next_window_scroll(ImVec2 scroll);
// Records a text that a widget draws itself (a tile's label) among the texts, without a rectangle
// of its own beside the widget's.
void record_text(std::string_view text, ImVec2 min, ImVec2 max, ImU32 colour);

// Plain text, icons mapped, in the given font; the colour defaults to the style's text colour.
void text(std::string_view text);
void text(std::string_view text, FontStyle style, float size, std::optional<Rgb> colour = std::nullopt);
// Plain text wrapped at the available width's edge; a right-to-left paragraph's lines keep to that
// edge.
void text_wrapped(std::string_view text, FontStyle style = FontStyle::Regular, float size = body_size,
                  std::optional<Rgb> colour = std::nullopt);
// The size of `text` wrapped at `width`, as text_in_width draws it: a text whose one line fits
// within half a point past `width` stays on one line.
ImVec2 wrapped_size(std::string_view text, FontStyle style, float size, float width);
// `text` at the cursor wrapped at `width`, in the lines wrapped_size measures (a right-to-left
// paragraph's lines keep to the right edge of its widest line).
void text_in_width(std::string_view text, FontStyle style, float size, std::optional<Rgb> colour, float width);
// `text` drawn into `list` from `pos`, wrapped at `width` in the lines wrapped_size measures.
void add_wrapped_text(ImDrawList& list, FontStyle style, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                      float width);
// The start of `text` that fits in `width` with "…" after it, cut between characters; the whole
// text when it fits. Its last `keep_end` bytes (whole characters) stay whole after the "…", where
// they fit: the end that tells it apart from texts that start alike (a recording's date and time).
std::string cut_to(std::string_view text, FontStyle style, float size, float width, std::size_t keep_end = 0);
// Text on one line, cut with "…" where it would pass the available width (keeping its last
// `keep_end` bytes as cut_to does); hovering a cut text shows it whole. The widget log keeps the
// whole text. True when it was cut.
bool text_cut(std::string_view text, FontStyle style = FontStyle::Regular, float size = body_size,
              std::optional<Rgb> colour = std::nullopt, std::size_t keep_end = 0);
// A tooltip holding `text` for the item just drawn (the caller checks that it is hovered).
void tooltip(std::string_view text);
// For the item just drawn showing `shown`, which is `whole` cut with "…" when they differ: hovering
// it shows `whole`.
void whole_on_hover(std::string_view shown, std::string_view whole);
// Text size in the given font (icons mapped).
ImVec2 text_size(std::string_view text, FontStyle style, float size);

struct ButtonLook {
    std::optional<Rgb> fill;        // else the style's button colours
    std::optional<Rgb> text;        // else the style's text colour
    FontStyle font = FontStyle::Regular;
    float size = body_size;
    bool frame = true;              // false: no fill, no border unless hovered
    bool selected = false;          // drawn in its selected state (the toolkit's selection colour)
    ImVec2 min_size{0, 0};
};

// The size `button` gives a button with this label and look.
ImVec2 button_size(std::string_view label, const ButtonLook& look = {});

// A button showing `label` exactly (no "##" id parsing). Its id comes from `id` when given, else from
// the label. Returns true when clicked; a disabled button is drawn greyed and never returns true.
bool button(std::string_view label, const ButtonLook& look = {}, bool enabled = true, std::string_view id = {});

// Style values the toolkit has no slot for: the least height of interactive widgets and the link
// colour. Set once with the visual style.
float min_interact_height();
void set_min_interact_height(float height);
ImVec4 link_colour();
void set_link_colour(ImVec4 colour);

// A hyperlink-looking text; true when clicked.
bool link(std::string_view label, std::string_view id = {});

// A check box with a fixed label text; true when clicked (the value is then flipped). A disabled
// box keeps its value; `disabled_hint` is its hover text while disabled.
bool checkbox(std::string_view label, bool& value, bool enabled = true, std::string_view disabled_hint = {});

// A turning wheel `size` points across, for work under way. It turns in steps of a twelfth of a
// second, and asks `repaint` for the frame of the next step.
void spinner(float size, Context* repaint);

}  // namespace gui
