// The home window's connect fields in the real window and event loop on a private X server, typed
// into, clicked and dragged across with xdotool at a person's pace and at machine pace, and a large
// clipboard text that another X client offers in pieces pasted into one of them.
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "fake_host.h"
#include "gui/fonts.h"
#include "live_window.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LiveDriver;

using testing_support::Pace;
using testing_support::paces;
using testing_support::pause;

void append(std::vector<std::string>& to, std::vector<std::string> more) { to.insert(to.end(), more.begin(), more.end()); }

std::vector<std::string> at(const LiveDriver& d, float x, float y) { return testing_support::move_to(d.x, ImVec2(x, y)); }

// The App's home window, with the connect form's two fields.
class LiveHome {
public:
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env{"VARNHOLT_DATA_DIR", data.path().string()};
    app::App* app = nullptr;  // UI thread only
    gui::WidgetRecord id_field, code_field;

    void run(const std::function<void(LiveDriver&)>& drive) {
        const std::string skipped = testing_support::run_live_app(app, [&](LiveDriver& d) {
            const auto id = d.until_widget("remote-id", 60s);
            const auto code = d.until_widget("code", 60s);
            ASSERT_TRUE(id && code) << "no connect form";
            id_field = *id;
            code_field = *code;
            drive(d);
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }

    // Gives the fields these texts, neither of them having the keyboard.
    void set_texts(LiveDriver& d, const std::string& id, const std::string& code) {
        ASSERT_TRUE(d.on_ui([&] {
            ImGui::ClearActiveID();
            app->form.remote_id_text = id;
            app->form.code_text = code;
        }));
    }

    // Waits until the ID field holds `wanted`: what it held last.
    std::string until_id(LiveDriver& d, const std::string& wanted) {
        std::string seen;
        d.until(
            [&] {
                seen = app->form.remote_id_text;
                return seen == wanted;
            },
            20s);
        return seen;
    }
};

TEST(LiveFields, FiveQuickBackspacesDeleteFiveCharacters) {
    LiveHome live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            live.set_texts(d, "123456789", "");
            // A click past the text's end puts the cursor there.
            std::vector<std::string> args = at(d, live.id_field.max.x - 4, testing_support::centre(live.id_field).y);
            append(args, {"click", "1"});
            append(args, pause(pace.ms));
            append(args, {"key", "--delay", std::to_string(pace.ms), "BackSpace", "BackSpace", "BackSpace", "BackSpace",
                          "BackSpace"});
            d.x.xdotool(args);
            EXPECT_EQ(live.until_id(d, "1234"), "1234") << pace.name;
        }
    });
}

TEST(LiveFields, ADragAcrossTheTextSelectsItAndBackspaceDeletesTheSelection) {
    LiveHome live;
    live.run([&](LiveDriver& d) {
        // Just inside the fourth digit (the cursor goes before it), and past the text's end.
        float start = 0;
        ASSERT_TRUE(d.on_ui([&] {
            ImFont* font = gui::font(gui::FontStyle::Regular, 18);
            start = live.id_field.min.x + font->CalcTextSizeA(18, FLT_MAX, 0, "123").x + 2;
        }));
        const float end = live.id_field.max.x - 4;
        const float y = testing_support::centre(live.id_field).y;
        for (const Pace& pace : paces) {
            live.set_texts(d, "123456789", "");
            std::vector<std::string> args = testing_support::drag(d.x, ImVec2(start, y), ImVec2(end, y), 3, pace);
            append(args, pause(pace.ms));
            append(args, {"key", "BackSpace"});
            d.x.xdotool(args);
            EXPECT_EQ(live.until_id(d, "123"), "123") << pace.name;
        }
    });
}

TEST(LiveFields, TextTypedRightAfterAClickGoesToTheClickedField) {
    LiveHome live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            live.set_texts(d, "", "");
            // One field, then the other, with no wait between a click and the typing after it (xdotool
            // types to the end of its arguments: one call per field).
            for (const auto& [field, typed] : {std::pair{&live.id_field, "4567"}, std::pair{&live.code_field, "8901"}}) {
                std::vector<std::string> args = at(d, field->min.x + 20, testing_support::centre(*field).y);
                append(args, {"click", "1", "type", "--delay", std::to_string(pace.ms), typed});
                d.x.xdotool(args);
            }
            std::string id, code;
            d.until(
                [&] {
                    id = live.app->form.remote_id_text;
                    code = live.app->form.code_text;
                    return id == "4567" && code == "8901";
                },
                20s);
            EXPECT_EQ(id, "4567") << pace.name;
            EXPECT_EQ(code, "8901") << pace.name;
        }
    });
}

