// The program's App in the real window and event loop on a private X server, its session with a
// fake host in this process that gives control and shows a picture, for tests that drive it with
// xdotool and check what the host received.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "fake_host.h"
#include "gui/input.h"
#include "live_window.h"
#include "session/support.h"
#include "session_ui/support.h"
#include "temp_folder.h"

namespace live_session_support {

using namespace std::chrono_literals;
using protocol::Message;
using session_ui_support::Strings;
using testing_support::LiveDriver;
using testing_support::Pace;
using testing_support::pause;

// What the host received of the viewer's input and of the menus' requests.
inline bool is_sent_input(const Message& message) {
    return session_ui_support::is_input(message) || message.is<Message::SetPrivacy>() ||
           message.is<Message::SelectMonitor>() || message.is<Message::CtrlAltDel>();
}

inline fake_host::Options host_options() {
    fake_host::Options options;
    options.lifetime = 280s;
    // A picture a little taller than the view: it fills the view's height, right under the toolbar
    // whose menus open over it.
    options.video = session_support::test_video(800, 500);
    options.script = {
        fake_host::step::Send{Message::HostInfo{false, "windows"}},
        fake_host::step::Send{Message::Monitors{{protocol::MonitorInfo{0, "Screen 1", 800, 500, true},
                                                 protocol::MonitorInfo{1, "Screen 2", 800, 500, false}},
                                                0}},
        fake_host::step::Send{Message::ControlState{true, std::nullopt, 1}},
        fake_host::step::StreamVideo{2, 50ms},
    };
    return options;
}

// The real App in the real window, connected to the fake host, with the picture on screen and this
// viewer in control.
class LiveSession {
public:
    explicit LiveSession(fake_host::Options options = host_options()) : host(std::move(options)) {}

    fake_host::Host host;
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env{"VARNHOLT_DATA_DIR", data.path().string()};
    app::App* app = nullptr;  // UI thread only
    gui::Rect picture;        // where the picture is drawn
    // Done to the App on the UI thread before it connects (its settings, for one).
    std::function<void(app::App&)> prepare;

