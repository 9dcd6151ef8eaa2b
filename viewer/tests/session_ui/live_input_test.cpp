// The program's App in the real window and event loop on a private X server, its session with a
// fake host in this process that gives control and shows a picture: every slot of the key table
// pushed as the SDL key events X11 gives, and a person's keys, clicks on the menus over the picture
// and a large clipboard text as xdotool and xclip give them, at a person's pace and at machine
// pace, each checked by what the host received.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "child_process.h"
#include "fake_host.h"
#include "gui/input.h"
#include "live_window.h"
#include "session_ui/live_session.h"
#include "session/support.h"
#include "session_ui/remote_screen.h"
#include "session_ui/support.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using session_ui_support::Strings;
using testing_support::LiveDriver;

using testing_support::Pace;
using testing_support::paces;
using testing_support::pause;
using namespace live_session_support;

// ---- the key table, pushed as SDL key events ----

// One row: the key as SDL on X11 gives it (the scancode, and the key code the X server's layout
// gives that scancode, or `key` where the row names it) and the wire name the host must receive.
struct KeyRow {
    int slot;  // the table's slot, -1 for a key outside the table
    const char* what;
    SDL_Scancode scancode;
    SDL_Keycode key;  // SDLK_UNKNOWN: as the X server's layout gives it
    const char* wire;  // null: nothing is sent
};