TEST(LiveFields, ALargeClipboardTextOfferedInPiecesIsPastedWhole) {
    const std::string text = testing_support::varied_text(100'000);
    LiveHome live;
    live.run([&](LiveDriver& d) {
        testing_support::TempFolder scratch;
        auto xclip = testing_support::offer_clipboard_text(d.x.display, text, scratch.path());
        if (!xclip) GTEST_SKIP() << "xclip is not available";
        live.set_texts(d, "", "");
        std::vector<std::string> args = at(d, live.id_field.min.x + 20, testing_support::centre(live.id_field).y);
        append(args, {"click", "1"});
        append(args, pause(75));
        append(args, {"key", "ctrl+v"});
        d.x.xdotool(args);
        const std::string pasted = live.until_id(d, text);
        EXPECT_EQ(pasted.size(), text.size());
        EXPECT_TRUE(pasted == text) << "the pasted text differs";
        // It was offered in pieces: SDL's own reading gets nothing of it (and leaves the transfer
        // it began unfinished, which holds xclip up: so it comes last).
        EXPECT_EQ(testing_support::sdl_clipboard_length(d), 0u) << "the text wasn't offered in pieces";
        xclip->stop(5s);
    });
}

// A wrong code: after "Access denied: wrong access code." the code field has the keyboard with the
// code selected, so the right one typed over it at once (no click) and Enter connect.
TEST(LiveFields, AFailedConnectThenRetypingTheCodeConnects) {
    fake_host::Options options;
    options.max_connections = 0;
    options.lifetime = 280s;
    fake_host::Host host(options);
    LiveHome live;
    live.run([&](LiveDriver& d) {
        ASSERT_TRUE(d.on_ui([&] { live.app->config.server = host.address(); }));
        for (const Pace& pace : paces) {
            live.set_texts(d, "123 456 789", "");
            std::vector<std::string> args = at(d, live.code_field.min.x + 20, testing_support::centre(live.code_field).y);
            append(args, {"click", "1"});
            append(args, pause(pace.ms));
            append(args, {"key", "--delay", std::to_string(pace.ms), "6", "5", "4", "3", "2", "1", "Return"});
            d.x.xdotool(args);
            std::optional<std::string> notice;
            d.until([&] {
                notice = live.app->home.notice;
                return notice.has_value();
            });
            ASSERT_EQ(notice, "Access denied: wrong access code.") << pace.name;
            // The field and the selection its typing replaces, as the frame after the notice shows them.
            std::pair<int, int> selected;
            ASSERT_TRUE(d.on_ui([&] {
                const ImGuiInputTextState& state = GImGui->InputTextState;
                selected = GImGui->ActiveId == state.ID && state.ID != 0 ? std::pair{state.Stb.select_start, state.Stb.select_end}
                                                                        : std::pair{-1, -1};
            }));
            EXPECT_EQ(selected, (std::pair{0, 6})) << pace.name << ": the code field doesn't have the keyboard";
            if (d.x.shot()) testing_support::keep_shot(d.x, fmt::format("connect-failed-{}ms.png", pace.ms));
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "1", "2", "3", "4", "5", "6", "Return"});
            EXPECT_TRUE(d.until([&] { return live.app->session != nullptr; })) << pace.name << ": no session";
            EXPECT_TRUE(host.record().session_started) << pace.name;
            // Back to the home window for the next round.
            ASSERT_TRUE(d.on_ui([&] {
                live.app->session.reset();
                live.app->home.notice.reset();
            }));
        }
    });
}

// The Settings page's device lists, opened with a click: Escape closes each, the choice as it was.
TEST(LiveFields, EscapeClosesTheSettingsPagesDeviceLists) {
    LiveHome live;
    live.run([&](LiveDriver& d) {
        ASSERT_TRUE(d.on_ui([&] {
            live.app->devices.taken = true;
            live.app->devices.microphones = {"Desk microphone", "Headset microphone"};
            live.app->devices.speakers = {"Desk speakers"};
            live.app->home.page = app::HomePage::Settings;
        }));
        const std::pair<const char*, const char*> lists[] = {{"settings-mic", "Headset microphone"},
                                                             {"settings-spk", "Desk speakers"}};
        for (const Pace& pace : paces) {
            for (const auto& [list, option] : lists) {
                const auto combo = d.until_widget(list);
                ASSERT_TRUE(combo) << list;
                std::vector<std::string> args = at(d, testing_support::centre(*combo).x, testing_support::centre(*combo).y);
                append(args, {"click", "1"});
                d.x.xdotool(args);
                ASSERT_TRUE(d.until_widget(option, 20s)) << list << " didn't open";
                if (d.x.shot()) testing_support::keep_shot(d.x, fmt::format("{}-open-{}ms.png", list, pace.ms));
                d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "Escape"});
                EXPECT_TRUE(d.until([&] { return !d.widget(option); }, 20s)) << list << " stayed open " << pace.name;
                if (d.x.shot()) testing_support::keep_shot(d.x, fmt::format("{}-closed-{}ms.png", list, pace.ms));
            }
        }
        std::optional<std::string> input, output;
        ASSERT_TRUE(d.on_ui([&] {
            input = live.app->config.audio_input;
            output = live.app->config.audio_output;
        }));
        EXPECT_EQ(input, std::nullopt);
        EXPECT_EQ(output, std::nullopt);
    });
}

// "Enter code…" on a saved computer's card: the ID goes into its field and the keyboard into the
// code field, so the code typed right after the click lands there.
TEST(LiveFields, EnterCodeOnACardGivesTheCodeFieldTheKeyboard) {
    LiveHome live;
    live.run([&](LiveDriver& d) {
        ASSERT_TRUE(d.on_ui([&] { live.app->book.entries.push_back(app::Entry{"987654321", "Front desk", false, 0, {}}); }));
        for (const Pace& pace : paces) {
            live.set_texts(d, "", "");
            const auto button = d.until_widget("Enter code…");
            ASSERT_TRUE(button);
            std::vector<std::string> args = at(d, testing_support::centre(*button).x, testing_support::centre(*button).y);
            append(args, {"click", "1"});
            append(args, pause(pace.ms));
            append(args, {"type", "--delay", std::to_string(pace.ms), "246810"});
            d.x.xdotool(args);
            std::string id, code;
            d.until([&] {
                id = live.app->form.remote_id_text;
                code = live.app->form.code_text;
                return code == "246810";
            });
            EXPECT_EQ(id, "987 654 321") << pace.name;
            EXPECT_EQ(code, "246810") << pace.name;
            if (d.x.shot()) testing_support::keep_shot(d.x, fmt::format("enter-code-{}ms.png", pace.ms));
        }
    });
}

}  // namespace
