// What the host is sent of the supporter's input, by the bookkeeping alone (no window, no X): the
// buttons, the wheel, the pointer and the modifiers, each step of a table giving its messages.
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

Strings described(const std::vector<Message>& messages) {
    Strings out;
    for (const Message& message : messages) out.push_back(describe(message));
    return out;
}

// One step: what the bookkeeping is told, and what it sends for it.
struct Step {
    const char* what;
    std::function<void(RemoteInput&, std::vector<Message>&)> act;
    Strings sent;
};

void run(const std::vector<Step>& steps, RemoteInput& input) {
    for (const Step& step : steps) {
        std::vector<Message> out;
        step.act(input, out);
        EXPECT_EQ(described(out), step.sent) << step.what;
    }
}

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
    EXPECT_EQ(input.pressed_buttons(), (std::array<bool, 3>{}));
}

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
    input.control_lost();
    run({{"the last point is kept when control goes", move(1.0f, 0.0f), {}}}, input);
}

TEST(RemoteInput, ModifiersFollowTheStateAndComeUpWhenTheKeyboardIsTaken) {
    RemoteInput input;
    gui::Modifiers shift;
    shift.shift = true;
    gui::Modifiers all{true, true, true, false, true};
    auto sync = [](gui::Modifiers now) {
        return [=](RemoteInput& in, std::vector<Message>& out) { in.sync_modifiers(now, out); };
    };
    auto taken = [](RemoteInput& in, std::vector<Message>& out) { in.release_keys(out); };
    run({
            {"Shift", sync(shift), {"key Shift down"}},
            {"all three", sync(all), {"key Control down", "key Alt down"}},
            {"unchanged", sync(all), {}},
            {"a box takes the keyboard", taken, {"key Shift up", "key Control up", "key Alt up"}},
            {"still taken", taken, {}},
            {"the box lets go, Shift still down", sync(shift), {"key Shift down"}},
        },
        input);
    input.control_lost();
    EXPECT_EQ(input.sent_modifiers(), session_ui::SentModifiers{});
    run({{"control goes: nothing to release", taken, {}}}, input);
}

}  // namespace
