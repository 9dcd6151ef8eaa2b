#include "gui/widgets.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "gui/bidi.h"
#include "gui/shown_text.h"

namespace gui {

namespace {
WidgetLog* current_log = nullptr;

ImVec4 darker(ImVec4 colour, float amount) {
    return ImVec4(colour.x * (1 - amount), colour.y * (1 - amount), colour.z * (1 - amount), colour.w);
}
}  // namespace

bool item_held_by_mouse() {
    return ImGui::IsItemActive() && ImGui::GetCurrentContext()->ActiveIdSource == ImGuiInputSource_Mouse;
}

void set_next_window_scroll(ImVec2 scroll) { ImGui::SetNextWindowScroll(scroll); }

ImVec4 to_vec4(Rgb colour) { return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f); }

const WidgetRecord* WidgetLog::find(std::string_view label, std::size_t nth) const {
    for (const WidgetRecord& widget : widgets) {
        if (widget.label == label && nth-- == 0) return &widget;
    }
    return nullptr;
}

const WidgetRecord* WidgetLog::find_text(std::string_view text) const {
    for (const WidgetRecord& record : texts) {
        if (record.label == text) return &record;
    }
    return nullptr;
}

bool WidgetLog::has_tooltip(std::string_view text) const {
    return std::find(tooltips.begin(), tooltips.end(), text) != tooltips.end();
}

void set_widget_log(WidgetLog* log) { current_log = log; }
WidgetLog* widget_log() { return current_log; }

namespace {
DrawnBox box_here(std::string_view label, ImVec2 min, ImVec2 max) {
    DrawnBox box;
    box.label = std::string(label);
    box.min = min;
    box.max = max;
    if (const ImGuiWindow* window = ImGui::GetCurrentWindowRead()) {
        box.window = window->ID;
        box.window_min = window->InnerClipRect.Min;
        box.window_max = window->InnerClipRect.Max;
        box.window_scrolls = window->ScrollMax.y > 0 || window->ScrollbarY;
    }
    // A frame holds what is drawn in its own window while it is open (not a tooltip meanwhile).
    if (!current_log->open_frames.empty()) {
        const int open = current_log->open_frames.back();
        if (current_log->boxes[static_cast<std::size_t>(open)].window == box.window) box.parent = open;
    }
    return box;
}
}  // namespace

void record_box(std::string_view label, ImVec2 min, ImVec2 max) {
    if (!current_log) return;
    current_log->boxes.push_back(box_here(label, min, max));
}

int open_frame_box() {
    if (!current_log) return -1;
    DrawnBox box = box_here("frame", ImVec2(0, 0), ImVec2(0, 0));
    box.frame = true;
    current_log->boxes.push_back(std::move(box));
    const int index = static_cast<int>(current_log->boxes.size()) - 1;
    current_log->open_frames.push_back(index);
    return index;
}

void close_frame_box(int index, ImVec2 min, ImVec2 max) {
    if (!current_log || index < 0) return;
    if (!current_log->open_frames.empty() && current_log->open_frames.back() == index) current_log->open_frames.pop_back();
    current_log->boxes[static_cast<std::size_t>(index)].min = min;
    current_log->boxes[static_cast<std::size_t>(index)].max = max;
}

void record_widget(std::string_view label, ImVec2 min, ImVec2 max, bool enabled, bool selected) {
    if (!current_log) return;
    WidgetRecord record{std::string(label), min, max, enabled};
    record.selected = selected;
    current_log->widgets.push_back(std::move(record));
    record_box(label, min, max);
}

void record_last_item(std::string_view label) {
    if (!current_log) return;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    bool enabled = (g.LastItemData.InFlags & ImGuiItemFlags_Disabled) == 0;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    // An item a helper recorded already (a spinner) gets the name instead of a second rectangle.
    if (!current_log->boxes.empty()) {
        DrawnBox& last = current_log->boxes.back();
        if (!last.frame && last.min.x == min.x && last.min.y == min.y && last.max.x == max.x && last.max.y == max.y) {
            current_log->boxes.pop_back();
        }
    }
    record_widget(label, min, max, enabled);
}