std::vector<KeyRow> key_rows() {
    std::vector<KeyRow> rows = {
        {0, "arrow down", SDL_SCANCODE_DOWN, SDLK_UNKNOWN, "Down"},
        {1, "arrow left", SDL_SCANCODE_LEFT, SDLK_UNKNOWN, "Left"},
        {2, "arrow right", SDL_SCANCODE_RIGHT, SDLK_UNKNOWN, "Right"},
        {3, "arrow up", SDL_SCANCODE_UP, SDLK_UNKNOWN, "Up"},
        {4, "Escape", SDL_SCANCODE_ESCAPE, SDLK_UNKNOWN, "Escape"},
        {5, "Tab", SDL_SCANCODE_TAB, SDLK_UNKNOWN, "Tab"},
        {6, "Backspace", SDL_SCANCODE_BACKSPACE, SDLK_UNKNOWN, "Backspace"},
        {7, "Enter", SDL_SCANCODE_RETURN, SDLK_UNKNOWN, "Enter"},
        {8, "Space", SDL_SCANCODE_SPACE, SDLK_UNKNOWN, "Space"},
        {9, "Insert", SDL_SCANCODE_INSERT, SDLK_UNKNOWN, nullptr},
        {10, "Delete", SDL_SCANCODE_DELETE, SDLK_UNKNOWN, "Delete"},
        {11, "Home", SDL_SCANCODE_HOME, SDLK_UNKNOWN, "Home"},
        {12, "End", SDL_SCANCODE_END, SDLK_UNKNOWN, "End"},
        {13, "Page Up", SDL_SCANCODE_PAGEUP, SDLK_UNKNOWN, "PageUp"},
        {14, "Page Down", SDL_SCANCODE_PAGEDOWN, SDLK_UNKNOWN, "PageDown"},
        {15, "the Copy key", SDL_SCANCODE_COPY, SDLK_UNKNOWN, nullptr},
        {16, "the Cut key", SDL_SCANCODE_CUT, SDLK_UNKNOWN, nullptr},
        {17, "the Paste key", SDL_SCANCODE_PASTE, SDLK_UNKNOWN, nullptr},
        // The shifted characters have no key of their own on a US layout: on a layout that puts one
        // on the key a US keyboard lacks, the key is known by the character alone.
        {18, "colon", SDL_SCANCODE_NONUSBACKSLASH, SDLK_COLON, nullptr},
        {19, "comma", SDL_SCANCODE_COMMA, SDLK_UNKNOWN, ","},
        {20, "backslash", SDL_SCANCODE_BACKSLASH, SDLK_UNKNOWN, "\\"},
        {21, "slash", SDL_SCANCODE_SLASH, SDLK_UNKNOWN, "/"},
        {22, "vertical bar", SDL_SCANCODE_NONUSBACKSLASH, SDL_Keycode('|'), nullptr},
        {23, "question mark", SDL_SCANCODE_NONUSBACKSLASH, SDLK_QUESTION, nullptr},
        {24, "exclamation mark", SDL_SCANCODE_NONUSBACKSLASH, SDLK_EXCLAIM, nullptr},
        {25, "opening square bracket", SDL_SCANCODE_LEFTBRACKET, SDLK_UNKNOWN, "["},
        {26, "closing square bracket", SDL_SCANCODE_RIGHTBRACKET, SDLK_UNKNOWN, "]"},
        {27, "opening curly bracket", SDL_SCANCODE_NONUSBACKSLASH, SDL_Keycode('{'), nullptr},
        {28, "closing curly bracket", SDL_SCANCODE_NONUSBACKSLASH, SDL_Keycode('}'), nullptr},
        {29, "backtick", SDL_SCANCODE_GRAVE, SDLK_UNKNOWN, "`"},
        {30, "minus", SDL_SCANCODE_MINUS, SDLK_UNKNOWN, "-"},
        {31, "period", SDL_SCANCODE_PERIOD, SDLK_UNKNOWN, "."},
        {32, "plus", SDL_SCANCODE_NONUSBACKSLASH, SDLK_PLUS, "="},
        {33, "equals", SDL_SCANCODE_EQUALS, SDLK_UNKNOWN, "="},
        {34, "semicolon", SDL_SCANCODE_SEMICOLON, SDLK_UNKNOWN, ";"},
        {35, "apostrophe", SDL_SCANCODE_APOSTROPHE, SDLK_UNKNOWN, "'"},
    };
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    rows.push_back({36, "digit 0", SDL_SCANCODE_0, SDLK_UNKNOWN, digits[0]});
    for (int d = 1; d <= 9; ++d) {
        rows.push_back({36 + d, digits[d], static_cast<SDL_Scancode>(SDL_SCANCODE_1 + d - 1), SDLK_UNKNOWN, digits[d]});
    }
    static const char* const letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                          "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (int l = 0; l < 26; ++l) {
        rows.push_back({46 + l, letters[l], static_cast<SDL_Scancode>(SDL_SCANCODE_A + l), SDLK_UNKNOWN, letters[l]});
    }
    static const char* const functions[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    for (int f = 0; f < 12; ++f) {
        rows.push_back({72 + f, functions[f], static_cast<SDL_Scancode>(SDL_SCANCODE_F1 + f), SDLK_UNKNOWN, functions[f]});
    }
    // Outside the table: the keypad types as the main block (its asterisk has no slot), keys after
    // the 84th have none, and a key goes by its position whatever the layout types on it.
    const KeyRow others[] = {
        {-1, "keypad 0", SDL_SCANCODE_KP_0, SDLK_UNKNOWN, "0"},
        {-1, "keypad 7", SDL_SCANCODE_KP_7, SDLK_UNKNOWN, "7"},
        {-1, "keypad Enter", SDL_SCANCODE_KP_ENTER, SDLK_UNKNOWN, "Enter"},
        {-1, "keypad minus", SDL_SCANCODE_KP_MINUS, SDLK_UNKNOWN, "-"},
        {-1, "keypad period", SDL_SCANCODE_KP_PERIOD, SDLK_UNKNOWN, "."},
        {-1, "keypad divide", SDL_SCANCODE_KP_DIVIDE, SDLK_UNKNOWN, "/"},
        {-1, "keypad plus", SDL_SCANCODE_KP_PLUS, SDLK_UNKNOWN, "="},
        {-1, "keypad asterisk", SDL_SCANCODE_KP_MULTIPLY, SDLK_UNKNOWN, nullptr},
        {-1, "F13", SDL_SCANCODE_F13, SDLK_UNKNOWN, nullptr},
        {-1, "the key at A on a French layout", SDL_SCANCODE_A, SDLK_q, "a"},
        {-1, "a UK layout's extra backslash", SDL_SCANCODE_NONUSBACKSLASH, SDLK_BACKSLASH, "\\"},
    };
    rows.insert(rows.end(), std::begin(others), std::end(others));
    return rows;
}

