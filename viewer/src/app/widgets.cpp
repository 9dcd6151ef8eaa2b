/*
 * Draws the shared pieces of the pages, such as cards, text fields, buttons, title rows and
 * badges, on top of the gui helpers and ImGui. Nothing is kept between frames: each call draws at
 * the current cursor, and what the user did comes back as the return value. The pieces placed by
 * hand end with a Dummy item, which tells ImGui's layout how much room they took.
 */
#include "app/widgets.h"

#include <algorithm>
#include <string>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace app {

gui::Rect card(float margin, const std::function<void()>& contents) {
    gui::FrameLook look;
    look.fill = colour::card_fill;
    look.border = colour::card_border;
    look.border_width = 1;
    look.rounding = 14;
    look.margin = gui::Margin::same(margin);
    look.full_width = true;
    return gui::frame(look, contents);
}

// Edits `text` in place. The lambda fills `response` by reference, so the result relies on
// gui::frame having run it before it returns.
TextFieldResponse text_field(std::string_view id, std::string& text, std::string_view hint, float width,
                             float min_height, ImGuiInputTextFlags flags) {
    TextFieldResponse response;
    gui::FrameLook look;
    look.fill = colour::field_fill;
    look.border = colour::field_border;
    look.border_width = 1;
    look.rounding = 9;
    look.margin = gui::Margin{10, 10, 0, 0};
    gui::frame(look, [&] {
        const float font_size = ImGui::GetFontSize();
        // ImGui makes an input as high as its font plus twice this padding: with min_height 36 and
        // a font of 16, it is 10 above and below. A font taller than min_height gets no padding
        // instead of a negative one.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (min_height - font_size) * 0.5f)));
        // The input's own border and its three background states are switched off, so that only
        // the surrounding frame's fill and border show.
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
        ImGui::SetNextItemWidth(width);
        // ImGui doesn't draw what follows "##" but still uses it as the ID, so two fields in the
        // same ID scope need different ids.
        std::string label = "##" + std::string(id);
        std::string shown_hint = gui::display_text(hint);
        // With ImGuiInputTextFlags_EnterReturnsTrue among the flags, `changed` would report Enter
        // rather than an edit.
        response.changed = ImGui::InputTextWithHint(label.c_str(), shown_hint.c_str(), &text,
                                                    flags);
        // These queries are about the last item submitted, so nothing else may be drawn between
        // the input and them.
        response.active = ImGui::IsItemActive();
        response.deactivated = ImGui::IsItemDeactivated();
        // Enter ends the editing of a single-line input. Leaving it by a click elsewhere sets
        // `deactivated` alone.
        response.submitted = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        gui::record_last_item(id);
        if (gui::WidgetLog* log = gui::widget_log(); log && (flags & ImGuiInputTextFlags_Password)) {
            // Relies on record_last_item having just added this field's entry, so it has to come
            // after that call.
            log->widgets.back().masked = true;
        }
        // The counts must match the three colours and two style variables pushed above, or the
        // styles of later widgets go wrong.
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar(2);
    });
    return response;
}

void section_header(std::string_view text) { gui::text(text, gui::FontStyle::Strong, 12, colour::secondary_text); }

gui::ButtonLook primary_look(ImVec2 min_size) {
    gui::ButtonLook look;
    look.fill = colour::primary;
    look.text = colour::white;
    look.font = gui::FontStyle::Strong;
    look.min_size = min_size;
    return look;
}

bool primary_button(std::string_view text, bool enabled, ImVec2 min_size) {
    return gui::button(text, primary_look(min_size), enabled);
}

// Moves the cursor without submitting an item, so no item spacing is added; a negative distance
// counts as 0.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, points)); }

// The right part isn't measured: the caller gives its size. In a row 400 wide, a right_width of
// 120 starts it 280 from the left, and wider contents run past the edge. With a title 24 high and
// a right_height of 36, the row is 36 high and the title sits 6 down.
void title_row(std::string_view title, float title_size, float right_width, float right_height,
               const std::function<void()>& right) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 title_extent = gui::text_size(title, gui::FontStyle::Strong, title_size);
    const float height = std::max(title_extent.y, right_height);
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (height - title_extent.y) * 0.5f));
    gui::text(title, gui::FontStyle::Strong, title_size);
    if (right) {
        ImGui::SetCursorScreenPos(ImVec2(start.x + width - right_width, start.y + (height - right_height) * 0.5f));
        // The group keeps the left edge here, so that further lines drawn by `right` start below
        // its first one and not at the window's edge.
        ImGui::BeginGroup();
        right();
        ImGui::EndGroup();
    }
    // Back to the start, then one item over the whole row: what follows goes below the taller
    // part, whichever was drawn last.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
}

void badge(std::string_view text, gui::Rgb fill, gui::Rgb text_colour) {
    const ImVec2 size(40, 40);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(gui::to_vec4(fill)), 10);
    std::string shown = gui::display_text(text);
    ImFont* font = gui::font(gui::FontStyle::Regular, 18);
    // Measures the text as it will be drawn, after display_text. A size of 12 by 18 is placed 14
    // across and 11 down in the square; text wider than 40 sticks out on both sides.
    ImVec2 text_size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, shown.data(), shown.data() + shown.size());
    gui::add_text(*list, font, font->FontSize,
                  ImVec2(pos.x + (size.x - text_size.x) * 0.5f, pos.y + (size.y - text_size.y) * 0.5f),
                  ImGui::GetColorU32(gui::to_vec4(text_colour)), shown);
    // Drawing through the draw list takes no room in the layout, so the square is reserved here.
    ImGui::Dummy(size);
}

}  // namespace app
