// The session window laid out at the window's smallest size, two small ones, its default and a
// large one, on a live session with the fake host: the toolbar with one and two viewers in each
// control state, the bars under it, and each side panel, with a long computer name, long names of
// the other viewers and files, and large counts. The rectangles each frame's drawing recorded must
// show no two things overlapping and nothing leaving its card or its window.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "applog.h"
#include "gui/many_scripts.h"
#include "layout_check.h"
#include "messages/log.h"
#include "session_ui/ai_support.h"
#include "session_ui/support.h"

namespace {

using namespace session_ui_support;
using session::SessionState;

const ImVec2 sizes[] = {{640, 480}, {800, 500}, {1120, 720}, {1920, 1080}};
const std::string long_name = "Reception desk upstairs next to the main entrance of the warehouse building";
const std::string unbroken = "Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

struct State {
    const char* name;
    std::function<void(SessionState&)> state;
    SidePanel panel = SidePanel::None;
    bool messages_open = false;
    bool answers = false;  // the assistant's list holds answers in many scripts
};



void control(SessionState& s, bool you, std::uint32_t viewers, std::optional<std::string> controller = std::nullopt) {
    s.you_control = you;
    s.viewers = viewers;
    s.controller = std::move(controller);
    s.control_requested = false;
    s.pending_control_request.reset();
    s.toast.reset();
}

void files(SessionState& s) {
    control(s, true, 2);
    protocol::Message::DirListing listing;
    listing.path = "C:\\Users\\" + long_name + "\\Documents\\" + unbroken;
    listing.parent = "C:\\Users\\" + long_name + "\\Documents";
    listing.error = "Access is denied: " + long_name;
    listing.entries = {{unbroken, "C:\\x\\" + unbroken, true, 0}, {long_name + ".pdf", "C:\\x\\y.pdf", false, 987'654'321'000}};
    s.listing = listing;
    s.transfers = {
        {session::TransferStatus::running(), unbroken + ".iso", 100, 1000, 1, true},
        {session::TransferStatus::done("C:\\Users\\Public\\Downloads\\" + unbroken), long_name + ".txt", 9, 9, 2, false},
        {session::TransferStatus::failed("The disk is full: " + long_name), unbroken + ".zip", 1, 9, 3, true},
    };
}

// Chat lines in many scripts, long enough to wrap in their bubbles.
void chat_in_many_scripts(SessionState& s) {
    control(s, true, 2);
    s.chat.clear();
    const std::vector<std::string>& texts = gui_tests::many_scripts();
    for (std::size_t i = 0; i < 2 * texts.size(); ++i) {
        const bool mine = i % 3 == 0;
        s.chat.push_back({"14:05", mine ? "You" : gui_tests::many_script_names()[i % texts.size()], texts[i % texts.size()], mine});
    }
}

// The assistant's answers, replies, steps and errors in many scripts.
std::vector<session_ui::AiItem> answers_in_many_scripts() {
    std::vector<session_ui::AiItem> items;
    const std::vector<std::string>& texts = gui_tests::many_scripts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ai::assistant::AssistantAnswer answer;
        answer.answer = texts[i] + " " + texts[(i + 1) % texts.size()];
        answer.reply = texts[(i + 2) % texts.size()];
        answer.sources = {texts[(i + 3) % texts.size()]};
        answer.steps = {{texts[(i + 4) % texts.size()], "", std::nullopt}};
        items.push_back({texts[i], std::move(answer)});
        if (i % 3 == 0) items.push_back({texts[i], session_ui::AiFailed{texts[(i + 5) % texts.size()]}});
    }
    return items;
}

const State states[] = {
    {"in control, 1 viewer", [](SessionState& s) { control(s, true, 1); }},
    {"in control, 2 viewers", [](SessionState& s) { control(s, true, 2); }},
    {"view only, 2 viewers", [](SessionState& s) { control(s, false, 2, long_name); }},
    {"view only, nobody in control", [](SessionState& s) { control(s, false, 1); }},
    {"view only, request sent", [](SessionState& s) {
         control(s, false, 2, long_name);
         s.control_requested = true;
     }},
    {"asked for control", [](SessionState& s) {
         control(s, true, 12);
         s.pending_control_request = session::ControlRequestEntry{7, long_name};
     }},
    {"toast", [](SessionState& s) {
         control(s, true, 2);
         s.toast = session::Toast{"Recording saved: " + long_name + " " + unbroken + ".vhrec (Recordings page)",
                                  std::chrono::steady_clock::now()};
     }},
    {"chat panel", [](SessionState& s) {
         control(s, true, 2);
         s.chat = {{"14:03", long_name, unbroken + " " + long_name, false},
                   {"14:04", "You", "Grüße · Ελληνικά · 中文 · 日本語 · 한국어 · עברית · 😀👍", true}};
     }, SidePanel::Chat},
    {"files panel", files, SidePanel::Files},
    {"assistant, 12345 unread lines", [](SessionState& s) {
         control(s, true, 2);
         s.chat_received = 12345;
     }, SidePanel::Ai},
    {"messages panel", [](SessionState& s) { control(s, false, 2, long_name); }, SidePanel::None, true},
    {"chat panel, many scripts", chat_in_many_scripts, SidePanel::Chat},
    {"assistant, many scripts", [](SessionState& s) { control(s, true, 2); }, SidePanel::Ai, false, true},
    {"chat and messages, many scripts", chat_in_many_scripts, SidePanel::Chat, true},
};

// A window named `long_name` with the assistant (a local model, ready without a key; nothing here
// asks it anything), audio devices and two monitors.
session_ui::OpenArgs long_name_args() {
    ai::provider::AiConfig assistant;
    assistant.enabled = true;
    assistant.provider = ai::provider::Provider::Ollama;
    assistant.model = "llama3";
    assistant.endpoint = "http://127.0.0.1:9";
    assistant.auto_suggest = false;
    assistant.use_screen = false;
    assistant.use_voice = false;
    session_ui::OpenArgs args = assistant_args(assistant, 2, {"Microphone " + long_name});
    args.speaker_devices = {"Speaker"};
    args.name = long_name;
    return args;
}

void two_monitors(SessionState& s) {
    s.monitors = {{0, "Screen 1", 1920, 1080, true}, {1, "Screen 2", 1280, 1024, false}};
    s.current_monitor = 1;
}

// Draws each state at each size (a few frames) and hands it to `check` with its name.
void each_state(OpenWindow& open, const std::function<void(ImVec2 size, const std::string& name)>& check) {
    for (const ImVec2 size : sizes) {
        ImGui::GetIO().DisplaySize = size;
        for (const State& state : states) {
            open.session().state->with(state.state);
            open.window->side_panel = state.panel;
            open.window->messages_open = state.messages_open;
            open.window->ai_items->with([&](std::vector<session_ui::AiItem>& items) {
                items = state.answers ? answers_in_many_scripts() : std::vector<session_ui::AiItem>{};
            });
            open.frames(4);
            check(size, state.name);
        }
    }
}

TEST(SessionLayout, ToolbarBarsAndPanelsHoldAtEverySize) {
    // Many unread messages for the Messages tile.
    for (int i = 0; i < 150; ++i) applog::log_warn(fmt::format("warning {}: {}", i, long_name));
    for (const std::string& text : gui_tests::many_scripts()) applog::log_info(text + " " + text);
    OpenWindow open({}, long_name_args());
    ASSERT_TRUE(open.window);
    open.frames(3);
    open.session().state->with(two_monitors);

    std::string table = fmt::format("{:<12} {:<32} {}\n", "size", "state", "faults");
    std::size_t total = 0;
    each_state(open, [&](ImVec2 size, const std::string& state) {
        const std::vector<std::string> faults = testing_support::layout_faults(open.ui.widgets(), size);
        const std::string name = fmt::format("{}x{}", size.x, size.y);
        table += fmt::format("{:<12} {:<32} {}\n", name, state, faults.size());
        total += faults.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(faults.size(), 5); ++i) {
            ADD_FAILURE() << name << ", " << state << ": " << faults[i];
        }
    });
    std::fputs(fmt::format("session window\n{}overlaps and escapes found: {}\n", table, total).c_str(), stdout);
}

// The texts the last frame drew that begin with `start`.
std::vector<gui::WidgetRecord> texts_starting(const OpenWindow& open, std::string_view start) {
    std::vector<gui::WidgetRecord> found;
    for (const gui::WidgetRecord& text : open.ui.widgets().texts) {
        if (text.label.starts_with(start)) found.push_back(text);
    }
    return found;
}

TEST(SessionLayout, TheToolbarKeepsItsLiveLabelsWhereItGivesUpTheOthers) {
    OpenWindow open({}, long_name_args());
    ASSERT_TRUE(open.window);
    open.frames(3);
    open.session().state->with(two_monitors);
    open.window->start_recording();
    ASSERT_TRUE(open.session().recorder->active.load());
    // Three messages not seen yet.
    messages::mark_seen();
    for (int i = 0; i < 3; ++i) messages::push("2026-01-01 10:00:00.000 UTC", "WARN ", fmt::format("warning {}", i), 0);

    struct Control {
        const char* what;
        std::function<void(SessionState&)> state;
        std::string chip;
    };
    const Control controls[] = {
        {"in control, 2 viewers", [](SessionState& s) { control(s, true, 2); }, "✔ You have control"},
        {"view only", [](SessionState& s) { control(s, false, 2, std::string("Ann")); }, "👁 View only — Ann has control"},
    };
    const SidePanel panels[] = {SidePanel::None, SidePanel::Chat, SidePanel::Files, SidePanel::Ai};
    for (const ImVec2 size : sizes) {
        ImGui::GetIO().DisplaySize = size;
        for (const Control& c : controls) {
            for (const SidePanel panel : panels) {
                open.session().state->with(c.state);
                // Unread lines show on the Chat tile while the assistant's panel is open.
                open.session().state->with([&](SessionState& s) { s.chat_received = panel == SidePanel::Ai ? 4 : 0; });
                open.window->side_panel = panel;
                open.window->messages_open = false;
                open.frames(4);
                const std::string what = fmt::format("{}x{}, {}, panel {}", size.x, size.y, c.what, static_cast<int>(panel));
                for (const std::string& fault : testing_support::layout_faults(open.ui.widgets(), size)) {
                    ADD_FAILURE() << what << ": " << fault;
                }
                // The live labels are drawn, and whole.
                const std::vector<gui::WidgetRecord> timer = texts_starting(open, "REC ");
                EXPECT_EQ(timer.size(), 1u) << what;
                std::vector<std::string> live{"Messages (3)", "Monitor 2"};
                if (panel == SidePanel::Ai) live.push_back("Chat (4)");
                for (const std::string& label : live) EXPECT_TRUE(open.shows(label)) << what << ": " << label;
                const gui::WidgetRecord* chip = open.text(c.chip);
                ASSERT_TRUE(chip) << what;
                EXPECT_FALSE(chip->cut) << what << ": " << chip->cut.value_or("");
                // The toolbar takes two lines at most: the right end's inner tiles share the first.
                const gui::WidgetRecord* disconnect = open.widget("Disconnect");
                ASSERT_TRUE(disconnect) << what;
                EXPECT_LE(disconnect->max.y, 6 + 2 * 46 + ImGui::GetStyle().ItemSpacing.y + 1) << what;
            }
        }
    }
    // At the smallest size the computer's name gave up its room, and shows whole under the pointer.
    ImGui::GetIO().DisplaySize = sizes[0];
    open.frames(3);
    const gui::WidgetRecord* name = open.text(long_name);
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->cut.has_value());
    ImGui::GetIO().MousePos = ImVec2(name->min.x + 10, (name->min.y + name->max.y) * 0.5f);
    open.frames(2);
    EXPECT_TRUE(open.ui.widgets().has_tooltip(long_name));
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    open.window->stop_recording();
    messages::mark_seen();
}