SDL_Event key_event(bool down, SDL_Scancode scancode, SDL_Keycode key) {
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.windowID = 1;
    event.key.keysym.scancode = scancode;
    event.key.keysym.sym = key;
    return event;
}

TEST(LiveKeys, EverySlotOfTheTableReachesTheHostAsItsWireNameThroughTheWindowsLoop) {
    std::vector<KeyRow> rows = key_rows();
    std::vector<int> slots;
    for (const KeyRow& row : rows) {
        if (row.slot >= 0) slots.push_back(row.slot);
    }
    ASSERT_EQ(slots.size(), 84u);
    for (int slot = 0; slot < 84; ++slot) EXPECT_EQ(slots[static_cast<std::size_t>(slot)], slot);

    LiveSession live;
    live.run([&](LiveDriver& d) {
        // The key codes the X server's layout gives the scancodes, as SDL's X11 driver reads them.
        ASSERT_TRUE(d.on_ui([&] {
            for (KeyRow& row : rows) {
                if (row.key == SDLK_UNKNOWN) row.key = SDL_GetKeyFromScancode(row.scancode);
            }
        }));
        Strings expected;
        for (const KeyRow& row : rows) {
            if (row.wire) tap(expected, row.wire);
        }
        // All of them at once in SDL's queue, as a burst of keys faster than any frame.
        const std::size_t from = live.mark();
        for (const KeyRow& row : rows) {
            SDL_Event down = key_event(true, row.scancode, row.key);
            SDL_Event up = key_event(false, row.scancode, row.key);
            SDL_PushEvent(&down);
            SDL_PushEvent(&up);
        }
        const Strings received = live.received_since(d, from, [] {});
        EXPECT_EQ(received, expected);
        // Row by row, for a readable failure.
        std::size_t at = 0;
        for (const KeyRow& row : rows) {
            if (!row.wire) continue;
            const std::string want = fmt::format("key {} down", row.wire);
            EXPECT_TRUE(at < received.size() && received[at] == want) << row.what << " (slot " << row.slot << ")";
            at += 2;
        }
    });
}

// ---- keys, clicks and the clipboard as a person gives them ----

// A key of the table as xdotool types it by its X key name: the wire name the host receives, and
// whether the X server's layout types it with Shift (which xdotool presses before the key and lets
// go of before the key, and the host receives so).
struct TypedKey {
    const char* keysym;
    const char* wire;  // null: nothing is sent
    bool shifted = false;
};

std::vector<TypedKey> typed_keys() {
    // No key, and not Shift, is let go of and pressed again next: at machine pace that comes within
    // 2 ms, which SDL on X11 takes for an auto-repeat of a key held down (the toolkit still sees a
    // press of its own, see gui::ToolkitInput, but the host's Shift comes up after the key).
    std::vector<TypedKey> keys = {
        {"Down", "Down"},           {"Left", "Left"},           {"Right", "Right"},         {"Up", "Up"},
        {"Escape", "Escape"},       {"Tab", "Tab"},             {"BackSpace", "Backspace"}, {"Return", "Enter"},
        {"space", "Space"},         {"Insert", nullptr},        {"Delete", "Delete"},       {"Home", "Home"},
        {"End", "End"},             {"Prior", "PageUp"},        {"Next", "PageDown"},       {"colon", ";", true},
        {"comma", ","},             {"bar", "\\", true},        {"period", "."},            {"backslash", "\\"},
        {"question", "/", true},    {"minus", "-"},             {"slash", "/"},             {"exclam", "1", true},
        {"bracketleft", "["},       {"braceright", "]", true},  {"grave", "`"},             {"bracketright", "]"},
        {"braceleft", "[", true},   {"apostrophe", "'"},        {"plus", "=", true},        {"semicolon", ";"},
        {"equal", "="},             {"KP_Multiply", nullptr},   {"KP_Add", "="},
    };
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    for (const char* digit : digits) keys.push_back({digit, digit});
    static const char* const letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                          "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
    for (const char* letter : letters) keys.push_back({letter, letter});
    static const char* const functions[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    for (const char* function : functions) keys.push_back({function, function});
    return keys;
}

TEST(LiveKeys, EveryKeyTypedWithXdotoolReachesTheHostAtEitherPace) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            Strings expected;
            std::vector<std::string> args = {"key", "--delay", std::to_string(pace.ms)};
            for (const TypedKey& key : typed_keys()) {
                args.push_back(key.keysym);
                if (!key.wire) continue;
                if (key.shifted) {
                    expected.insert(expected.end(), {"key Shift down", fmt::format("key {} down", key.wire),
                                                     "key Shift up", fmt::format("key {} up", key.wire)});
                } else {
                    tap(expected, key.wire);
                }
            }
            const std::size_t from = live.mark();
            d.x.xdotool(args);
            const Strings received = live.received_since(d, from);
            EXPECT_EQ(received, expected) << pace.name << ": " << parting(received, expected);
        }
    });
}

