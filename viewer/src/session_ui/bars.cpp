/*
 * Draws coloured strips of text and buttons, and passes the clicks on them straight to the
 * session. A bar function picks the tone, its row function measures the pieces and lays them out,
 * and the innermost functions draw at the place the row gives them. Because measuring comes before
 * drawing, both must use the same text, font size and button look, or the reserved room no longer
 * fits. Nothing is kept between frames: names and requests come in as arguments, and the drawing
 * callbacks refer to them only while the call lasts.
 */
#include "session_ui/bars.h"

#include <fmt/format.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "session_ui/look.h"
#include "unicode.h"
#include "viewer.h"

namespace session_ui {

namespace {

// The side of the square a badge takes in its row, and so the diameter of the circle of radius 13
// drawn in it.
constexpr float badge_size = 26;
// Where a bar is short of room its text wraps, down to this width.
constexpr float least_text_width = 160;

// Paints straight into the window's draw list, which doesn't move the layout cursor, so the
// position is read first and the room claimed at the end.
void initial_badge(std::string_view name) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 centre(pos.x + badge_size * 0.5f, pos.y + badge_size * 0.5f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddCircleFilled(centre, 13, gui::to_u32(gui::colour::warning_fill), 32);
    const std::string initial = requester_initial(name);
    const std::string shown = gui::display_text(initial);
    ImFont* font = gui::font_for(gui::FontStyle::Regular, 10.92f, shown);
    const float size = 10.92f;
    // FLT_MAX and 0 switch off the width limit and wrapping, so this is the size of one line; half
    // of it is taken from the centre on both axes, so an 8 × 12 letter starts 4 left of the centre
    // and 6 above it.
    ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, shown.data(), shown.data() + shown.size());
    gui::add_text(*list, font, size, ImVec2(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f),
                  gui::to_u32(gui::colour::warning_text), shown);
    // Without this item the layout would count no room for the circle, and what follows would be
    // drawn over it.
    ImGui::Dummy(ImVec2(badge_size, badge_size));
}

// Used for measuring in control_request_row and for drawing in control_request_text, so that the
// two can't differ.
std::string request_text(std::string_view name) {
    return fmt::format("{}, asks for control of the mouse and keyboard.", name);
}

std::string pending_text(std::string_view controller) {
    return fmt::format("🕓 You asked {} for control. You'll get it as soon as they allow it.", controller);
}

// request_pending_row measures the button with this look and cancel_request_button draws it, so a
// change here reaches both.
gui::ButtonLook cancel_look() {
    gui::ButtonLook look;
    look.text = gui::colour::warning_text;
    return look;
}

}  // namespace

// Relies on decode_at moving `pos` past what it read, also where it yields no character. For
// "(élan)" the bracket is passed over, then `at` is 1 and `pos` 3, so both bytes of "é" are taken.
std::string requester_initial(std::string_view name) {
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t at = pos;
        std::optional<char32_t> c = unicode::decode_at(name, pos);
        if (c && viewer::is_letter_or_digit(*c)) return viewer::upper_case(name.substr(at, pos - at));
    }
    // An empty name ends here too, as does one made of signs or blanks alone.
    return "?";
}

void control_request_bar(session::Session& session, const session::ControlRequestEntry& request) {
    bar(gui::tone::info, [&] { control_request_row(session, request); });
}

void control_request_row(session::Session& session, const session::ControlRequestEntry& request) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 deny = gui::button_size("Deny");
    const ImVec2 allow = gui::button_size("Allow", gui::primary_look());
    // The item is measured here from the text itself; replacing its draw function below leaves
    // that size as it is, so control_request_text has to keep the same font, size and wording.
    gui::RowItem text_item = gui::wrapped_item(request_text(request.name), gui::FontStyle::Regular, gui::body_size,
                                               gui::colour::info_text_strong, least_text_width);
    text_item.draw = [&] { control_request_text(request.name); };
    // Both buttons count as a single item at the right: with widths of 50 and 60 and a spacing of
    // 8 it is 118 wide.
    gui::row({{ImVec2(badge_size, badge_size), [&] { initial_badge(request.name); }}, text_item},
             {{ImVec2(deny.x + spacing + allow.x, std::max(deny.y, allow.y)), [&] { control_request_buttons(session, request); }}},
             spacing);
}

void control_request_text(std::string_view name) {
    gui::text_wrapped(request_text(name), gui::FontStyle::Regular, gui::body_size, gui::colour::info_text_strong);
}

void control_request_buttons(session::Session& session, const session::ControlRequestEntry& request) {
    // "Allow" first, so that "Deny" stands at the very right.
    if (gui::primary_button("Allow")) session.answer_control_request(request.id, true);
    // Adds the style's horizontal item spacing, the same gap control_request_row counted between
    // the buttons.
    ImGui::SameLine();
    if (gui::button("Deny")) session.answer_control_request(request.id, false);
}

void request_pending_bar(session::Session& session, std::string_view controller) {
    bar(gui::tone::warning_light, [&] { request_pending_row(session, controller); });
}

void request_pending_row(session::Session& session, std::string_view controller) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    gui::RowItem text_item = gui::wrapped_item(pending_text(controller), gui::FontStyle::Regular, gui::body_size,
                                               gui::colour::warning_text, least_text_width);
    text_item.draw = [&] { request_pending_text(controller); };
    gui::row({text_item},
             {{gui::button_size("Cancel request", cancel_look()), [&] { cancel_request_button(session); }}}, spacing);
}

void request_pending_text(std::string_view controller) {
    gui::text_wrapped(pending_text(controller), gui::FontStyle::Regular, gui::body_size, gui::colour::warning_text);
}

void cancel_request_button(session::Session& session) {
    if (gui::button("Cancel request", cancel_look())) session.withdraw_control_request();
}

std::string_view default_controller_text() { return "the viewer in control"; }

void toast_bar(std::string_view text) { bar(gui::tone::warning_light, [&] { toast_row(text); }); }

void toast_row(std::string_view text) {
    gui::RowItem text_item = gui::wrapped_item(std::string(text), gui::FontStyle::Regular, gui::body_size,
                                               gui::colour::warning_text, least_text_width);
    text_item.draw = [&] { toast_text(text); };
    // The second list, for items at the right, is empty: a toast has no button.
    gui::row({text_item}, {},
             ImGui::GetStyle().ItemSpacing.x);
}

void toast_text(std::string_view text) {
    gui::text_wrapped(text, gui::FontStyle::Regular, gui::body_size, gui::colour::warning_text);
}

}  // namespace session_ui
