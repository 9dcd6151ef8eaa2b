/*
 * Draws the session window's small widgets by filling in a look and handing it to the gui layer.
 * The two size functions measure with the same font, margins and look as the widgets they stand
 * for, so each pair must change together.
 */
#include "session_ui/look.h"

#include <algorithm>

#include "gui/frame.h"

namespace session_ui {

namespace {

gui::ButtonLook close_look() {
    gui::ButtonLook look;
    look.frame = false;
    return look;
}

}  // namespace

ImVec2 pill_size(std::string_view label) {
    ImVec2 text = gui::text_size(label, gui::FontStyle::Strong, 12);
    // The sums of `pill`'s margins, 10 + 10 and 5 + 5: a label of 40 × 14 needs 60 × 24.
    return ImVec2(text.x + 20, text.y + 10);
}

void pill(std::string_view label, gui::Rgb fill, gui::Rgb text_colour) {
    gui::FrameLook look;
    look.fill = fill;
    look.rounding = 255;
    look.margin = gui::Margin{10, 10, 5, 5};
    gui::frame(look, [&] { gui::text_cut(label, gui::FontStyle::Strong, 12, text_colour); });
}

bool close_button(std::string_view id, std::string_view tooltip) {
    bool clicked = gui::button("✖", close_look(), true, id);
    // Asks about the item submitted last, so nothing may come between it and the button.
    if (ImGui::IsItemHovered()) gui::tooltip(tooltip);
    return clicked;
}

ImVec2 close_button_size() { return gui::button_size("✖", close_look()); }

void bar(const gui::Tone& tone, const std::function<void()>& contents) {
    gui::FrameLook look;
    look.fill = tone.fill;
    look.border = tone.border;
    look.border_width = 1;
    look.margin = gui::Margin{16, 16, 8, 8};
    look.full_width = true;
    gui::frame(look, contents);
}

void rule(gui::Rgb colour) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + width, start.y + 1), gui::to_u32(colour));
    // Drawing on the list doesn't move the layout cursor; this takes up the line's room, so that
    // what follows starts below it.
    ImGui::Dummy(ImVec2(width, 1));
}

}  // namespace session_ui