void record_text(std::string_view value, ImVec2 min, ImVec2 max, ImU32 colour) {
    if (!current_log) return;
    WidgetRecord record{std::string(value), min, max, true};
    record.colour = colour;
    current_log->texts.push_back(std::move(record));
}

void text(std::string_view value) { text(value, FontStyle::Regular, body_size); }

namespace {

// Set while text_wrapped draws: its column is the available width, and a right-to-left paragraph
// keeps to the column's right edge. Other wrapped texts (a bubble's, a row item's) are as wide as
// their widest line, and such a paragraph keeps to that line's right edge.
bool column_aligned = false;

// Where each line of `lines` starts within a column `column` wide (0: as wide as the widest line).
float line_offset(const ShownLine& line, const ShownLines& lines, float column) {
    if (!line.right_to_left) return 0;
    return std::max(0.0f, (column > 0 ? column : lines.size.x) - line.width);
}

// The lines' rectangle within their column.
ImRect lines_box(const ShownLines& lines, float column, ImVec2 pos) {
    float left = FLT_MAX, right = 0;
    for (const ShownLine& line : lines.lines) {
        const float start = line_offset(line, lines, column);
        left = std::min(left, start);
        right = std::max(right, start + line.width);
    }
    if (left > right) left = right = 0;
    return ImRect(pos.x + left, pos.y, pos.x + right, pos.y + lines.size.y);
}

void add_lines(ImDrawList& list, const ImFont* font, const ShownLines& lines, float column, ImVec2 pos, ImU32 colour,
               const ImVec4* clip = nullptr) {
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        const ShownLine& line = lines.lines[i];
        const float y = pos.y + font->FontSize * static_cast<float>(i);
        if (clip && (y > clip->w || y + font->FontSize < clip->y)) continue;
        add_text(list, font, font->FontSize, ImVec2(pos.x + line_offset(line, lines, column), y), colour, line.shown);
    }
}

// The wrap width a text is drawn at in `width`: none when its one line fits within half a point
// past it (the sums of glyph widths the toolkit takes for a whole line and for its wrapping differ
// in their last digits, so a text measured as fitting its own width would wrap there); else the
// whole points of `width`, as the toolkit rounds a wrapped text's width up to them.
float wrap_for(const ImFont* font, std::string_view shown, float width) {
    // The toolkit's whole-line measure, which stops at the first character that reaches past.
    const char* end = shown.data() + shown.size();
    const char* measured = end;
    (void)font->CalcTextSizeA(font->FontSize, width + 0.5f, 0.0f, shown.data(), end, &measured);
    return measured == end ? 0.0f : std::max(1.0f, std::floor(width));
}

// Right-to-left text wrapped at `wrap`, as an item at the cursor (the toolkit's wrapped text item
// with the lines drawn here).
void right_to_left_item(std::string_view value, const ImFont* font, float wrap) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    const ShownLines& lines = shown_lines(value, font, wrap);
    const float column = column_aligned ? wrap : 0;
    const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    const ImRect box = lines_box(lines, column, pos);
    window->DC.CursorPos.x = box.Min.x;
    ImGui::ItemSize(box.GetSize(), 0.0f);
    if (!ImGui::ItemAdd(box, 0)) return;
    const ImVec4 clip = window->ClipRect.ToVec4();
    add_lines(*window->DrawList, font, lines, column, pos, ImGui::GetColorU32(ImGuiCol_Text), &clip);
}