TEST(LiveKeys, CtrlCAndCtrlVReachTheHostWithControlAroundThem) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            const std::size_t from = live.mark();
            // Ctrl+C and Ctrl+V go as their taps (the host's copy and paste), Ctrl+A as its keys, which
            // xdotool lets go of Control first.
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "ctrl+c", "ctrl+v", "ctrl+a"});
            EXPECT_EQ(live.received_since(d, from),
                      (Strings{"key Control down", "key c down", "key c up", "key Control up", "key Control down",
                               "key v down", "key v up", "key Control up", "key Control down", "key a down",
                               "key Control up", "key a up"}))
                << pace.name;
        }
    });
}

TEST(LiveMenus, AClickOnAnEntryOverThePictureReachesTheHostAsTheEntrysMessagesAlone) {
    // The host doesn't answer the menus' requests: the tiles and their menus stay as they are.
    LiveSession live;
    live.run([&](LiveDriver& d) {
        struct Entry {
            const char* tile;
            const char* label;
            Strings sent;
        };
        const Entry windows[] = {
            {"Keys", "Task Manager  (Ctrl+Shift+Esc)",
             {"key Control down", "key Shift down", "key Escape down", "key Escape up", "key Shift up",
              "key Control up"}},
            {"Keys", "Windows key", {"key Meta down", "key Meta up"}},
            {"Keys", "Start menu  (Ctrl+Esc)", {"key Control down", "key Escape down", "key Escape up", "key Control up"}},
            {"Keys", "Switch window  (Alt+Tab)", {"key Alt down", "key Tab down", "key Tab up", "key Alt up"}},
            {"Keys", "Close window  (Alt+F4)", {"key Alt down", "key F4 down", "key F4 up", "key Alt up"}},
            {"Privacy", "Black out the remote screen", {"privacy true false"}},
        };
        const Entry mac[] = {
            {"Keys", "Force Quit  (⌘ Option Esc)",
             {"key Control down", "key Alt down", "key Escape down", "key Escape up", "key Alt up", "key Control up"}},
            {"Keys", "Spotlight  (⌘ Space)", {"key Control down", "key Space down", "key Space up", "key Control up"}},
            {"Keys", "Switch app  (⌘ Tab)", {"key Control down", "key Tab down", "key Tab up", "key Control up"}},
            {"Keys", "Close window  (⌘ W)", {"key Control down", "key w down", "key w up", "key Control up"}},
            {"Keys", "Quit app  (⌘ Q)", {"key Control down", "key q down", "key q up", "key Control up"}},
            {"Keys", "Lock screen  (Control ⌘ Q)",
             {"key Meta down", "key Control down", "key q down", "key q up", "key Control up", "key Meta up"}},
        };
        auto click_entries = [&](std::span<const Entry> entries, const Pace& pace) {
            for (const Entry& entry : entries) {
                const auto item = open_menu(d, entry.tile, entry.label, pace);
                ASSERT_TRUE(item) << entry.label << " never showed";
                const ImVec2 at = testing_support::centre(*item);
                EXPECT_TRUE(covers(LiveSession::current_picture(d), at)) << entry.label << " isn't over the picture";
                const std::size_t from = live.mark();
                // Counted before the click: its request may reach the host before xdotool is back.
                const std::size_t asked = live.host.record().count<Message::SetPrivacy>() + 1;
                click_at(d, at, pace);
                // The privacy menu stays open: Escape closes it, which the host doesn't see either.
                if (std::string_view(entry.tile) == "Privacy") {
                    ASSERT_TRUE(live.host.wait_until(
                        [&](const fake_host::Record& r) { return r.count<Message::SetPrivacy>() >= asked; }, 20s))
                        << pace.name;
                    d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "Escape"});
                }
                ASSERT_TRUE(d.until([&] { return !d.widget(entry.label); }, 20s)) << entry.label << ": the menu stayed open";
                EXPECT_EQ(live.received_since(d, from), entry.sent) << entry.label << " " << pace.name;
            }
        };
        for (const Pace& pace : paces) {
            click_entries(windows, pace);
            // The second monitor's row.
            const auto row = open_menu(d, "Monitor 1", "2 · 800×500", pace);
            ASSERT_TRUE(row) << "no monitor menu";
            EXPECT_TRUE(covers(LiveSession::current_picture(d), testing_support::centre(*row)));
            const std::size_t from = live.mark();
            click_at(d, testing_support::centre(*row), pace);
            ASSERT_TRUE(d.until([&] { return !d.widget("2 · 800×500"); }, 20s));
            EXPECT_EQ(live.received_since(d, from), Strings{"monitor 1"}) << pace.name;
        }
        // A Mac on the other side: its own list (the menu shows it once the host's word is in).
        live.host.send(Message::HostInfo{false, "macos"});
        for (const Pace& pace : paces) click_entries(mac, pace);
    });
}

