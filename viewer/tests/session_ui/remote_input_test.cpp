// What the host is sent of the supporter's input, by the bookkeeping alone (no window, no X): keys
// whose press or release something else takes, the buttons, the wheel, the pointer and the
// modifiers, each step of a table giving its messages.
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "session_ui/input.h"
#include "session_ui/support.h"

namespace {

using protocol::Message;
using session_ui::RemoteInput;
using session_ui_support::describe;
using session_ui_support::Strings;

// Keeps the order of the messages, so comparing the result checks the order of sending as well as
// the content.
Strings described(const std::vector<Message>& messages) {
    Strings out;
    for (const Message& message : messages) out.push_back(describe(message));
    return out;
}

// One step: what the bookkeeping is told, and what it sends for it.
struct Step {
    // Printed only when the step fails; an empty string marks a step that just finishes the one
    // before it.
    const char* what;
    std::function<void(RemoteInput&, std::vector<Message>&)> act;
    // The texts of `describe` in sending order. An empty list is a check too: the step must send
    // nothing.
    Strings sent;
};

// `input` carries its state from one step to the next, while each step gets an empty `out`, so a
// step answers only for its own messages. EXPECT lets the later steps run after a mismatch, so one
// wrong step can make those after it fail as well.
void run(const std::vector<Step>& steps, RemoteInput& input) {
    for (const Step& step : steps) {
        std::vector<Message> out;
        step.act(input, out);
        EXPECT_EQ(described(out), step.sent) << step.what;
    }
}

// The closure runs later, inside `run`, so it copies its arguments. For `name` that copies the
// pointer alone: pass a string literal or something else that outlives the steps.
auto key(const char* name, bool pressed, bool taken = false) {
    return [=](RemoteInput& input, std::vector<Message>& out) { input.key(name, pressed, taken, out); };
}
// Has the signature of `Step::act`, so a table can name it as a step directly.
void keyboard_taken(RemoteInput& input, std::vector<Message>& out) { input.release_keys(out); }

// The host receives a key's release only when it received its press, and every press it received
// is released, whatever takes the keyboard in between (`true` below: a text box or a menu has it).
TEST(RemoteInput, TheHostGetsAKeysReleaseOnlyAfterItsPressAndEveryPressReleased) {
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
    };
    // Two rules meet in these tables. A press sent to the host puts the key among the held ones,
    // and taking the keyboard releases those, latest first: a, then F5 down gives F5 up, then a
    // up. A key that was taken stays silent through its auto-repeats, even after the box let go,
    // until its release; only the next press is sent.
    const Scenario scenarios[] = {
        {"a tap on the picture", {{"down", key("a", true), {"key a down"}}, {"up", key("a", false), {"key a up"}}}},
        {"a release whose press the host never saw",
         {{"up", key("a", false), {}},
          {"the next tap is the host's", key("a", true), {"key a down"}},
          {"", key("a", false), {"key a up"}}}},
        {"held: each auto-repeat is a press",
         {{"down", key("F1", true), {"key F1 down"}},
          {"repeat", key("F1", true), {"key F1 down"}},
          {"up", key("F1", false), {"key F1 up"}}}},
        {"Escape leaving a text box (or closing a menu), released over the picture",
         {{"the box's press", key("Escape", true, true), {}},
          {"repeats after the box let go", key("Escape", true), {}},
          {"the release", key("Escape", false), {}},
          {"the next press is the host's", key("Escape", true), {"key Escape down"}},
          {"and its release", key("Escape", false), {"key Escape up"}}}},
        {"a key held as a box takes the keyboard, released after the box let go",
         {{"down", key("a", true), {"key a down"}},
          {"F5 down", key("F5", true), {"key F5 down"}},
          {"the box takes the keyboard: the latest first", keyboard_taken, {"key F5 up", "key a up"}},
          {"repeats while the box has it", key("a", true, true), {}},
          {"the box lets go: more repeats", key("a", true), {}},
          {"the release", key("a", false), {}},
          {"F5's release while the box has it", key("F5", false, true), {}},
          {"a new press", key("a", true), {"key a down"}},
          {"", key("a", false), {"key a up"}}}},
        {"the keyboard taken at the press of a key the host holds",
         {{"down", key("a", true), {"key a down"}},
          {"pressed again into a box", key("a", true, true), {"key a up"}},
          {"up", key("a", false), {}}}},
        {"two keys, one taken",
         {{"a on the picture", key("a", true), {"key a down"}},
          {"b into a box", key("b", true, true), {}},
          {"b up on the picture", key("b", false), {}},
          {"a up", key("a", false), {"key a up"}}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        // A new object for each scenario, so a key left down by one can't change the messages of
        // the next.
        RemoteInput input;
        run(scenario.steps, input);
        // By the end of each scenario its keys are up again. A key left here would be one the host
        // still believes is down.
        EXPECT_TRUE(input.held_keys().empty());
        // A key left here would have its next real press swallowed, as the repeats of Escape are
        // above.
        EXPECT_TRUE(input.taken_keys().empty());
    }
}

TEST(RemoteInput, LosingControlReleasesNothingAndForgetsWhatIsDown) {
    RemoteInput input;
    // Puts one key in each set: "a" is held by the host and Escape is taken by the menu.
    run({{"a down", key("a", true), {"key a down"}}, {"Escape into a menu", key("Escape", true, true), {}}}, input);
    input.control_lost();
    EXPECT_TRUE(input.held_keys().empty());
    EXPECT_TRUE(input.taken_keys().empty());
    // With "a" forgotten its release has no press to match and is dropped. With Escape's mark
    // gone, its next repeat counts as a first press and is sent, and so is the release after it.
    run({{"a's release is the other viewer's", key("a", false), {}},
         {"a repeat of Escape, held on: a press of its own", key("Escape", true), {"key Escape down"}},
         {"", key("Escape", false), {"key Escape up"}}},
        input);
}

// `reaches` tells whether the event lands on the picture. It decides for a press; the release of a
// button the host has down is sent even when it is false.
auto button(std::size_t index, bool pressed, bool reaches = true) {
    return [=](RemoteInput& input, std::vector<Message>& out) { input.button(index, pressed, reaches, out); };
}

TEST(RemoteInput, AButtonIsReleasedOnlyAfterItsPressWasSentWhereverThePointerIs) {
    RemoteInput input;
    run({
            {"a press on the picture", button(0, true), {"button 0 down"}},
            {"its release off the picture", button(0, false, false), {"button 0 up"}},
            {"a second release", button(0, false), {}},
            {"a press off the picture (or with a menu open)", button(1, true, false), {}},
            {"its release on the picture", button(1, false), {}},
            {"middle", button(2, true), {"button 2 down"}},
            {"a press of a held button again", button(2, true), {"button 2 down"}},
            {"", button(2, false), {"button 2 up"}},
            {"the fourth button", button(3, true), {}},
            {"", button(3, false), {}},
        },
        input);
    // The value-initialised array is all false: none of the three buttons is left down, including
    // the middle one, which was pressed twice and released once.
    EXPECT_EQ(input.pressed_buttons(), (std::array<bool, 3>{}));
}

// The sum is carried between calls and the sign turns round on sending: 0.75 + 0.75 = 1.5 sends -1
// and keeps 0.5, then 0.5 - 2.5 = -2 sends 2 and keeps 0. Of the 30 steps 20 are sent and the
// other 10 dropped, not saved for the next call.
TEST(RemoteInput, TheWheelSendsWholeStepsAndKeepsTheFraction) {
    RemoteInput input;
    auto wheel = [](float steps) { return [=](RemoteInput& in, std::vector<Message>& out) { in.wheel(steps, out); }; };
    run({
            {"0.75", wheel(0.75f), {}},
            {"1.5: one step, 0.5 kept", wheel(0.75f), {"scroll -1"}},
            {"toward the user", wheel(-2.5f), {"scroll 2"}},
            {"30 steps: at most 20 a message, none kept", wheel(30.0f), {"scroll -20"}},
            {"not a number", wheel(std::nanf("")), {}},
            {"infinite", wheel(INFINITY), {}},
        },
        input);
    // Also shows that neither the NaN nor the infinity got into the sum: either would stay there
    // through later additions and fail this check.
    EXPECT_NEAR(input.wheel_remainder(), 0.0f, 1e-5);
}

TEST(RemoteInput, ThePointerIsSentOnlyWhereItMoved) {
    RemoteInput input;
    auto move = [](float x, float y) { return [=](RemoteInput& in, std::vector<Message>& out) { in.move({x, y}, out); }; };
    run({
            {"first", move(0.25f, 0.5f), {"move 0.2500 0.5000"}},
            {"the same point", move(0.25f, 0.5f), {}},
            {"elsewhere", move(1.0f, 0.0f), {"move 1.0000 0.0000"}},
        },
        input);
    // Unlike the keys, the last point outlives the loss of control, so the same point afterwards
    // sends nothing.
    input.control_lost();
    run({{"the last point is kept when control goes", move(1.0f, 0.0f), {}}}, input);
}

TEST(RemoteInput, ModifiersFollowTheStateAndComeUpWhenTheKeyboardIsTaken) {
    RemoteInput input;
    gui::Modifiers shift;
    shift.shift = true;
    // Filled by position, so it depends on the order of the fields in `gui::Modifiers`. Four flags
    // are set, but only Shift, Control and Alt lead to messages below.
    gui::Modifiers all{true, true, true, false, true};
    // Takes the whole current state, not a change; the messages are the difference from what was
    // last sent. With Shift already down, `all` adds only Control and Alt.
    auto sync = [](gui::Modifiers now) {
        return [=](RemoteInput& in, std::vector<Message>& out) { in.sync_modifiers(now, out); };
    };
    auto taken = keyboard_taken;
    run({
            {"Shift", sync(shift), {"key Shift down"}},
            {"all three", sync(all), {"key Control down", "key Alt down"}},
            {"unchanged", sync(all), {}},
            {"a box takes the keyboard", taken, {"key Shift up", "key Control up", "key Alt up"}},
            {"still taken", taken, {}},
            {"the box lets go, Shift still down", sync(shift), {"key Shift down"}},
        },
        input);
    // Shift was sent as down just before. It is forgotten here without a message, so the
    // `release_keys` that follows finds nothing to bring up.
    input.control_lost();
    EXPECT_EQ(input.sent_modifiers(), session_ui::SentModifiers{});
    run({{"control goes: nothing to release", taken, {}}}, input);
}

}  // namespace