// A text item at the cursor, wrapped at `wrap` (0: not wrapped; below 0: where the toolkit's wrap
// position says). A wrapped right-to-left text is broken into lines in its stored order, each then
// drawn in visual order; any other text the toolkit draws as it is.
void text_item(std::string_view value, const std::string& shown, ImFont* f, std::optional<Rgb> colour, float wrap) {
    push_font(f);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(*colour));
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const bool toolkit_wrap = wrap < 0;
    if (toolkit_wrap) {
        wrap = window->DC.TextWrapPos >= 0 ? ImGui::CalcWrapWidthForPos(window->DC.CursorPos, window->DC.TextWrapPos) : 0;
    }
    if (wrap > 0 && bidi::has_right_to_left(value)) {
        right_to_left_item(value, f, wrap);
    } else if (toolkit_wrap) {
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    } else {
        // The toolkit works the width out again from the position, to within its last digits.
        ImGui::PushTextWrapPos(wrap > 0 ? ImGui::GetCursorPosX() + wrap : -1.0f);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        ImGui::PopTextWrapPos();
    }
    if (current_log) {
        WidgetRecord record{std::string(value), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true};
        record.colour = ImGui::GetColorU32(ImGuiCol_Text);
        current_log->texts.push_back(std::move(record));
        record_box(value, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    if (colour) ImGui::PopStyleColor();
    pop_font();
}

void text_item(std::string_view value, FontStyle style, float size, std::optional<Rgb> colour, float wrap) {
    const std::string shown = display_text(value);
    text_item(value, shown, font_for(style, size, shown), colour, wrap);
}

}  // namespace

void text(std::string_view value, FontStyle style, float size, std::optional<Rgb> colour) {
    text_item(value, style, size, colour, -1.0f);
}

ImVec2 wrapped_size(std::string_view value, FontStyle style, float size, float width) {
    const std::string shown = display_text(value);
    const ImFont* f = font_for(style, size, shown);
    const float wrap = wrap_for(f, shown, width);
    if (wrap > 0 && bidi::has_right_to_left(value)) return shown_lines(value, f, wrap).size;
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap, shown.data(), shown.data() + shown.size());
}

void text_in_width(std::string_view value, FontStyle style, float size, std::optional<Rgb> colour, float width) {
    const std::string shown = display_text(value);
    ImFont* f = font_for(style, size, shown);
    text_item(value, shown, f, colour, wrap_for(f, shown, width));
}

void add_wrapped_text(ImDrawList& list, FontStyle style, float size, ImVec2 pos, ImU32 colour, std::string_view value,
                      float width) {
    const std::string shown = display_text(value);
    const ImFont* f = font_for(style, size, shown);
    const float wrap = wrap_for(f, shown, width);
    if (wrap > 0 && bidi::has_right_to_left(value)) {
        add_lines(list, f, shown_lines(value, f, wrap), 0, pos, colour);
    } else {
        add_text(list, f, f->FontSize, pos, colour, shown, wrap);
    }
}

std::string cut_to(std::string_view value, FontStyle style, float size, float width, std::size_t keep_end) {
    // Less than half a point over is the rounding of the room it was measured for, not too long.
    width += 0.5f;
    if (text_size(value, style, size).x <= width) return std::string(value);
    const std::string_view end = value.substr(value.size() - std::min(keep_end, value.size()));
    const std::string_view start = value.substr(0, value.size() - end.size());
    auto cut = [&](std::size_t n) {
        std::string_view kept = start.substr(0, n);
        // Before a kept end the ellipsis takes the place of the blanks it follows.
        if (!end.empty()) kept = kept.substr(0, kept.find_last_not_of(' ') + 1);
        return fmt::format("{}\xe2\x80\xa6{}", kept, end);
    };
    // An end that doesn't fit even after "…" alone is cut too.
    if (!end.empty() && text_size(cut(0), style, size).x > width) return cut_to(value, style, size, width - 0.5f, 0);
    // The longest start of whole characters that fits with the ellipsis, found by halving.
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i <= start.size(); ++i) {
        if (i == start.size() || (static_cast<unsigned char>(start[i]) & 0xC0) != 0x80) ends.push_back(i);
    }
    std::size_t low = 0, high = ends.size();  // the fitting count of characters lies in [low, high)
    while (high - low > 1) {
        const std::size_t middle = (low + high) / 2;
        if (text_size(cut(ends[middle - 1]), style, size).x <= width) low = middle;
        else high = middle;
    }
    return cut(low == 0 ? 0 : ends[low - 1]);
}

bool text_cut(std::string_view value, FontStyle style, float size, std::optional<Rgb> colour, std::size_t keep_end) {
    const std::string shown = cut_to(value, style, size, std::max(0.0f, ImGui::GetContentRegionAvail().x), keep_end);
    const bool cut = shown != value;
    text(shown, style, size, colour);
    if (!cut) return false;
    if (current_log) {
        current_log->texts.back().label = std::string(value);
        current_log->texts.back().cut = shown;
        current_log->boxes.back().label = std::string(value);
    }
    if (ImGui::IsItemHovered()) tooltip(value);
    return true;
}