TEST(LiveDrags, TheChatPanelsEdgeResizesItByTheDrag) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        const auto chat_tile = d.until_widget("Chat");
        ASSERT_TRUE(chat_tile);
        click_at(d, testing_support::centre(*chat_tile), paces[0]);
        ASSERT_TRUE(d.until_widget("chat-input")) << "no chat panel";
        for (const Pace& pace : paces) {
            // The panel's left edge, and the same edge once dragged 100 points to the left.
            ImVec2 edge(0, 0);
            ASSERT_TRUE(d.on_ui([&] {
                const ImGuiWindow* panel = ImGui::FindWindowByName("chat");
                edge = ImVec2(panel->Pos.x + 3, panel->Pos.y + panel->Size.y * 0.5f);
            }));
            const auto args = testing_support::drag(d.x, edge, ImVec2(edge.x - 100, edge.y), 4, pace);
            d.x.xdotool(args);
            float left = 0;
            d.until(
                [&] {
                    left = ImGui::FindWindowByName("chat")->Pos.x + 3;
                    return left == edge.x - 100;
                },
                20s);
            EXPECT_EQ(left, edge.x - 100) << pace.name;
        }
    });
}

// The chat panel's list of lines, once it scrolls.
ImGuiWindow* chat_lines() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(window->Name).starts_with("chat/chat-lines") && window->ScrollMax.y > 0) return window;
    }
    return nullptr;
}