TEST(SessionLayout, EveryNameCutWithAnEllipsisShowsWholeUnderThePointer) {
    OpenWindow open({}, long_name_args());
    ASSERT_TRUE(open.window);
    open.frames(3);
    open.session().state->with(two_monitors);
    std::size_t hovered = 0;
    each_state(open, [&](ImVec2 size, const std::string& state) {
        const std::string what = fmt::format("{}x{}, {}", size.x, size.y, state);
        for (const gui::WidgetRecord& cut : testing_support::cut_names(open.ui.widgets(), size)) {
            ImGui::GetIO().MousePos = ImVec2(cut.min.x + 4, (cut.min.y + cut.max.y) * 0.5f);
            open.frames(2);
            EXPECT_TRUE(open.ui.widgets().has_tooltip(cut.label)) << what << ": '" << *cut.cut << "'";
            ++hovered;
        }
        ImGui::GetIO().MousePos = ImVec2(-100, -100);
    });
    // The toolbar's name, the folder rows and path, the transfers, the chat's header at least.
    EXPECT_GT(hovered, 20u);
}

// The width of the toolkit window `name` in the last frame, 0 when it wasn't drawn.
float window_width(const char* name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    return window && window->WasActive ? window->Size.x : 0;
}

TEST(SessionLayout, SidePanelsTakeAtMostHalfTheWindowAndTheirOwnWidthWhereItHasRoom) {
    // A full messages log: its count takes four digits.
    for (int i = 0; i < 1000; ++i) messages::push("2026-01-01 10:00:00.000 UTC", "INFO ", fmt::format("line {}", i), 0);
    OpenWindow open({}, long_name_args());
    ASSERT_TRUE(open.window);
    open.frames(3);
    struct Panel {
        SidePanel panel;
        const char* id;
        float own;  // its width where the window has room for it
    };
    const Panel panels[] = {{SidePanel::Chat, "chat", 320}, {SidePanel::Files, "files", 360}, {SidePanel::Ai, "ai", 380}};
    // Small, large, and small and large again: a panel cut to half comes back to its own width.
    const ImVec2 order[] = {sizes[0], sizes[1], sizes[2], sizes[3], sizes[0], sizes[3]};
    for (const ImVec2 size : order) {
        ImGui::GetIO().DisplaySize = size;
        for (const Panel& p : panels) {
            for (const bool messages_open : {false, true}) {
                open.session().state->with(files);
                open.window->side_panel = p.panel;
                open.window->messages_open = messages_open;
                open.frames(4);
                const std::string what =
                    fmt::format("{}x{}, {}{}", size.x, size.y, p.id, messages_open ? " and the messages" : "");
                EXPECT_FLOAT_EQ(window_width(p.id), std::min(p.own, size.x * 0.5f)) << what;
                // The picture keeps the rest.
                EXPECT_FLOAT_EQ(window_width("remote-screen-panel"), size.x - window_width(p.id)) << what;
                // Every button of the panels lies inside them.
                for (const std::string& fault : testing_support::layout_faults(open.ui.widgets(), size)) {
                    ADD_FAILURE() << what << ": " << fault;
                }
                if (messages_open) {
                    ASSERT_TRUE(open.widget("Copy all")) << what;
                }
            }
        }
    }
}

