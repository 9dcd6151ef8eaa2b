// How the window's events are spread over the toolkit's frames (ToolkitInput): what each frame is
// told, for sequences of events as SDL delivers them when they arrive faster than frames are drawn.
#include <string>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/input.h"

namespace {

using Frames = std::vector<std::vector<std::string>>;

// An event and the short name a frame lists it by.
struct Named {
    // What take() is offered; feed() passes it unchanged each time it is refused.
    SDL_Event event;
    // Compared as text with the frames a case expects, so the wording the helpers below produce
    // and the wording in the cases must change together.
    std::string name;
};

// `mod` is the modifier state SDL reports along with the key, so the caller has to keep it in step
// with the modifier keys in the script: Ctrl's own press carries KMOD_LCTRL, its release
// KMOD_NONE. A repeat is a key-down event too, told apart only by its flag and by "again" in the
// name.
Named key(SDL_Scancode scancode, bool down, Uint16 mod = KMOD_NONE, bool repeat = false) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.scancode = scancode;
    // Where physical_key has no value for the scancode, the keycode is SDL's form for keys without
    // a character: the scancode with a marker bit set.
    e.key.keysym.sym = gui::physical_key(scancode).value_or(SDL_SCANCODE_TO_KEYCODE(scancode));
    e.key.keysym.mod = mod;
    return {e, fmt::format("{} {}{}", SDL_GetScancodeName(scancode), down ? "down" : "up", repeat ? " again" : "")};
}
Named text(const char* typed) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // The event holds a fixed array, so longer text would be cut to fit, always with its
    // terminator.
    SDL_strlcpy(e.text.text, typed, sizeof(e.text.text));
    return {e, fmt::format("text {}", typed)};
}
Named move(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return {e, fmt::format("move {},{}", x, y)};
}
// A button event carries its own position, which may differ from that of the last move; several
// cases depend on that. SDL numbers the left button 1 and the first side button 4, which is how
// the names show them.
Named button(int x, int y, bool down, Uint8 which = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = which;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return {e, fmt::format("button {} {} at {},{}", which, down ? "down" : "up", x, y)};
}
Named wheel(int steps) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = steps;
    return {e, fmt::format("wheel {}", steps)};
}

// What one frame was told: the pointer, the left button, Ctrl and Shift as it began.
struct Seen {
    // Read from the toolkit's io after begin_frame(), so it holds the outcome of all the events
    // the frame took, not the state before them.
    ImVec2 pointer;
    bool left = false, ctrl = false, shift = false, backspace = false;
};


// Feeds the events as the window's loop does: an event that doesn't fit waits for the next frame.
// The events each frame took (a frame that took only a move towards a waiting button lists that).
struct Fed {
    // Both lists grow together in feed(), so index i means the same frame in each.
    Frames frames;
    std::vector<Seen> seen;
};
// Each call has a context and a ToolkitInput of its own, so no key or button stays down from one
// script to the next. Events are offered strictly in order: while one is refused, frames are run
// and nothing behind it is offered.
Fed feed(const std::vector<Named>& events) {
    // Comes first because ImGui::GetIO() needs a current context.
    ImGuiContext* context = ImGui::CreateContext();
    gui::ToolkitInput toolkit;
    Fed fed;
    std::vector<std::string> batch;
    // Ends the batch collected so far. The io is read only after the toolkit's begin_frame(),
    // which is what hands the taken changes over; no ImGui frame is started, as the io alone is
    // checked.
    auto begin_frame = [&] {
        toolkit.begin_frame();
        const ImGuiIO& io = ImGui::GetIO();
        fed.frames.push_back(std::move(batch));
        fed.seen.push_back(Seen{io.MousePos, io.MouseDown[0], io.KeyCtrl, io.KeyShift, io.KeysDown[SDL_SCANCODE_BACKSPACE]});
        // A moved-from vector has no promised content, so it is emptied explicitly before the next
        // frame's names go in.
        batch.clear();
    };
    for (const Named& named : events) {
        int tries = 0;
        // A refused event stays the current one and is offered again after a frame. For a repeat
        // of F1 right after its press: refused, frame "F1 down"; refused again, frame "(the key
        // goes up)"; then taken.
        while (!toolkit.take(named.event)) {
            const bool key = named.event.type == SDL_KEYDOWN;
            if (batch.empty()) batch.push_back(key ? "(the key goes up)" : "(the pointer moves)");
            begin_frame();
            // The cases need at most two frames before an event fits. The bound turns an event
            // refused forever into a failure instead of an endless loop.
            if (++tries > 3) {
                ADD_FAILURE() << named.name << " never fits";
                break;
            }
        }
        // Reached after giving up as well, so the rest of the script still runs and the mismatch
        // shows in full.
        batch.push_back(named.name);
    }
    // The last events have no refused successor to push them out, so their frame is run here. An
    // empty script gives no frames.
    if (!batch.empty()) begin_frame();
    ImGui::DestroyContext(context);
    return fed;
}

