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

// The windows' colours by the role each plays: every window draws with these, so that one role
// looks the same everywhere. Where two roles share a value, the second is written as the first.
namespace colour {
// Surfaces.
inline constexpr gui::Rgb white{0xFF, 0xFF, 0xFF};
inline constexpr gui::Rgb black{0x00, 0x00, 0x00};
inline constexpr gui::Rgb card_fill = white;
inline constexpr gui::Rgb panel_fill{0xF4, 0xF6, 0xF9};
inline constexpr gui::Rgb field_fill{0xF8, 0xFA, 0xFC};
// Behind a picture (the remote screen's, a recording's).
inline constexpr gui::Rgb picture_fill{0x0E, 0x16, 0x26};
// A neutral tint behind a badge, a pill or another person's chat line.
inline constexpr gui::Rgb neutral_fill{0xF1, 0xF3, 0xF6};

// Lines.
inline constexpr gui::Rgb card_border{0xE3, 0xE8, 0xEF};
inline constexpr gui::Rgb field_border{0xD5, 0xDB, 0xE3};
inline constexpr gui::Rgb divider{0xEE, 0xF1, 0xF5};

// Text.
inline constexpr gui::Rgb text{0x11, 0x18, 0x27};
inline constexpr gui::Rgb secondary_text{0x4B, 0x55, 0x63};
// Rows, tiles and steps: a dark grey between text and secondary text.
inline constexpr gui::Rgb info_text{0x37, 0x41, 0x51};
inline constexpr gui::Rgb info_text_strong{0x1E, 0x3A, 0x8A};
// A disabled widget's label, and the text standing in for an empty list.
inline constexpr gui::Rgb disabled_text{0x9C, 0xA3, 0xAF};
inline constexpr gui::Rgb link{0x1D, 0x4E, 0xD8};

// The states of rows, tiles, buttons and headers.
inline constexpr gui::Rgb hover = neutral_fill;
inline constexpr gui::Rgb pressed{0xE5, 0xE9, 0xEF};
inline constexpr gui::Rgb selected_fill{0xEF, 0xF4, 0xFF};
inline constexpr gui::Rgb selected_text = info_text_strong;

// Actions.
inline constexpr gui::Rgb primary{0x25, 0x63, 0xEB};
inline constexpr gui::Rgb danger{0xB9, 0x1C, 0x1C};
// What asks for the eye: a favourite's star, the marks of a guide step, and a pale fill under it.
inline constexpr gui::Rgb highlight{0xF5, 0x9E, 0x0B};
inline constexpr gui::Rgb highlight_fill{0xFF, 0xFB, 0xEB};

// Notices, badges and cards by tone: text, fill and border.
inline constexpr gui::Rgb info_fill = selected_fill;
inline constexpr gui::Rgb info_fill_light{0xF7, 0xFA, 0xFF};  // a card of content: a hint, an answer
inline constexpr gui::Rgb info_fill_strong{0xDB, 0xEA, 0xFE};  // a badge: a computer whose password is kept
inline constexpr gui::Rgb info_border{0xC9, 0xD8, 0xFB};
inline constexpr gui::Rgb success_text{0x14, 0x53, 0x2D};
inline constexpr gui::Rgb success_mark{0x16, 0xA3, 0x4A};  // a done sign
inline constexpr gui::Rgb success_fill{0xE7, 0xF6, 0xEC};
inline constexpr gui::Rgb warning_text{0x7C, 0x2D, 0x12};
inline constexpr gui::Rgb warning_fill{0xFD, 0xEB, 0xD7};
inline constexpr gui::Rgb warning_fill_light{0xFF, 0xF7, 0xED};
inline constexpr gui::Rgb warning_border{0xFB, 0xD9, 0xB5};
inline constexpr gui::Rgb error_text{0x99, 0x1B, 0x1B};
inline constexpr gui::Rgb error_fill{0xFE, 0xE2, 0xE2};
inline constexpr gui::Rgb error_border{0xF1, 0xC4, 0xC4};

// The lines of the Messages page by kind: a crash's and a warning's.
inline constexpr gui::Rgb log_crash{210, 50, 50};
inline constexpr gui::Rgb log_warning{210, 130, 30};
}  // namespace colour

// Inner margins of cards: settings sections, recording and saved-computer cards, empty-list boxes.
inline constexpr float card_margin = 16;
// The Home page's connect card.
inline constexpr float connect_card_margin = 22;

// A surface's fill and border by tone: cards, notices and bars.
struct Tone {
    gui::Rgb fill;
    gui::Rgb border;
};
namespace tone {
inline constexpr Tone plain{colour::card_fill, colour::card_border};
inline constexpr Tone info{colour::info_fill, colour::info_border};
inline constexpr Tone info_light{colour::info_fill_light, colour::info_border};
inline constexpr Tone warning_light{colour::warning_fill_light, colour::warning_border};
inline constexpr Tone highlight{colour::highlight_fill, colour::highlight};
inline constexpr Tone error{colour::error_fill, colour::error_border};
}  // namespace tone

// A card with a 1-point border, corner radius 14 and `margin` on every side, as wide as the
// available width and at least `min_height` high: white, or in `tone`.
gui::FrameResult card(float margin, const std::function<void()>& contents, float min_height = 0);
gui::FrameResult card(const Tone& tone, float margin, const std::function<void()>& contents, float min_height = 0);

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

// Whether the text field named `id` (text_field's id, under the current id stack) has the keyboard.
bool field_active(std::string_view id);

// A tile: a clickable area (a navigation row, a toolbar button) filled by its state, over which its
// caller draws the icon and label in `text`. Selected: the selected fill and text; disabled: the
// disabled text, never clicked nor filled; hovered: the hover fill and the hand pointer. All fills
// have a corner radius of 8.
struct Tile {
    bool shown = false;    // false: clipped away, nothing to draw (nor clicked or hovered)
    bool clicked = false;
    bool hovered = false;
    ImVec2 min, max;       // the tile's rectangle, also when it isn't shown
    gui::Rgb text{};       // the colour of its icon and label
    ImDrawList* list = nullptr;
};
// A tile of `size` at the cursor; `id` names it under the current id stack.
Tile tile(std::string_view id, ImVec2 size, bool selected, bool enabled);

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