    // Runs `drive` once the session shows its picture and has control; skips the test when no
    // window can be had here.
    void run(const std::function<void(LiveDriver&)>& drive) {
        const std::string skipped = testing_support::run_live_app(app, [&](LiveDriver& d) {
            ASSERT_TRUE(d.on_ui([&] {
                app->config.server = host.address();
                if (prepare) prepare(*app);
                app->connect(app->context, "123456789", "123456", false);
            }));
            ASSERT_TRUE(d.until_widget("remote-screen", 60s)) << "the picture never showed";
            ASSERT_TRUE(d.until([&] {
                return app->session && d.widget("Keys") && d.widget("Keys")->enabled;
            })) << "no control";
            // The App maximizes the window as the session opens: the layout is taken once it has
            // stayed put for a second.
            ImVec2 size(0, 0);
            int same = 0;
            ASSERT_TRUE(d.until(
                [&] {
                    const ImVec2 now = ImGui::GetIO().DisplaySize;
                    same = now.x == size.x && now.y == size.y ? same + 1 : 0;
                    size = now;
                    return same >= 20;
                },
                30s))
                << "the window never settled";
            picture = current_picture(d);
            drive(d);
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }

    // Where everything the host received from now on begins.
    std::size_t mark() const { return host.record().messages.size(); }

    // Ends a round of actions: moves the pointer to a point of the picture that no round went to
    // last (through the same queue of events as the actions), waits until that move reaches the
    // host, and gives what the host received from `from` on before it, described. (The window may
    // still be laid out anew meanwhile, as the App maximizes it: the move is known by being near
    // its point.)
    Strings received_since(LiveDriver& d, std::size_t from, const std::function<void()>& push_marker = {}) {
        picture = current_picture(d);
        const float across = (markers_++ % 2) == 0 ? 0.1f : 0.4f;
        const ImVec2 at(picture.min.x + (picture.max.x - picture.min.x) * across,
                        picture.min.y + (picture.max.y - picture.min.y) * 0.9f);
        const ImVec2 pixel(static_cast<float>(static_cast<int>(at.x)), static_cast<float>(static_cast<int>(at.y)));
        if (push_marker) {
            SDL_Event move{};
            move.type = SDL_MOUSEMOTION;
            move.motion.x = static_cast<Sint32>(pixel.x);
            move.motion.y = static_cast<Sint32>(pixel.y);
            SDL_PushEvent(&move);
        } else {
            d.x.xdotool(testing_support::move_to(d.x, pixel));
        }
        auto is_marker = [&](const Message& m) {
            const auto* move = m.get<Message::MouseMove>();
            return move && std::abs(move->x - across) < 0.1f && std::abs(move->y - 0.9f) < 0.1f;
        };
        std::size_t end = 0;
        const bool arrived = host.wait_until(
            [&](const fake_host::Record& r) {
                for (std::size_t i = from; i < r.messages.size(); ++i) {
                    if (is_marker(r.messages[i])) {
                        end = i;
                        return true;
                    }
                }
                return false;
            },
            60s);
        EXPECT_TRUE(arrived) << "the round's last move never reached the host";
        const fake_host::Record record = host.record();
        Strings out;
        for (std::size_t i = from; i < (arrived ? end : record.messages.size()); ++i) {
            if (is_sent_input(record.messages[i])) out.push_back(session_ui_support::describe(record.messages[i]));
        }
        return out;
    }

    // Where the latest frame drew the picture.
    static gui::Rect current_picture(LiveDriver& d) {
        const auto image = d.widget("remote-screen");
        return image ? gui::Rect{image->min, image->max} : gui::Rect{};
    }

private:
    int markers_ = 0;
};

// Where two lists of messages part: a few of each from there on.
inline std::string parting(const Strings& got, const Strings& want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    auto some = [&](const Strings& list) {
        std::string out;
        for (std::size_t i = at; i < list.size() && i < at + 6; ++i) out += list[i] + "; ";
        return out;
    };
    return fmt::format("from message {}: received {}expected {}", at, some(got), some(want));
}

// The host's messages of a key going down and up.
inline void tap(Strings& out, std::string_view name) {
    out.push_back(fmt::format("key {} down", name));
    out.push_back(fmt::format("key {} up", name));
}

// Clicks at the widget's centre at `pace`: the pointer goes there, the button goes down and up.
inline void click_at(LiveDriver& d, ImVec2 at, const Pace& pace) {
    std::vector<std::string> args = testing_support::move_to(d.x, at);
    for (auto part : {pause(pace.ms), std::vector<std::string>{"mousedown", "1"}, pause(pace.ms),
                      std::vector<std::string>{"mouseup", "1"}}) {
        args.insert(args.end(), part.begin(), part.end());
    }
    d.x.xdotool(args);
}

inline bool covers(const gui::Rect& picture, ImVec2 at) {
    return at.x > picture.min.x && at.x < picture.max.x && at.y > picture.min.y && at.y < picture.max.y;
}

// Opens the menu of the tile `tile` and gives the entry `entry` once it shows (a menu is laid out in
// a first frame in which it isn't shown yet: only then does it take the pointer).
inline std::optional<gui::WidgetRecord> open_menu(LiveDriver& d, std::string_view tile, std::string_view entry, const Pace& pace) {
    const auto opener = d.until_widget(tile);
    if (!opener) return std::nullopt;
    click_at(d, testing_support::centre(*opener), pace);
    const auto item = d.until_widget(entry, 20s);
    if (!item) return std::nullopt;
    const bool shown = d.until([&] {
        const ImGuiWindow* top = gui::window_at(testing_support::centre(*item));
        return top && (top->Flags & ImGuiWindowFlags_Popup) != 0;
    });
    return shown ? item : std::nullopt;
}

}  // namespace live_session_support