void tooltip(std::string_view value) {
    ImGui::BeginTooltip();
    text(value);
    ImGui::EndTooltip();
    if (current_log) current_log->tooltips.emplace_back(value);
}

void whole_on_hover(std::string_view shown, std::string_view whole) {
    if (shown != whole && ImGui::IsItemHovered()) tooltip(whole);
}

void text_wrapped(std::string_view value, FontStyle style, float size, std::optional<Rgb> colour) {
    ImGui::PushTextWrapPos(0.0f);
    const bool outer = std::exchange(column_aligned, true);
    text(value, style, size, colour);
    column_aligned = outer;
    ImGui::PopTextWrapPos();
}

ImVec2 text_size(std::string_view value, FontStyle style, float size) {
    std::string shown = display_text(value);
    ImFont* f = font_for(style, size, shown);
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
}

ImVec2 button_size(std::string_view label, const ButtonLook& look) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 label_size = text_size(label, look.font, look.size);
    return ImVec2(std::max(label_size.x + style.FramePadding.x * 2, look.min_size.x),
                  std::max({label_size.y + style.FramePadding.y * 2, look.min_size.y,
                            look.frame ? min_interact_height() : 0.0f}));
}

bool button(std::string_view label, const ButtonLook& look, bool enabled, std::string_view id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiStyle& style = ImGui::GetStyle();
    std::string shown = display_text(label);
    ImFont* f = font_for(look.font, look.size, shown);
    ImVec2 label_size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    ImVec2 size = button_size(label, look);
    std::string_view key = id.empty() ? label : id;
    ImGuiID gid = window->GetID(key.data(), key.data() + key.size());
    ImVec2 pos = window->DC.CursorPos;
    ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));

    if (!enabled) ImGui::BeginDisabled();
    ImGui::ItemSize(size, style.FramePadding.y);
    bool visible = ImGui::ItemAdd(bb, gid);
    bool pressed = false;
    if (visible) {
        bool hovered = false, held = false;
        pressed = ImGui::ButtonBehavior(bb, gid, &hovered, &held);
        ImVec4 fill = look.fill      ? to_vec4(*look.fill)
                      : look.selected ? style.Colors[ImGuiCol_Header]
                                      : style.Colors[ImGuiCol_Button];
        if (held && hovered) fill = look.fill ? darker(fill, 0.18f) : style.Colors[ImGuiCol_ButtonActive];
        else if (hovered) fill = look.fill ? darker(fill, 0.09f) : style.Colors[ImGuiCol_ButtonHovered];
        ImGui::RenderNavHighlight(bb, gid);
        if (look.frame) {
            ImGui::RenderFrame(bb.Min, bb.Max, ImGui::GetColorU32(fill), true, style.FrameRounding);
        } else if (hovered) {
            window->DrawList->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(style.Colors[ImGuiCol_ButtonHovered]),
                                            style.FrameRounding);
        }
        ImVec4 text_colour = look.text ? to_vec4(*look.text) : style.Colors[ImGuiCol_Text];
        ImVec2 text_pos(bb.Min.x + (size.x - label_size.x) * 0.5f, bb.Min.y + (size.y - label_size.y) * 0.5f);
        add_text(*window->DrawList, f, f->FontSize, text_pos, ImGui::GetColorU32(text_colour), shown);
        record_widget(label, bb.Min, bb.Max, enabled, look.selected);
    }
    if (!enabled) ImGui::EndDisabled();
    return pressed && enabled;
}

