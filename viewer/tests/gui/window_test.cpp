// The window's event loop on a private X server: what its frames see of the keyboard when input
// arrives faster than frames are drawn.
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "child_process.h"
#include "gui/window.h"

namespace {

// What one frame saw of the Return key and of typed text.
struct Seen {
    bool return_pressed = false, return_down = false;
    std::string text;
};

// Pushes a tap of Return and then a typed "x" into SDL's queue on its second frame, so that all
// of it waits there for one poll, and closes the window a few frames later.
class TapWindow final : public gui::Application {
public:
    TapWindow(gui::ContextHandle context, std::vector<Seen>& seen) : context_(std::move(context)), seen_(seen) {}

    void update(gui::Frame&) override {
        ImGuiIO& io = ImGui::GetIO();
        Seen now;
        now.return_pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        now.return_down = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Enter));
        for (ImWchar c : io.InputQueueCharacters) now.text += static_cast<char>(c);
        seen_.push_back(now);
        ++frames_;
        if (frames_ == 2) {
            push_key(SDL_KEYDOWN);
            push_key(SDL_KEYUP);
            SDL_Event text{};
            text.type = SDL_TEXTINPUT;
            text.text.text[0] = 'x';
            SDL_PushEvent(&text);
        }
        if (frames_ == 12) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
        context_->request_repaint_after(std::chrono::milliseconds(10));
    }

private:
    static void push_key(Uint32 type) {
        SDL_Event key{};
        key.type = type;
        key.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        key.key.keysym.scancode = SDL_SCANCODE_RETURN;
        key.key.keysym.sym = SDLK_RETURN;
        SDL_PushEvent(&key);
    }

    gui::ContextHandle context_;
    std::vector<Seen>& seen_;
    int frames_ = 0;
};

TEST(WindowLoop, AKeyTappedBetweenTwoFramesIsSeenPressedAndWhatFollowsItComesAfter) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");

    std::vector<Seen> seen;
    auto ran = gui::run_window(gui::WindowOptions{}, [&](const gui::CreationContext& created) {
        return std::make_unique<TapWindow>(created.context, seen);
    });
    ASSERT_TRUE(ran) << ran.error();

    // One frame sees the press, with nothing typed yet; the text comes with or after the release.
    std::size_t pressed = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].return_pressed) pressed = i;
    }
    ASSERT_LT(pressed, seen.size()) << "no frame saw Return pressed";
    EXPECT_TRUE(seen[pressed].return_down);
    EXPECT_EQ(seen[pressed].text, "");
    std::string typed_after;
    bool released = false;
    for (std::size_t i = pressed + 1; i < seen.size(); ++i) {
        released = released || !seen[i].return_down;
        if (!seen[i].text.empty()) EXPECT_TRUE(released) << "text arrived while Return was still held";
        typed_after += seen[i].text;
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(typed_after, "x");
}

}  // namespace
