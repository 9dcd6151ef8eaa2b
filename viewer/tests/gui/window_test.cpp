// The window's event loop on a private X server: what its frames see of the keyboard and the mouse
// when input arrives faster than frames are drawn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "child_process.h"
#include "headless_vulkan.h"
#include "log_capture.h"
#include "screenshot.h"
#include "temp_folder.h"
#include "gui/window.h"

// Last: Xlib's macros (None, Bool, Status), which SDL's window-system header brings too, would
// clash with names in the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace {

// What one frame saw of the Return key, the left mouse button and typed text.
struct Seen {
    bool return_pressed = false, return_down = false, button_down = false;
    std::string text;
};

SDL_Event key_event(Uint32 type, SDL_Scancode scancode, SDL_Keycode key) {
    SDL_Event event{};
    event.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = key;
    return event;
}
SDL_Event button_event(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    event.button.button = SDL_BUTTON_LEFT;
    event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.button.clicks = 1;
    event.button.x = 100;
    event.button.y = 100;
    return event;
}
SDL_Event text_event(char c) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    event.text.text[0] = c;
    return event;
}

// Pushes `burst` into SDL's queue on its second frame, so that all of it waits there for one
// poll, and closes the window a few frames later.
class BurstWindow final : public gui::Application {
public:
    BurstWindow(gui::ContextHandle context, std::vector<SDL_Event> burst, std::vector<Seen>& seen)
        : context_(std::move(context)), burst_(std::move(burst)), seen_(seen) {}

    void update(gui::Frame&) override {
        ImGuiIO& io = ImGui::GetIO();
        Seen now;
        now.return_pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
        now.return_down = ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Enter));
        now.button_down = io.MouseDown[0];
        for (ImWchar c : io.InputQueueCharacters) now.text += static_cast<char>(c);
        seen_.push_back(now);
        ++frames_;
        if (frames_ == 2) {
            for (SDL_Event& event : burst_) SDL_PushEvent(&event);
        }
        if (frames_ == 14) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
        context_->request_repaint_after(std::chrono::milliseconds(10));
    }

private:
    gui::ContextHandle context_;
    std::vector<SDL_Event> burst_;
    std::vector<Seen>& seen_;
    int frames_ = 0;
};

// A graphics device made once and never destroyed, as in the texture tests: while it lives, the
// window's own device going doesn't unload the driver, so what the driver keeps until the process
// ends is still known as the driver's when the leak check runs.
testing_support::HeadlessVulkan* keep_driver_loaded() {
    static testing_support::HeadlessVulkan* const kept = [] {
        auto vulkan = testing_support::HeadlessVulkan::make(false);
        return vulkan ? vulkan->release() : nullptr;
    }();
    return kept;
}

// Runs the window with `burst` on a private X server: what each frame saw.
std::vector<Seen> run_burst(std::vector<SDL_Event> burst) {
    EXPECT_NE(keep_driver_loaded(), nullptr) << "no software Vulkan device";
    testing_support::VirtualDisplay display;
    if (display.name().empty()) return {};
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    std::vector<Seen> seen;
    auto ran = gui::run_window(gui::WindowOptions{}, [&](const gui::CreationContext& created) {
        return std::make_unique<BurstWindow>(created.context, std::move(burst), seen);
    });
    EXPECT_TRUE(ran) << ran.error();
    return seen;
}

// The first frame at or after `from` for which `test` holds, or seen.size().
std::size_t first(const std::vector<Seen>& seen, std::size_t from, const std::function<bool(const Seen&)>& test) {
    for (std::size_t i = from; i < seen.size(); ++i) {
        if (test(seen[i])) return i;
    }
    return seen.size();
}

// All the text frames from `from` on saw.
std::string text_from(const std::vector<Seen>& seen, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < seen.size(); ++i) text += seen[i].text;
    return text;
}