TEST(ToolkitInput, ChangesThatWouldCollapseInOneFrameGetFramesOfTheirOwn) {
    struct Case {
        const char* what;
        std::vector<Named> events;
        // The inner lists are frames, so both the grouping and the order of the events count.
        Frames frames;
    };
    // For the release at 25,10 after a move to 20,10: it is refused while that move is in the
    // batch, refused again until a frame has put the pointer at 25,10, and only then taken.
    const Case cases[] = {
        {"a key tapped",
         {key(SDL_SCANCODE_RETURN, true), key(SDL_SCANCODE_RETURN, false)},
         {{"Return down"}, {"Return up"}}},
        {"four quick Backspaces",
         {key(SDL_SCANCODE_BACKSPACE, true), key(SDL_SCANCODE_BACKSPACE, false), key(SDL_SCANCODE_BACKSPACE, true),
          key(SDL_SCANCODE_BACKSPACE, false), key(SDL_SCANCODE_BACKSPACE, true), key(SDL_SCANCODE_BACKSPACE, false),
          key(SDL_SCANCODE_BACKSPACE, true), key(SDL_SCANCODE_BACKSPACE, false)},
         {{"Backspace down"}, {"Backspace up"}, {"Backspace down"}, {"Backspace up"}, {"Backspace down"},
          {"Backspace up"}, {"Backspace down"}, {"Backspace up"}}},
        {"typing: each key with its own text, the next press in the next frame",
         {key(SDL_SCANCODE_A, true), text("a"), key(SDL_SCANCODE_A, false), key(SDL_SCANCODE_B, true), text("b"),
          key(SDL_SCANCODE_B, false)},
         {{"A down", "text a"}, {"A up", "B down", "text b"}, {"B up"}}},
        {"Ctrl+C as a program sends it: Control around the key",
         {key(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL), key(SDL_SCANCODE_C, true, KMOD_LCTRL),
          key(SDL_SCANCODE_C, false, KMOD_LCTRL), key(SDL_SCANCODE_LCTRL, false)},
         {{"Left Ctrl down", "C down"}, {"C up"}, {"Left Ctrl up"}}},
        {"a modifier after a key waits: the key was pressed without it",
         {key(SDL_SCANCODE_A, true), key(SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT)},
         {{"A down"}, {"Left Shift down"}}},
        {"text after another key's press waits (the toolkit takes text first), text before it doesn't",
         {key(SDL_SCANCODE_BACKSPACE, true), text("x"), text("y"), key(SDL_SCANCODE_BACKSPACE, false),
          key(SDL_SCANCODE_DELETE, true)},
         {{"Backspace down"}, {"text x", "text y", "Backspace up", "Delete down"}}},
        {"Escape after text waits: the field it takes the keyboard from takes the text first",
         {text("x"), key(SDL_SCANCODE_ESCAPE, true), key(SDL_SCANCODE_ESCAPE, false)},
         {{"text x"}, {"Escape down"}, {"Escape up"}}},
        {"each auto-repeat is a press of its own, the key up for a frame before it",
         {key(SDL_SCANCODE_F1, true), key(SDL_SCANCODE_F1, true, KMOD_NONE, true), key(SDL_SCANCODE_F1, true, KMOD_NONE, true)},
         {{"F1 down"}, {"(the key goes up)"}, {"F1 down again"}, {"(the key goes up)"}, {"F1 down again"}}},
        {"Control let go of and pressed again within 2 ms, which SDL gives as a repeat: up in between",
         {key(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL), key(SDL_SCANCODE_V, true, KMOD_LCTRL),
          key(SDL_SCANCODE_V, false, KMOD_LCTRL), key(SDL_SCANCODE_LCTRL, true, KMOD_LCTRL, true),
          key(SDL_SCANCODE_A, true, KMOD_LCTRL)},
         {{"Left Ctrl down", "V down"}, {"V up"}, {"(the key goes up)"}, {"Left Ctrl down again", "A down"}}},
        {"a click, then typing: the press and the release each alone, the text after them",
         {move(100, 100), button(100, 100, true), button(100, 100, false), text("6"), text("5")},
         {{"move 100,100"}, {"button 1 down at 100,100"}, {"button 1 up at 100,100"}, {"text 6", "text 5"}}},
        {"a press where no move put the pointer: the move first",
         {button(30, 40, true), button(30, 40, false)},
         {{"(the pointer moves)"}, {"button 1 down at 30,40"}, {"button 1 up at 30,40"}}},
        {"a drag: press, the moves, and the release where the last move went",
         {move(10, 10), button(10, 10, true), move(20, 10), move(30, 10), button(30, 10, false)},
         {{"move 10,10"}, {"button 1 down at 10,10"}, {"move 20,10", "move 30,10"}, {"button 1 up at 30,10"}}},
        {"a release elsewhere than the last move: the pointer goes there first",
         {move(10, 10), button(10, 10, true), move(20, 10), button(25, 10, false)},
         {{"move 10,10"}, {"button 1 down at 10,10"}, {"move 20,10"}, {"(the pointer moves)"}, {"button 1 up at 25,10"}}},
        {"a move after a wheel step waits, one before it doesn't",
         {move(5, 5), wheel(1), wheel(-1), move(6, 6)},
         {{"move 5,5", "wheel 1", "wheel -1"}, {"move 6,6"}}},
        {"the side buttons change nothing the toolkit reads",
         {move(5, 5), button(5, 5, true, SDL_BUTTON_X1), button(5, 5, false, SDL_BUTTON_X1), text("q")},
         {{"move 5,5", "button 4 down at 5,5", "button 4 up at 5,5", "text q"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed(c.events).frames, c.frames) << c.what;
    }
}

// Counts what the toolkit would see rather than the names. One press, four repeats and a release
// make ten frames, with Backspace alternately down and up.
TEST(ToolkitInput, FiveQuickBackspacesAreFivePressesAlsoWhenSDLTakesThemForRepeats) {
    std::vector<Named> events = {key(SDL_SCANCODE_BACKSPACE, true)};
    for (int i = 0; i < 4; ++i) events.push_back(key(SDL_SCANCODE_BACKSPACE, true, KMOD_NONE, true));
    events.push_back(key(SDL_SCANCODE_BACKSPACE, false));
    int presses = 0;
    bool was_down = false;
    for (const auto& seen : feed(events).seen) {
        // A press is a frame with the key down after one with it up. Without the up frames between
        // the repeats, this would count 1.
        presses += seen.backspace && !was_down ? 1 : 0;
        was_down = seen.backspace;
    }
    EXPECT_EQ(presses, 5);
}

TEST(ToolkitInput, EachFrameSeesThePointerButtonsAndModifiersAsItsChangesLeaveThem) {
    // Eight events give seven frames: Shift and the Backspace pressed after it share the fifth,
    // and each of the others has its own.
    const Fed fed = feed({move(10, 10), button(10, 10, true), move(30, 10), button(30, 10, false),
                          key(SDL_SCANCODE_LSHIFT, true, KMOD_LSHIFT), key(SDL_SCANCODE_BACKSPACE, true, KMOD_LSHIFT),
                          key(SDL_SCANCODE_BACKSPACE, false, KMOD_LSHIFT), key(SDL_SCANCODE_LSHIFT, false)});
    // Stops the test here on another count, since the loop below indexes `want` by the frames
    // seen.
    ASSERT_EQ(fed.seen.size(), 7u);
    struct Want {
        float x;
        bool left, shift, backspace;
    };
    // One row per frame. In the third the button is still down at x 30, because the release waits
    // until the pointer has arrived there.
    const Want want[] = {{10, false, false, false}, {10, true, false, false}, {30, true, false, false},
                         {30, false, false, false}, {30, false, true, true},  {30, false, true, false},
                         {30, false, false, false}};
    for (std::size_t i = 0; i < fed.seen.size(); ++i) {
        EXPECT_EQ(fed.seen[i].pointer.x, want[i].x) << "frame " << i;
        EXPECT_EQ(fed.seen[i].left, want[i].left) << "frame " << i;
        EXPECT_EQ(fed.seen[i].shift, want[i].shift) << "frame " << i;
        EXPECT_EQ(fed.seen[i].backspace, want[i].backspace) << "frame " << i;
        // Shift's modifier state must not show up as Ctrl.
        EXPECT_FALSE(fed.seen[i].ctrl) << "frame " << i;
    }
}

TEST(ToolkitInput, ThePointerIsGoneWhenItLeavesTheWindowUnlessAButtonHoldsIt) {
    SDL_Event leave{};
    leave.type = SDL_WINDOWEVENT;
    leave.window.event = SDL_WINDOWEVENT_LEAVE;
    const Fed free = feed({move(10, 10), Named{leave, "leave"}});
    // The leave fits in the same frame as the move, so that frame never shows the pointer at
    // 10,10.
    EXPECT_EQ(free.frames, (Frames{{"move 10,10", "leave"}}));
    // ImGui marks a missing pointer with the lowest float, about -3.4e38; the bound lies far below
    // any real position.
    EXPECT_LT(free.seen.back().pointer.x, -1e30f);
    // With the button down, a drag goes on outside the window: the move to x -20, left of its
    // edge, still arrives and the button still counts as held.
    const Fed held = feed({move(10, 10), button(10, 10, true), Named{leave, "leave"}, move(-20, 10)});
    EXPECT_EQ(held.seen.back().pointer.x, -20);
    EXPECT_TRUE(held.seen.back().left);
}

}  // namespace
