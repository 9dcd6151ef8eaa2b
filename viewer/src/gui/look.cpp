#include "gui/look.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/row.h"
#include "gui/stand_ins.h"

namespace gui {

gui::FrameResult card(float margin, const std::function<void()>& contents, float min_height) {
    gui::FrameLook look;
    look.min_height = min_height;
    look.fill = colour::card_fill;
    look.border = colour::card_border;
    look.border_width = 1;
    look.rounding = 14;
    look.margin = gui::Margin::same(margin);
    look.full_width = true;
    return gui::frame(look, contents);
}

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
        // The toolkit's field holds the text with stand-ins for what its 16-bit characters can't
        // hold; the model gets the characters back. Its font bakes what it lacks first.
        std::string shown = gui::to_toolkit(text);
        std::string shown_hint = gui::display_text(hint);
        gui::push_font(gui::font_like(ImGui::GetFont(), shown + shown_hint));
        const float font_size = ImGui::GetFontSize();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (min_height - font_size) * 0.5f)));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
        ImGui::SetNextItemWidth(width);
        std::string label = "##" + std::string(id);
        // An emptied field shows its hint from the start, not scrolled as its last text was.
        const ImGuiID field_id = ImGui::GetID(label.c_str());
        if (ImGuiInputTextState* state = ImGui::GetInputTextState(field_id); state && shown.empty() &&
                                                                            ImGui::GetActiveID() != field_id) {
            state->ScrollX = 0;
        }
        {
            gui::ClipboardStandIns clipboard;
            // Typed text held for the field that has the keyboard goes in at its cursor.
            auto insert_held = [](ImGuiInputTextCallbackData* data) {
                const std::string typed = gui::take_typed_text();
                if (typed.empty()) return 0;
                if (data->HasSelection()) {
                    const int from = std::min(data->SelectionStart, data->SelectionEnd);
                    data->DeleteChars(from, std::abs(data->SelectionEnd - data->SelectionStart));
                }
                data->InsertChars(data->CursorPos, typed.data(), typed.data() + typed.size());
                return 0;
            };
            response.changed = ImGui::InputTextWithHint(label.c_str(), shown_hint.c_str(), &shown,
                                                        flags | ImGuiInputTextFlags_CallbackAlways, insert_held);
        }
        if (response.changed) text = gui::from_toolkit(shown);
        response.active = ImGui::IsItemActive();
        response.deactivated = ImGui::IsItemDeactivated();
        response.submitted = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        gui::record_last_item(id);
        if (gui::WidgetLog* log = gui::widget_log(); log && (flags & ImGuiInputTextFlags_Password)) {
            log->widgets.back().masked = true;
        }
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar(2);
        gui::pop_font();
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

void vertical_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, points)); }

void title_row(std::string_view title, float title_size, float right_width, float right_height,
               const std::function<void()>& right) {
    const ImVec2 title_extent = gui::text_size(title, gui::FontStyle::Strong, title_size);
    std::vector<gui::RowItem> left{{title_extent, [&] { gui::text(title, gui::FontStyle::Strong, title_size); }}};
    std::vector<gui::RowItem> end;
    if (right) {
        end.push_back({ImVec2(right_width, right_height), [&] {
                           ImGui::BeginGroup();
                           right();
                           ImGui::EndGroup();
                       }});
    }
    // Where both don't fit, the right end goes on under the title.
    gui::row(left, end, ImGui::GetStyle().ItemSpacing.x);
}

void badge(std::string_view text, gui::Rgb fill, gui::Rgb text_colour) {
    const ImVec2 size(40, 40);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(pos, ImVec2(pos.x + size.x, pos.y + size.y), ImGui::GetColorU32(gui::to_vec4(fill)), 10);
    std::string shown = gui::display_text(text);
    ImFont* font = gui::font_for(gui::FontStyle::Regular, 18, shown);
    ImVec2 text_size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, shown.data(), shown.data() + shown.size());
    gui::add_text(*list, font, font->FontSize,
                  ImVec2(pos.x + (size.x - text_size.x) * 0.5f, pos.y + (size.y - text_size.y) * 0.5f),
                  ImGui::GetColorU32(gui::to_vec4(text_colour)), shown);
    ImGui::Dummy(size);
    gui::record_box(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace gui