TEST(WindowLoop, AKeyTappedBetweenTwoFramesIsSeenPressedAndWhatFollowsItComesAfter) {
    const std::vector<Seen> seen = run_burst({key_event(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN),
                                              key_event(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN), text_event('x')});
    if (seen.empty()) GTEST_SKIP() << "Xvfb is not available";

    // One frame sees the press, with nothing typed yet; the text comes with or after the release.
    const std::size_t pressed = first(seen, 0, [](const Seen& s) { return s.return_pressed; });
    ASSERT_LT(pressed, seen.size()) << "no frame saw Return pressed";
    EXPECT_TRUE(seen[pressed].return_down);
    EXPECT_EQ(seen[pressed].text, "");
    const std::size_t released = first(seen, pressed + 1, [](const Seen& s) { return !s.return_down; });
    ASSERT_LT(released, seen.size()) << "Return was never released";
    EXPECT_EQ(text_from(seen, pressed), text_from(seen, released));
    EXPECT_EQ(text_from(seen, released), "x");
}

TEST(WindowLoop, TextTypedRightAfterAClickComesInALaterFrameThanThePress) {
    // A click into a field and the first characters typed into it, all taken in one poll.
    const std::vector<Seen> seen =
        run_burst({button_event(SDL_MOUSEBUTTONDOWN), button_event(SDL_MOUSEBUTTONUP), text_event('6'), text_event('5')});
    if (seen.empty()) GTEST_SKIP() << "Xvfb is not available";

    const std::size_t pressed = first(seen, 0, [](const Seen& s) { return s.button_down; });
    ASSERT_LT(pressed, seen.size()) << "no frame saw the button down";
    EXPECT_EQ(seen[pressed].text, "") << "the text reached the frame of the press";
    EXPECT_EQ(text_from(seen, pressed + 1), "65");
}

// What the window sets in the environment while it opens, for SDL and the Vulkan loader.
constexpr const char* start_variables[] = {"SDL_VIDEO_X11_WMCLASS", "SDL_VIDEO_WAYLAND_WMCLASS", "VK_LOADER_DRIVERS_SELECT"};

// Records, frame by frame, whether the window was shown, and what the process had mapped and which
// of the start variables were still set at its first frame; closes the window after a few frames.
class WatchingWindow final : public gui::Application {
public:
    WatchingWindow(gui::ContextHandle context, std::vector<bool>& shown, std::string& maps, std::string& left_set)
        : context_(std::move(context)), shown_(shown), maps_(maps), left_set_(left_set) {}

    void update(gui::Frame&) override {
        SDL_Window* window = SDL_GetWindowFromID(1);
        shown_.push_back(window && (SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN) != 0);
        if (shown_.size() == 1) {
            std::ifstream in("/proc/self/maps");
            maps_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            for (const char* name : start_variables) {
                if (std::getenv(name)) left_set_ += std::string(name) + " ";
            }
        }
        if (shown_.size() == 4) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
        context_->request_repaint();
    }

private:
    gui::ContextHandle context_;
    std::vector<bool>& shown_;
    std::string& maps_;
    std::string& left_set_;
};


struct Watched {
    bool ran = false;
    std::vector<bool> shown;  // per frame
    std::string maps;         // at the first frame
    std::string left_set;     // the start variables still set at the first frame
};