bool link(std::string_view label, std::string_view id) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    std::string shown = display_text(label);
    ImFont* f = font_for(FontStyle::Regular, body_size, shown);
    ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    std::string_view key = id.empty() ? label : id;
    ImGuiID gid = window->GetID(key.data(), key.data() + key.size());
    // On a line whose items have a frame (a button before it), a text sits lower by their padding:
    // the link keeps to the same baseline as the texts beside it.
    ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size, 0.0f);
    if (!ImGui::ItemAdd(bb, gid)) return false;
    bool hovered = false, held = false;
    bool pressed = ImGui::ButtonBehavior(bb, gid, &hovered, &held);
    ImU32 colour = ImGui::GetColorU32(link_colour());
    add_text(*window->DrawList, f, f->FontSize, pos, colour, shown);
    if (hovered) {
        window->DrawList->AddLine(ImVec2(bb.Min.x, bb.Max.y - 1), ImVec2(bb.Max.x, bb.Max.y - 1), colour);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    record_widget(label, bb.Min, bb.Max, true);
    return pressed;
}

bool checkbox(std::string_view label, bool& value, bool enabled, std::string_view disabled_hint) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    // The labels are the program's own fixed texts (none holds "##").
    std::string shown = display_text(label);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float box = ImGui::GetFrameHeight();
    // A label longer than the room wraps beside the box instead of running past the card; it is
    // clicked as the box is.
    const bool wraps = box + style.ItemInnerSpacing.x + text_size(label, FontStyle::Regular, body_size).x >
                       ImGui::GetContentRegionAvail().x + 0.5f;
    ImGui::PushID(label.data(), label.data() + label.size());
    if (!enabled) ImGui::BeginDisabled();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    bool changed = ImGui::Checkbox(wraps ? "##box" : shown.c_str(), &value);
    ImVec2 max = ImGui::GetItemRectMax();
    bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    if (wraps) {
        ImGui::SameLine(0, style.ItemInnerSpacing.x);
        // On the box's line, the text's first line sits where the box's own label would.
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y));
        ImGui::PushTextWrapPos(0.0f);
        if (!enabled) ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        if (!enabled) ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        const bool label_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        if (enabled && label_hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
            value = !value;
            changed = true;
        }
        hovered = hovered || label_hovered;
        max = ImVec2(std::max(max.x, ImGui::GetItemRectMax().x), std::max(max.y, ImGui::GetItemRectMax().y));
    }
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopID();
    if (!enabled && !disabled_hint.empty() && hovered) {
        std::string hint = display_text(disabled_hint);
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(hint.data(), hint.data() + hint.size());
        ImGui::EndTooltip();
    }
    record_widget(label, start, max, enabled, value);
    return changed && enabled;
}

void spinner(float size, Context* repaint) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImVec2 pos = window->DC.CursorPos;
    const float height = std::max(size, ImGui::GetFrameHeight());
    ImGui::ItemSize(ImVec2(size, height), 0.0f);
    ImRect bb(pos, ImVec2(pos.x + size, pos.y + height));
    if (!ImGui::ItemAdd(bb, 0)) return;
    record_box("spinner", bb.Min, bb.Max);
    // Whole steps only: frames drawn within one step look the same, so the loop settles.
    constexpr double steps_per_second = 12;
    const double step = std::floor(ImGui::GetTime() * steps_per_second);
    const float start = static_cast<float>(std::fmod(step, steps_per_second) / steps_per_second * 2 * IM_PI);
    const float radius = size * 0.5f - 2;
    ImVec2 centre(pos.x + size * 0.5f, pos.y + height * 0.5f);
    window->DrawList->PathArcTo(centre, radius, start, start + IM_PI * 1.5f, 24);
    window->DrawList->PathStroke(ImGui::GetColorU32(ImGuiCol_CheckMark), 0, std::max(2.0f, size / 8));
    if (repaint) {
        const double next = (step + 1) / steps_per_second - ImGui::GetTime();
        repaint->request_repaint_after(std::chrono::milliseconds(static_cast<long>(std::ceil(next * 1000)) + 1));
    }
}

namespace {
float interact_height = 0.0f;
ImVec4 link_rgba(0.11f, 0.31f, 0.85f, 1.0f);
}  // namespace

float min_interact_height() { return interact_height; }
void set_min_interact_height(float height) { interact_height = height; }
ImVec4 link_colour() { return link_rgba; }
void set_link_colour(ImVec4 colour) { link_rgba = colour; }

}  // namespace gui
