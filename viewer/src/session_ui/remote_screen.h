// The central view of the session window: the remote screen scaled to fit, the current guide
// step, the host's notice and the file-drop overlay; and, while this viewer has control, the
// supporter's keyboard, mouse and wheel turned into input messages for the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/frame.h"
#include "gui/input.h"
#include "gui/window.h"
#include "ai/assistant.h"
#include "message.h"
#include "session_ui/window.h"

namespace session_ui {

// The body of the central panel.
void remote_screen_view(SessionWindow& window, gui::Frame& frame);
// "Waiting for the remote screen…", centred in the available area.
void waiting_for_screen();
// Appends the press and the release of a one-letter key.
void push_key_tap(std::vector<protocol::Message>& queued, std::string_view key);
// The paths of the files dropped onto the native window in this frame, in the order given.
std::vector<std::string> collect_dropped_paths(const gui::Frame& frame);

// The frame of fw × fh scaled by the smaller of the two ratios (a NaN ratio gives way to the other,
// no cap at 1) and centred in `area`.
gui::Rect fit_rect(const gui::Rect& area, std::uint64_t frame_width, std::uint64_t frame_height);
// The position normalised to `image`: (0, 0) its top-left corner, (1, 1) its bottom-right corner.
std::pair<float, float> normalise(const gui::Rect& image, ImVec2 pos);
// True when `pos` lies in `image`, its borders included.
bool inside(const gui::Rect& image, ImVec2 pos);
// Wheel steps of a delta in its unit: points / 50, lines as they are, pages × 10.
float wheel_steps(gui::WheelUnit unit, float delta);

// Where a guide step's card goes: the step's box mapped into the image and grown by 4 (or the
// 10 × 10 square at the image's centre), and the card below it, else above it, kept on the image.
struct GuidePlacement {
    gui::Rect box;
    gui::Rect card;
};
GuidePlacement place_guide_card(const gui::Rect& image, const std::optional<ai::assistant::GuideBox>& box,
                                ImVec2 card_size);

// Where a frame's input may go to the host: the picture's rectangle and what lies over it or holds
// the keyboard.
struct InputTarget {
    gui::Rect image;
    bool hovered = false;    // the pointer is over the picture (no window lies over it there)
    bool focused = false;    // a widget (a text box) has the keyboard
    bool menu_open = false;  // a menu or pop-up was open as the frame began: it takes the keyboard and presses
    // True where another window (a menu, a pop-up, a bar) lies over the picture; absent: none does.
    std::function<bool(ImVec2)> covered;
};

// One frame's input as messages for the host, in order; updates the window's input state
// (`last_pointer`, `wheel_accum`, `sent_modifiers`, `pressed_buttons`, `held_keys`, `menu_keys`).
// Moves and presses go only where the picture is not covered, and no press while a menu is open
// (the menu closes, and the click is its own); keys go only while no widget and no menu has the
// keyboard, and a key a menu took (Escape closing it) is not released either.
std::vector<protocol::Message> input_messages(SessionWindow& window, const gui::FrameInput& input,
                                              const InputTarget& target);

// Whether a widget (a text box) has the keyboard in this frame or had it in the previous one.
bool keyboard_taken();

}  // namespace session_ui
