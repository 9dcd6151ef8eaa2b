// The shared look of the windows over the toolkit: the colour set, cards, framed text fields,
// section headers, the primary button and badges (the home window, the session window and the
// player all draw with them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/frame.h"
#include "gui/widgets.h"

namespace gui {

namespace colour {
inline constexpr gui::Rgb white{0xFF, 0xFF, 0xFF};
inline constexpr gui::Rgb card_fill{0xFF, 0xFF, 0xFF};
inline constexpr gui::Rgb card_border{0xE3, 0xE8, 0xEF};
inline constexpr gui::Rgb field_fill{0xF8, 0xFA, 0xFC};
inline constexpr gui::Rgb field_border{0xD5, 0xDB, 0xE3};
inline constexpr gui::Rgb primary{0x25, 0x63, 0xEB};
inline constexpr gui::Rgb secondary_text{0x4B, 0x55, 0x63};
inline constexpr gui::Rgb error_text{0x99, 0x1B, 0x1B};
inline constexpr gui::Rgb error_fill{0xFE, 0xE2, 0xE2};
inline constexpr gui::Rgb success_text{0x14, 0x53, 0x2D};
inline constexpr gui::Rgb warning_text{0x7C, 0x2D, 0x12};
inline constexpr gui::Rgb info_text{0x37, 0x41, 0x51};
inline constexpr gui::Rgb info_text_strong{0x1E, 0x3A, 0x8A};
inline constexpr gui::Rgb divider{0xEE, 0xF1, 0xF5};
inline constexpr gui::Rgb favourite_star{0xF5, 0x9E, 0x0B};
inline constexpr gui::Rgb text{0x11, 0x18, 0x27};
inline constexpr gui::Rgb panel_fill{0xF4, 0xF6, 0xF9};
}  // namespace colour

// Inner margins of cards: settings sections, recording and saved-computer cards, empty-list boxes.
inline constexpr float card_margin = 16;
// The Home page's connect card.
inline constexpr float connect_card_margin = 22;

// A white card with a 1-point border, corner radius 14 and `margin` on every side, as wide as the
// available width and at least `min_height` high.
gui::FrameResult card(float margin, const std::function<void()>& contents, float min_height = 0);

struct TextFieldResponse {
    bool changed = false;    // the text changed in this frame
    bool submitted = false;  // Enter was pressed in the field
    bool active = false;     // the field has the keyboard
    bool deactivated = false;  // the field let go of the keyboard in this frame (Enter, a click elsewhere)
};

// A single-line text edit inside a frame (fill #F8FAFC, 1-point border #D5DBE3, corner radius 9,
// 10 points left and right): `width` is the edit's own width, `min_height` its least height.
// `id` is a fixed text naming the field; `hint` shows while the field is empty.
TextFieldResponse text_field(std::string_view id, std::string& text, std::string_view hint, float width,
                             float min_height, ImGuiInputTextFlags flags = 0);

// Where a field that takes the keyboard on request puts its cursor: after the last character, or
// over the whole text selected (so that typing replaces it).
enum class Caret : std::uint8_t { End, SelectAll };

// Asks the text field named `id` (text_field's id) to take the keyboard where it is drawn next, in
// this frame or the next; a request its field isn't drawn for by then is dropped. The field takes
// it in the frame it is drawn, with the text typed in that frame, and puts its cursor as `caret`
// says (also when it had the keyboard already). A later request replaces an earlier one.
void focus_field(std::string_view id, Caret caret = Caret::End);

// A settings-section title: size 12, strong, #4B5563.
void section_header(std::string_view text);

// The main action of a place: strong white text on #2563EB, at least `min_size`.
gui::ButtonLook primary_look(ImVec2 min_size = {});
bool primary_button(std::string_view text, bool enabled = true, ImVec2 min_size = {});

// Leaves `points` of room before the next item, beyond the item spacing that the toolkit puts
// after every item anyway.
void vertical_space(float points);

// A row with a title (strong, `title_size`) on the left and `right`, `right_width` × `right_height`,
// at the row's right end; both vertically centred on the row.
void title_row(std::string_view title, float title_size, float right_width, float right_height,
               const std::function<void()>& right);

// A 40 × 40 square with corner radius 10 and `text` centred on it at size 18.
void badge(std::string_view text, gui::Rgb fill, gui::Rgb text_colour);

}  // namespace gui