Watched run_watched(const gui::WindowOptions& options) {
    testing_support::VirtualDisplay display;
    Watched watched;
    if (display.name().empty()) return watched;
    setenv("DISPLAY", display.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    auto ran = gui::run_window(options, [&](const gui::CreationContext& created) {
        return std::make_unique<WatchingWindow>(created.context, watched.shown, watched.maps, watched.left_set);
    });
    EXPECT_TRUE(ran) << ran.error();
    watched.ran = ran.has_value();
    return watched;
}

TEST(WindowLoop, TheWindowAppearsOnlyOnceItsFirstFrameIsDrawn) {
    ASSERT_NE(keep_driver_loaded(), nullptr) << "no software Vulkan device";
    const Watched watched = run_watched(gui::WindowOptions{});
    if (!watched.ran) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_GE(watched.shown.size(), 2u);
    EXPECT_FALSE(watched.shown[0]) << "the window was shown before its first frame";
    EXPECT_TRUE(watched.shown[1]);
    EXPECT_TRUE(watched.shown.back());
    EXPECT_EQ(watched.left_set, "") << "programs the application starts would inherit these";
}

// Fills the window with one colour at its first frame; at the second, before drawing anything,
// takes pictures of the window until that colour shows (a few seconds at most) and closes it. The
// first frame's picture is all that was presented by then.
class FirstPictureWindow final : public gui::Application {
public:
    static constexpr testing_support::Pixel colour{200, 40, 160};

    FirstPictureWindow(gui::ContextHandle context, std::string display, bool& seen)
        : context_(std::move(context)), display_(std::move(display)), seen_(seen) {}

    void update(gui::Frame&) override {
        if (++frames_ == 1) {
            ImGui::GetBackgroundDrawList()->AddRectFilled({0, 0}, ImGui::GetIO().DisplaySize,
                                                          IM_COL32(colour.r, colour.g, colour.b, 255));
            context_->request_repaint();
            return;
        }
        if (frames_ == 2) seen_ = wait_for_colour();
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }

private:
    bool wait_for_colour() {
        testing_support::TempFolder scratch;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < give_up) {
            const std::string window = testing_support::find_window(display_, "^Varnholt$");
            if (!window.empty()) {
                auto shot = testing_support::window_shot(display_, window, (scratch / "shot.ppm").string());
                if (shot && shot->at(shot->width / 2, shot->height / 2).near(colour, 8)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    gui::ContextHandle context_;
    std::string display_;
    bool& seen_;
    int frames_ = 0;
};

// Runs `body` in a child process on an X server of its own (its display's name given), and gives
// the child's exit status: 2 when Xvfb isn't available, -1 when the child didn't exit. A child of
// its own per renderer ends without the leak check: the OpenGL driver is unloaded when SDL ends,
// and what it kept until then can't be told from a leak.
int in_display_child(const std::function<int(const std::string& display)>& body,
                     const std::string& screen = "1280x800x24", const std::vector<std::string>& server_options = {}) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int result = 0;
        {
            testing_support::VirtualDisplay display(screen, server_options);
            if (display.name().empty()) _exit(2);
            setenv("DISPLAY", display.name().c_str(), 1);
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
            result = body(display.name());
        }
        _exit(result);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The ways the window's pictures reach the X server: on the software adapter Vulkan draws into
// images shared with a server that has MIT-SHM and no DRI3 (as Xvfb), and presents through the
// driver's swap chain on a server without MIT-SHM; and OpenGL.
struct DrawingWay {
    const char* name;
    gui::RendererKind renderer;
    std::vector<std::string> server_options;
    const char* logged;  // the INFO line that says which way Vulkan took
};
const DrawingWay drawing_ways[] = {
    {"Vulkan, shared images", gui::RendererKind::Vulkan, {}, "the window's pictures go through memory shared with the X server"},
    {"Vulkan, swap chain", gui::RendererKind::Vulkan, {"-extension", "MIT-SHM"},
     "the window's pictures go through the graphics driver: the X server has no shared memory (MIT-SHM)"},
    {"OpenGL", gui::RendererKind::OpenGL, {}, nullptr},
};

TEST(WindowLoop, TheWindowAppearsWithItsFirstPictureInIt) {
    for (const DrawingWay& way : drawing_ways) {
        const gui::RendererKind renderer = way.renderer;
        const char* name = way.name;
        const int status = in_display_child([&](const std::string& display) {
            gui::WindowOptions options;
            options.renderer = renderer;
            bool seen = false;
            auto ran = gui::run_window(options, [&](const gui::CreationContext& created) {
                return std::make_unique<FirstPictureWindow>(created.context, display, seen);
            });
            if (!ran) std::fprintf(stderr, "%s: %s\n", name, ran.error().c_str());
            return !ran ? 3 : seen ? 0 : 1;
        }, "1280x800x24", way.server_options);
        ASSERT_GE(status, 0) << name;
        if (status == 2) GTEST_SKIP() << "Xvfb is not available";
        ASSERT_NE(status, 3) << name << ": the window didn't run";
        EXPECT_EQ(status, 0) << name << ": the first frame's picture never showed before a second frame was drawn";
    }
}

// The most threads the process had when it forked, at every fork since counting began (0: none).
std::atomic<int> threads_at_fork{0};
void count_threads_at_fork() {
    std::error_code error;
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    const int count = int(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
    threads_at_fork = std::max(threads_at_fork.load(), count);
}

TEST(WindowLoop, StartingForksOnlyWhileItIsTheProcessesOnlyThread) {
    // Without a session bus SDL forks a helper to start one as it starts; a child forked while the
    // start-up's workers hold locks can hang for ever. The window runs in a child of this process
    // that has no other thread when it starts (no graphics device is kept here).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        pthread_atfork(count_threads_at_fork, nullptr, nullptr);
        const Watched watched = run_watched(gui::WindowOptions{});
        if (!watched.ran) _exit(2);
        if (threads_at_fork == 0) _exit(3);
        if (threads_at_fork > 1) std::fprintf(stderr, "a fork with %d threads\n", threads_at_fork.load());
        _exit(threads_at_fork == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "Xvfb is not available";
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "nothing forked: SDL has no session bus support here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WindowLoop, TheSelectedVulkanDriversAloneAreLoadedAndAnEmptySelectionFallsBackToAll) {
    // Every test runs in a process of its own, so nothing else loaded a driver before (this one
    // keeps none loaded: each case runs in a child of its own).
    struct Case {
        const char* selection;
        bool gpu_drivers_loaded;
    };
    const Case cases[] = {{"lvp_icd*", false}, {"no-such-driver*", true}};
    for (const Case& c : cases) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            gui::WindowOptions options;
            options.vulkan_drivers = c.selection;
            const Watched watched = run_watched(options);
            const bool cpu_driver = watched.maps.find("libvulkan_lvp") != std::string::npos;
            const bool gpu_driver = watched.maps.find("libvulkan_radeon") != std::string::npos ||
                                    watched.maps.find("libvulkan_intel") != std::string::npos;
            if (!watched.ran) _exit(2);
            const bool as_expected = cpu_driver && gpu_driver == c.gpu_drivers_loaded && watched.left_set.empty();
            if (!as_expected) {
                std::fprintf(stderr, "%s: CPU driver mapped %d, a GPU driver mapped %d, still set: %s\n", c.selection,
                             cpu_driver, gpu_driver, watched.left_set.c_str());
            }
            _exit(as_expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.selection;
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "Xvfb is not available";
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.selection;
    }
}

// Draws the same scene on every frame and asks for the next frame 10 ms on, except that the
// scene's colour changes at frame `change_at`; counts the damage the X server reports for the window
// (each picture presented damages it), as seen by frame `change_at` and by the last frame.
class SteadyWindow final : public gui::Application {
public:
    static constexpr int change_at = 100, last = 200;

    SteadyWindow(gui::ContextHandle context, int& before_change, int& after_change)
        : context_(std::move(context)), before_(before_change), after_(after_change) {}
    ~SteadyWindow() override {
        if (x_) XCloseDisplay(x_);
    }

    void update(gui::Frame&) override {
        ++frames_;
        if (!x_) watch();
        count();
        if (frames_ == change_at) before_ = damage_;
        if (frames_ == last) {
            after_ = damage_;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
        const ImU32 colour = frames_ < change_at ? IM_COL32(30, 140, 60, 255) : IM_COL32(160, 40, 30, 255);
        ImGui::GetBackgroundDrawList()->AddRectFilled({40, 40}, {240, 140}, colour);
        context_->request_repaint_after(std::chrono::milliseconds(10));
    }

private:
    // The damage of the program's window (SDL numbers its first window 1) from now on.
    void watch() {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        SDL_Window* window = SDL_GetWindowFromID(1);
        if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
        x_ = XOpenDisplay(nullptr);
        int error_base = 0;
        if (!x_ || !XDamageQueryExtension(x_, &damage_event_, &error_base)) return;
        XDamageCreate(x_, info.info.x11.window, XDamageReportRawRectangles);
        XSync(x_, False);
    }
    void count() {
        if (!x_) return;
        XSync(x_, False);
        while (XPending(x_)) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type == damage_event_ + XDamageNotify) ++damage_;
        }
    }

    gui::ContextHandle context_;
    int& before_;
    int& after_;
    Display* x_ = nullptr;
    int damage_event_ = 0;
    int damage_ = 0;
    int frames_ = 0;
};

TEST(WindowLoop, AFrameThatDrawsWhatTheWindowShowsIsNotPresented) {
    for (const DrawingWay& way : drawing_ways) {
        const gui::RendererKind renderer = way.renderer;
        const char* name = way.name;
        // As above, each renderer in a child of its own; it reports the damage counts through a pipe.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const int status = in_display_child([&](const std::string&) {
            close(report[0]);
            gui::WindowOptions options;
            options.renderer = renderer;
            int counts[2] = {-1, -1};
            auto ran = gui::run_window(options, [&](const gui::CreationContext& created) {
                return std::make_unique<SteadyWindow>(created.context, counts[0], counts[1]);
            });
            if (!ran) std::fprintf(stderr, "%s: %s\n", name, ran.error().c_str());
            return ran && write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 3;
        }, "1280x800x24", way.server_options);
        close(report[1]);
        int counts[2] = {-1, -1};
        const bool reported = read(report[0], counts, sizeof counts) == sizeof counts;
        close(report[0]);
        ASSERT_GE(status, 0) << name;
        if (status == 2) GTEST_SKIP() << "Xvfb is not available";
        ASSERT_EQ(status, 0) << name << ": the window didn't run";
        ASSERT_TRUE(reported) << name;
        // A hundred frames of the same scene: its first picture, the one that follows the window's
        // appearance, and the frames while the toolkit lays it out; not one per frame.
        ASSERT_GE(counts[0], 1) << name << ": no picture was seen";
        EXPECT_LE(counts[0], 10) << name;
        // The changed scene is presented, and then again only once per frame that differs.
        EXPECT_GT(counts[1], counts[0]) << name << ": the changed scene was never presented";
        EXPECT_LE(counts[1] - counts[0], 10) << name;
    }
}


// Draws four quadrants of colour over the whole window and, once a frame was drawn at the size the
// window has, checks a picture of it: each quadrant's middle and the pixels next to the window's
// corners. Then it resizes the window to the next size of `sizes`, and closes it after the last.
class QuadrantsWindow final : public gui::Application {
public:
    struct Size {
        int width, height;
    };
    static constexpr testing_support::Pixel colours[4] = {{220, 40, 40}, {40, 200, 60}, {50, 60, 230}, {240, 220, 30}};

    QuadrantsWindow(gui::ContextHandle context, std::string display, std::vector<Size> sizes, std::string& failures)
        : context_(std::move(context)), display_(std::move(display)), sizes_(std::move(sizes)), failures_(failures) {}

    void update(gui::Frame&) override {
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        const Size& wanted = sizes_[stage_];
        const bool at_size = int(size.x) == wanted.width && int(size.y) == wanted.height;
        if (at_size && drawn_at_size_) {
            if (std::string failed = check(wanted); !failed.empty()) {
                failures_ += fmt_size(wanted) + ": " + failed + "\n";
            }
            if (++stage_ == sizes_.size()) {
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                SDL_PushEvent(&quit);
                return;
            }
            // At the screen's top left, so that the largest size is on it whole.
            SDL_SetWindowPosition(SDL_GetWindowFromID(1), 0, 0);
            SDL_SetWindowSize(SDL_GetWindowFromID(1), sizes_[stage_].width, sizes_[stage_].height);
            drawn_at_size_ = false;
        } else {
            drawn_at_size_ = at_size;
        }
        ImDrawList* draw = ImGui::GetBackgroundDrawList();
        const float half_x = std::floor(size.x / 2), half_y = std::floor(size.y / 2);
        const ImVec2 corners[4][2] = {{{0, 0}, {half_x, half_y}}, {{half_x, 0}, {size.x, half_y}},
                                      {{0, half_y}, {half_x, size.y}}, {{half_x, half_y}, size}};
        for (int q = 0; q < 4; ++q) {
            draw->AddRectFilled(corners[q][0], corners[q][1], IM_COL32(colours[q].r, colours[q].g, colours[q].b, 255));
        }
        context_->request_repaint_after(std::chrono::milliseconds(10));
    }

private:
    static std::string fmt_size(const Size& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

    // What the window's picture shows wrong, waiting a few seconds for it to be right.
    std::string check(const Size& size) {
        testing_support::TempFolder scratch;
        const int w = size.width, h = size.height;
        const testing_support::PixelCheck checks[] = {
            {"top left", w / 4, h / 4, colours[0]},          {"top right", 3 * w / 4, h / 4, colours[1]},
            {"bottom left", w / 4, 3 * h / 4, colours[2]},   {"bottom right", 3 * w / 4, 3 * h / 4, colours[3]},
            {"top left corner", 0, 0, colours[0]},           {"top right corner", w - 1, 0, colours[1]},
            {"bottom left corner", 0, h - 1, colours[2]},    {"bottom right corner", w - 1, h - 1, colours[3]},
        };
        std::string failed = "no picture of the window";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < give_up) {
            const std::string window = testing_support::find_window(display_, "^Varnholt$");
            if (!window.empty()) {
                auto shot = testing_support::window_shot(display_, window, (scratch / "shot.ppm").string());
                if (shot && (shot->width != w || shot->height != h)) {
                    failed = "the picture is " + std::to_string(shot->width) + "x" + std::to_string(shot->height);
                } else if (shot) {
                    failed = testing_support::pixel_failures(*shot, checks);
                    if (failed.empty()) return failed;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return failed;
    }

    gui::ContextHandle context_;
    std::string display_;
    std::vector<Size> sizes_;
    std::string& failures_;
    std::size_t stage_ = 0;
    bool drawn_at_size_ = false;
};

TEST(WindowLoop, EverySizeTheWindowTakesShowsItsWholePicture) {
    // The smallest and largest sizes the program allows, odd widths and heights among them, each
    // way its pictures take to the X server, and that way named in the log.
    const std::vector<QuadrantsWindow::Size> sizes = {{1120, 720}, {640, 480}, {1001, 613}, {1920, 1080}, {641, 481}};
    for (const DrawingWay& way : drawing_ways) {
        const gui::RendererKind renderer = way.renderer;
        const char* name = way.name;
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const int status = in_display_child(
            [&](const std::string& display) {
                close(report[0]);
                testing_support::LogCapture log;
                gui::WindowOptions options;
                options.renderer = renderer;
                std::string failures;
                auto ran = gui::run_window(options, [&](const gui::CreationContext& created) {
                    return std::make_unique<QuadrantsWindow>(created.context, display, sizes, failures);
                });
                if (!ran) std::fprintf(stderr, "%s: %s\n", name, ran.error().c_str());
                if (way.logged && !log.has("INFO ", way.logged)) {
                    failures += std::string("the log doesn't say \"") + way.logged + "\"\n";
                }
                if (write(report[1], failures.data(), failures.size()) != ssize_t(failures.size())) return 3;
                return ran ? 0 : 3;
            },
            "1920x1080x24", way.server_options);
        close(report[1]);
        std::string failures;
        char chunk[512];
        for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;) failures.append(chunk, std::size_t(got));
        close(report[0]);
        ASSERT_GE(status, 0) << name;
        if (status == 2) GTEST_SKIP() << "Xvfb is not available";
        ASSERT_EQ(status, 0) << name << ": the window didn't run";
        EXPECT_EQ(failures, "") << name;
    }
}

}  // namespace