TEST(SessionLayout, BarsWrapTheirTextsAtTheirOwnWidth) {
    OpenWindow open({}, long_name_args());
    ASSERT_TRUE(open.window);
    open.frames(3);
    std::string words;
    for (int i = 0; i < 12; ++i) words += "the remote computer answers slowly, ";
    const std::string toast = "Recording saved: " + words + "(Recordings page)";
    const std::string request = words + "Ann";
    for (const ImVec2 size : sizes) {
        ImGui::GetIO().DisplaySize = size;
        for (const bool asked : {false, true}) {
            open.session().state->with([&](SessionState& s) {
                control(s, true, 2);
                if (asked) s.pending_control_request = session::ControlRequestEntry{7, request};
                else s.toast = session::Toast{toast, std::chrono::steady_clock::now()};
            });
            open.frames(4);
            const std::string what = fmt::format("{}x{}, {}", size.x, size.y, asked ? "control request" : "toast");
            for (const std::string& fault : testing_support::layout_faults(open.ui.widgets(), size)) {
                ADD_FAILURE() << what << ": " << fault;
            }
            const std::string shown =
                asked ? fmt::format("{}, asks for control of the mouse and keyboard.", request) : toast;
            const gui::WidgetRecord* text = open.text(shown);
            ASSERT_TRUE(text) << what;
            // The text runs on to the end of the bar's room (the bar's margin of 16, or the buttons),
            // less than a word short of it.
            float end = size.x - 16;
            if (asked) {
                ASSERT_TRUE(open.widget("Allow")) << what;
                end = open.widget("Allow")->min.x - ImGui::GetStyle().ItemSpacing.x;
            }
            EXPECT_LE(text->max.x, end + 0.5f) << what;
            EXPECT_GE(text->max.x, end - gui::text_size("computer answers ", gui::FontStyle::Regular, gui::body_size).x)
                << what;
            EXPECT_GT(text->max.y - text->min.y, 1.5f * ImGui::GetFontSize()) << what << ": it wraps";
        }
    }
}

}  // namespace
