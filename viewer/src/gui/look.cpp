#include "gui/look.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/bidi.h"
#include "gui/row.h"
#include "gui/stand_ins.h"

namespace gui {

namespace {

// The request for a field to take the keyboard (focus_field); UI thread only.
struct FocusRequest {
    std::string id;
    Caret caret;
    ImGuiContext* context;
    int frame;  // the frame it was made in
};
std::optional<FocusRequest> focus_request;

// The caret asked for the field `id`, once: absent when no request for it stands.
std::optional<Caret> take_focus_request(std::string_view id) {
    if (!focus_request || focus_request->id != id) return std::nullopt;
    const FocusRequest request = *std::exchange(focus_request, std::nullopt);
    if (request.context != ImGui::GetCurrentContext() || ImGui::GetFrameCount() > request.frame + 1) return std::nullopt;
    return request.caret;
}

// What a field's callback puts in while the field has the keyboard: the caret a request asked for,
// then the text typed in the frame a request gave it the keyboard, then the text held for it (what
// the toolkit's 16-bit keyboard queue couldn't take).
struct FieldInput {
    std::optional<Caret> caret;
    std::string typed;
};

int put_field_input(ImGuiInputTextCallbackData* data) {
    FieldInput& input = *static_cast<FieldInput*>(data->UserData);
    if (std::optional<Caret> caret = std::exchange(input.caret, std::nullopt)) {
        data->CursorPos = data->SelectionEnd = data->BufTextLen;
        data->SelectionStart = *caret == Caret::SelectAll ? 0 : data->BufTextLen;
    }
    const std::string typed = std::exchange(input.typed, std::string()) + gui::take_typed_text();
    if (typed.empty()) return 0;
    if (data->HasSelection()) {
        const int from = std::min(data->SelectionStart, data->SelectionEnd);
        data->DeleteChars(from, std::abs(data->SelectionEnd - data->SelectionStart));
    }
    data->InsertChars(data->CursorPos, typed.data(), typed.data() + typed.size());
    return 0;
}

}  // namespace

void focus_field(std::string_view id, Caret caret) {
    focus_request = FocusRequest{std::string(id), caret, ImGui::GetCurrentContext(), ImGui::GetFrameCount()};
}

bool field_active(std::string_view id) {
    const std::string label = "##" + std::string(id);
    return ImGui::GetActiveID() == ImGui::GetID(label.c_str());
}

Tile tile(std::string_view id, ImVec2 size, bool selected, bool enabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Tile tile;
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    tile.min = bb.Min;
    tile.max = bb.Max;
    const ImGuiID gid = window->GetID(id.data(), id.data() + id.size());
    ImGui::ItemSize(size, 0.0f);
    if (!ImGui::ItemAdd(bb, gid, nullptr, enabled ? 0 : ImGuiItemFlags_Disabled)) return tile;
    tile.shown = true;
    tile.list = window->DrawList;
    bool held = false;
    if (enabled) {
        tile.clicked = ImGui::ButtonBehavior(bb, gid, &tile.hovered, &held);
    } else {
        tile.hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(bb.Min, bb.Max);
    }
    tile.text = colour::info_text;
    if (selected) {
        tile.list->AddRectFilled(bb.Min, bb.Max, to_u32(colour::selected_fill), 8);
        tile.text = colour::selected_text;
    } else if (!enabled) {
        tile.text = colour::disabled_text;
    } else if (tile.hovered) {
        tile.list->AddRectFilled(bb.Min, bb.Max, to_u32(colour::hover), 8);
    }
    if (enabled && tile.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return tile;
}

gui::FrameResult card(float margin, const std::function<void()>& contents, float min_height) {
    return card(tone::plain, margin, contents, min_height);
}

gui::FrameResult card(const Tone& tone, float margin, const std::function<void()>& contents, float min_height) {
    gui::FrameLook look;
    look.min_height = min_height;
    look.fill = tone.fill;
    look.border = tone.border;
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
        // The toolkit's editor has no right-to-left cursor: while the field is edited it shows the
        // text in stored order; otherwise the field shows it in visual order, drawn over the
        // toolkit's own (hidden) drawing of it.
        const bool visual = (flags & ImGuiInputTextFlags_Password) == 0 && gui::bidi::has_right_to_left(text);
        const std::string visual_form = visual ? gui::display_text(text) : std::string();
        gui::push_font(gui::font_like(ImGui::GetFont(), shown + shown_hint + visual_form));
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
        FieldInput input{take_focus_request(id), {}};
        if (input.caret && ImGui::GetActiveID() != field_id) {
            // The field takes the keyboard in this very frame, as the toolkit's keyboard navigation
            // gives it (SetKeyboardFocusHere gives it in the next frame, after this frame's typing
            // went elsewhere). A field given the keyboard so ignores the text typed in that frame:
            // the callback puts it in.
            GImGui->NavActivateInputId = field_id;
            ImGuiIO& io = ImGui::GetIO();
            for (const ImWchar c : io.InputQueueCharacters) {
                char utf8[5];
                input.typed += ImTextCharToUtf8(utf8, c);
            }
            io.InputQueueCharacters.resize(0);
        }
        const bool edited_before = ImGui::GetActiveID() == field_id;
        if (visual && !edited_before) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));
        {
            gui::ClipboardStandIns clipboard;
            response.changed = ImGui::InputTextWithHint(label.c_str(), shown_hint.c_str(), &shown,
                                                        flags | ImGuiInputTextFlags_CallbackAlways, put_field_input,
                                                        &input);
        }
        if (visual && !edited_before) {
            ImGui::PopStyleColor();
            // From the field's start (the toolkit scrolls only the field being edited), clipped to it;
            // in the frame it was clicked into, already in the order the editor shows.
            const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
            const ImVec2 padding = ImGui::GetStyle().FramePadding;
            const std::string drawn = ImGui::IsItemActive() ? shown : visual_form;
            ImDrawList* list = ImGui::GetWindowDrawList();
            list->PushClipRect(min, max, true);
            gui::add_text(*list, ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + padding.x, min.y + padding.y),
                          ImGui::GetColorU32(ImGuiCol_Text), drawn);
            list->PopClipRect();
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