TEST(LiveDrags, TheChatsScrollBarScrollsByItsThumb) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        // Lines enough to scroll; the chat opens with them, kept at the bottom.
        for (int i = 0; i < 40; ++i) live.host.send(Message::Chat{"Remote user", fmt::format("line {} of the chat", i)});
        ASSERT_TRUE(d.until([] {
            const ImGuiWindow* lines = chat_lines();
            return lines && lines->Scroll.y == lines->ScrollMax.y;
        })) << "the chat never filled up";
        for (const Pace& pace : paces) {
            // The thumb, dragged to the other end of its bar.
            ImVec2 thumb(0, 0);
            float top = 0, bottom = 0;
            ASSERT_TRUE(d.on_ui([&] {
                ImGuiWindow* lines = chat_lines();
                const ImRect bar = ImGui::GetWindowScrollbarRect(lines, ImGuiAxis_Y);
                const float visible = lines->InnerRect.GetHeight() / (lines->InnerRect.GetHeight() + lines->ScrollMax.y);
                const float length = bar.GetHeight() * visible;
                const float at = lines->Scroll.y / lines->ScrollMax.y;
                thumb = ImVec2(std::floor(bar.GetCenter().x), std::floor(bar.Min.y + (bar.GetHeight() - length) * at + length * 0.5f));
                top = bar.Min.y;
                bottom = bar.Max.y;
            }));
            const bool up = pace.ms != 1;  // a person's drag goes up, the machine's back down
            const ImVec2 to(thumb.x, up ? top - 20 : bottom + 20);
            d.x.xdotool(testing_support::drag(d.x, thumb, to, 6, pace));
            float scroll = -1, end = 0;
            d.until(
                [&] {
                    const ImGuiWindow* lines = chat_lines();
                    scroll = lines->Scroll.y;
                    end = up ? 0 : lines->ScrollMax.y;
                    return scroll == end;
                },
                20s);
            EXPECT_EQ(scroll, end) << pace.name;
        }
    });
}

TEST(LiveMenus, EscapeWithAMenuOpenOnlyClosesIt) {
    LiveSession live;
    live.run([&](LiveDriver& d) {
        for (const Pace& pace : paces) {
            ASSERT_TRUE(open_menu(d, "Keys", "Windows key", pace)) << "the menu never opened";
            const std::size_t from = live.mark();
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "Escape"});
            ASSERT_TRUE(d.until([&] { return !d.widget("Windows key"); }, 20s)) << "the menu stayed open";
            EXPECT_EQ(live.received_since(d, from), Strings{}) << pace.name;
            // With no menu open, Escape is the remote computer's again.
            const std::size_t next = live.mark();
            d.x.xdotool({"key", "--delay", std::to_string(pace.ms), "Escape"});
            EXPECT_EQ(live.received_since(d, next), (Strings{"key Escape down", "key Escape up"})) << pace.name;
        }
    });
}

TEST(LiveClipboard, ALargeTextOfferedInPiecesReachesTheHostAndIsPastedIntoTheChat) {
    const std::string text = testing_support::varied_text(100'000);
    LiveSession live;
    live.run([&](LiveDriver& d) {
        testing_support::TempFolder scratch;
        auto xclip = testing_support::offer_clipboard_text(d.x.display, text, scratch.path());
        if (!xclip) GTEST_SKIP() << "xclip is not available";
        // The clipboard exchange: the viewer in control sends the local text as it changes.
        EXPECT_TRUE(live.host.wait_until(
            [&](const fake_host::Record& r) {
                for (const auto& clip : r.all<Message::Clipboard>()) {
                    if (clip.text == text) return true;
                }
                return false;
            },
            60s))
            << "the host never received the whole text";

        // Pasted into the chat box and sent: the chat's own limit keeps its first 2,000 characters.
        const auto chat_tile = d.until_widget("Chat");
        ASSERT_TRUE(chat_tile);
        click_at(d, testing_support::centre(*chat_tile), paces[0]);
        const auto box = d.until_widget("chat-input");
        ASSERT_TRUE(box) << "no chat box";
        click_at(d, testing_support::centre(*box), paces[0]);
        d.x.xdotool({"key", "--delay", "50", "ctrl+v", "Return"});
        EXPECT_TRUE(live.host.wait_until(
            [&](const fake_host::Record& r) {
                const auto lines = r.all<Message::Chat>();
                return !lines.empty() && lines.back().text == text.substr(0, 2000);
            },
            30s))
            << "the pasted text wasn't sent as the chat line; chat lines sent: " << [&] {
                   std::string sizes;
                   for (const auto& line : live.host.record().all<Message::Chat>()) sizes += fmt::format("{} ", line.text.size());
                   return sizes;
               }();
        // It was offered in pieces: SDL's own reading gets nothing of it (and leaves the transfer
        // it began unfinished, which holds xclip up: so it comes last).
        EXPECT_EQ(testing_support::sdl_clipboard_length(d), 0u) << "the text wasn't offered in pieces";
        xclip->stop(5s);
    });
}

}  // namespace
