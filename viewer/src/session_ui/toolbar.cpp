/*
 * Builds the session toolbar as two lists of row items and lets gui::row lay them out and draw
 * them. For each drawing, toolbar_row fills the left list with the name block and the control
 * badge, while toolbar_tiles turns window and session state into plain records that
 * toolbar_buttons wraps as the right list. The items carry closures that draw and react to clicks
 * only when the row runs them, so whatever they refer to has to live until then. Clicks change the
 * window, send through the session's outbox or set the disconnect flag.
 */
#include "session_ui/toolbar.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "applog.h"
#include "gui/look.h"
#include "messages/log.h"
#include "net.h"
#include "recording/recorder.h"
#include "session_ui/look.h"
#include "session_ui/menus.h"

namespace session_ui {

namespace {

using protocol::Message;

// Shared by tile_size, tile_item and toolbar_tile, so that the height the row reserves and the
// height drawn agree. The icon and label offsets in toolbar_tile are fixed numbers and need
// checking when this changes.
constexpr float tile_height = 46;
// A tile without its label: the icon and a margin.
constexpr float compact_tile_width = 36;
// The least width of the control badge, its text cut with "…".
constexpr float least_pill_width = 110;
// The least width of the status block (the name and the grey line, each cut with "…").
constexpr float least_status_width = 90;

constexpr std::string_view in_control_text_label = "✔ You have control";

// Used both to measure and to draw a button, so the size given to the row matches what the item's
// closure draws.
gui::ButtonLook small_button() {
    gui::ButtonLook look;
    look.size = 12;
    return look;
}

// The least size here also reaches gui::button_size in toolbar_buttons, so the row reserves the
// same space the button takes.
gui::ButtonLook danger_look() {
    gui::ButtonLook look;
    look.fill = gui::colour::danger;
    look.text = gui::colour::white;
    look.font = gui::FontStyle::Strong;
    look.min_size = ImVec2(104, 38);
    return look;
}

// Centres `text` on `centre`; gives the rectangle it takes.
gui::Rect centred_text(ImDrawList* list, std::string_view text, float size, ImVec2 centre, ImU32 colour) {
    // Font choice, measuring and drawing all use the converted string; measuring the raw `text`
    // would put it off centre wherever the two differ.
    const std::string shown = gui::display_text(text);
    ImFont* font = gui::font_for(gui::FontStyle::Regular, size, shown);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, shown.data(), shown.data() + shown.size());
    // Half the extent is taken off each way: a text of 40 × 12 centred on (100, 50) starts at (80,
    // 44).
    const ImVec2 at(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f);
    gui::add_text(*list, font, size, at, colour, shown);
    return gui::Rect{at, ImVec2(at.x + extent.x, at.y + extent.y)};
}

// A tile that opens a pop-up menu below itself.
void menu_tile(std::string_view id, const TileResponse& tile, float min_width, const std::function<void()>& contents) {
    // Named after the tile's id, not its label, so an open menu survives a label change: the
    // monitor tile gives "monitor-menu" whether it reads "Monitor 1" or "Monitor 2".
    const std::string popup = fmt::format("{}-menu", id);
    // OpenPopup and BeginPopup must run at the same level of ImGui's ID stack, or the same name
    // gives two different ids and the menu doesn't open.
    if (tile.clicked) ImGui::OpenPopup(popup.c_str());
    // Position and size limits apply to the next window begun, so they come directly before
    // BeginPopup. The position is set only as the menu appears, 4 below the tile's lower left
    // corner.
    ImGui::SetNextWindowPos(ImVec2(tile.min.x, tile.max.y + 4), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopup(popup.c_str())) {
        contents();
        ImGui::EndPopup();
    }
}

// The control badge: its text ends in "…" where the row is short of room.
gui::RowItem pill_item(std::string label, gui::Rgb fill, gui::Rgb text) {
    const ImVec2 size = pill_size(label);
    // The closure keeps its own copy of the label, since it runs after this function has returned.
    // The least width never exceeds the badge's full width: a badge 80 wide stays at 80, one 240
    // wide may shrink to 110.
    gui::RowItem item{size, [label, fill, text] { pill(label, fill, text); }, 0, std::min(size.x, least_pill_width)};
    // Who has control is live state: the row gives up the name and the plain labels first.
    item.keep = gui::Keep::Live;
    return item;
}

// Adds the badge and at most one button after it. The closures hold a reference to the session but
// nothing of `inputs`, so only the session has to outlive the items.
void control_block_items(SessionWindow& window, const ToolbarInputs& inputs, std::vector<gui::RowItem>& items) {
    session::Session& session = *window.session;
    if (inputs.you_control) {
        items.push_back(
            pill_item(std::string(in_control_text_label), gui::colour::success_fill, gui::colour::success_text));
        // With a single viewer there is nobody to hand control to, so the badge stands alone.
        if (inputs.viewers > 1) {
            items.push_back({gui::button_size("Give up control", small_button()), [&session] {
                                 if (gui::button("Give up control", small_button())) {
                                     applog::log_info("giving up control");
                                     session.outbox.send(Message::ReleaseControl{});
                                 }
                                 if (ImGui::IsItemHovered()) gui::tooltip("Let another viewer take over");
                             }});
        }
        return;
    }
    items.push_back(pill_item(view_only_text(inputs.controller), gui::colour::warning_fill, gui::colour::warning_text));
    // While a request is pending, the button's result is dropped, so clicking it can't send a
    // second request.
    if (inputs.control_requested) {
        items.push_back({gui::button_size("Request sent…", small_button()),
                         [] { gui::button("Request sent…", small_button(), false); }});
    } else {
        items.push_back({gui::button_size("Request control", gui::primary_look()), [&session] {
                             if (gui::primary_button("Request control")) session.request_control();
                         }});
    }
}

// "{word} ({n})" while n counts, else the word; the tile keeps room for two digits at least.
std::string counted(std::string_view word, std::uint64_t n, bool shown) {
    // With 3 unread and `shown` true, "Chat" becomes "Chat (3)"; with `shown` false it stays
    // "Chat", whatever the number.
    return shown ? fmt::format("{} ({})", word, n) : std::string(word);
}
std::string count_room(std::string_view word, std::uint64_t n) {
    // Gives a label for measuring, with zeros in place of the digits: 7 gives "Chat (00)" and 123
    // gives "Chat (000)". Going from 9 to 10 therefore needs no more room, while going from 99 to
    // 100 does.
    return fmt::format("{} ({})", word, std::string(std::max<std::size_t>(2, fmt::formatted_size("{}", n)), '0'));
}

// The texts of an audio tile: its icon and label while on and off, its label without a device.
struct AudioTexts {
    // These are views; audio_tile copies them into the tile's own strings, so the texts need to
    // last only for that call.
    std::string_view id, icon_on, icon_off, on, off, none, tooltip;
};

// An audio tile: switches `on`, disabled without a device.
ToolbarTile audio_tile(const AudioTexts& texts, bool no_device, bool& on) {
    // Without a device the tile is unselected, disabled and shows the off icon, even if `on` is
    // true; `on` itself isn't changed. The forms are empty then, as the label has just one text.
    // The action keeps a reference to `on`, so that flag must outlive the tile.
    return {
        .id = std::string(texts.id),
        .icon = std::string(!no_device && on ? texts.icon_on : texts.icon_off),
        .label = std::string(no_device ? texts.none : on ? texts.on : texts.off),
        .forms = no_device ? std::vector<std::string>{} : std::vector<std::string>{std::string(texts.on), std::string(texts.off)},
        .tooltip = std::string(texts.tooltip),
        .selected = !no_device && on,
        .enabled = !no_device,
        .action = [&on] { on = !on; },
    };
}

// A tile of the table as an item of the row: as wide as the widest form of its label, or compact
// where the row is short of room (a live label last).
gui::RowItem tile_item(const ToolbarTile& tile) {
    // Starting from the current label covers tiles without forms, and a label that has outgrown
    // its forms.
    float width = tile_size(tile.label).x;
    for (const std::string& form : tile.forms) width = std::max(width, tile_size(form).x);
    const gui::Keep keep = tile.live ? gui::Keep::Live : gui::Keep::Plain;
    // The closure refers to the tile inside its vector, so the vector mustn't grow between
    // building the items and drawing them.
    gui::RowItem item{ImVec2(width, tile_height), [&tile] {
                     // Asked for while drawing, because the row can settle widths and compactness
                     // only once it has all the items.
                     const gui::RowSlot slot = gui::row_slot();
                     const TileResponse response =
                         toolbar_tile(tile.id, tile.icon, tile.label, tile.selected, tile.enabled, slot.width, slot.compact);
                     // The tile's own tooltip wins over the label. Files has an empty tooltip
                     // while this viewer has control, so hovering it says "Files" only when the
                     // label is hidden.
                     if (response.hovered && !tile.tooltip.empty()) gui::tooltip(tile.tooltip);
                     else if (response.hovered && response.compact) gui::tooltip(tile.label);
                     // This runs on every drawing, not only on a click, because an open menu has
                     // to be drawn again each frame. A tile with a menu never runs its `action`.
                     if (tile.menu) menu_tile(tile.id, response, tile.menu_width, tile.menu);
                     else if (response.clicked && tile.action) tile.action();
                 },
                 compact_tile_width};
    item.keep = keep;
    return item;
}

}  // namespace

std::string status_line(std::string_view host_id, std::string_view name, std::uint32_t viewers) {
    const std::string id = protocol::collapse_whitespace(host_id);
    // The ID shows only beside a saved name: the App names an unsaved computer by its grouped ID.
    const bool named_by_id = name == id || name == protocol::group_in_threes(id);
    // With ID 123456789, name "Office PC" and 3 viewers the line reads "123456789 · 🔒 encrypted ·
    // 3 viewers"; with the ID as the name and 1 viewer it is just "🔒 encrypted".
    std::string before = !named_by_id ? fmt::format("{} · ", id) : std::string();
    std::string after = viewers >= 2 ? fmt::format(" · {} viewers", viewers) : std::string();
    return fmt::format("{}🔒 encrypted{}", before, after);
}

std::string record_label(std::uint64_t elapsed_secs) {
    // Minutes don't roll over into hours: 75 seconds give "REC 01:15" and 3725 give "REC 62:05".
    // From 6000 seconds the minutes take three digits and the label grows.
    return fmt::format("REC {:02}:{:02}", elapsed_secs / 60, elapsed_secs % 60);
}

std::string view_only_text(const std::optional<std::string>& controller) {
    // The cast gives both branches one type without copying the name. An absent controller reads
    // "nobody has control".
    return fmt::format("👁 View only — {} has control", controller ? std::string_view(*controller) : "nobody");
}

ImVec2 tile_size(std::string_view label) {
    // The 18 leaves 9 on each side of the centred label, and 62 is the floor: a text 40 wide gives
    // 58 and so 62, one 60 wide gives 78. The font size must stay equal to the one toolbar_tile
    // draws the label with.
    const float width = gui::text_size(label, gui::FontStyle::Regular, 11.5f).x + 18;
    return ImVec2(std::max(width, 62.0f), tile_height);
}

TileResponse toolbar_tile(std::string_view id, std::string_view icon, std::string_view label, bool selected,
                          bool enabled, float width, bool compact) {
    TileResponse response;
    response.compact = compact;
    const ImVec2 size(width > 0 ? width : tile_size(label).x, tile_height);
    const gui::Tile tile = gui::tile(id, size, selected, enabled);
    // The corners are filled in before the early return below, because menu_tile places its pop-up
    // by them even when the tile itself isn't shown.
    response.min = tile.min;
    response.max = tile.max;
    // A tile that isn't shown reports neither click nor hover, and nothing is drawn or recorded
    // for it.
    if (!tile.shown) return response;
    response.clicked = tile.clicked;
    response.hovered = tile.hovered;

    ImDrawList* list = tile.list;
    const ImU32 text = gui::to_u32(tile.text);
    const ImVec2 centre((tile.min.x + tile.max.x) * 0.5f, (tile.min.y + tile.max.y) * 0.5f);
    if (compact) {
        // Without its label the icon sits in the middle.
        centred_text(list, icon, 17, centre, text);
    } else {
        // In a tile 46 high the centre is at 23, so the icon is centred at 15 and the label at 35.
        centred_text(list, icon, 17, ImVec2(centre.x, centre.y - 8), text);
        const gui::Rect drawn = centred_text(list, label, 11.5f, ImVec2(centre.x, centre.y + 12), text);
        gui::record_text(label, drawn.min, drawn.max, text);
    }
    // The widget is recorded under its label even when compact, whereas the text above is recorded
    // only where it was really drawn.
    gui::record_widget(label, tile.min, tile.max, enabled, selected);
    return response;
}

bool danger_button(std::string_view label) { return gui::button(label, danger_look()); }

void toolbar_status(std::string_view host_id, std::string_view name, std::uint32_t viewers) {
    // No vertical gap between the two lines: toolbar_row reserves exactly the sum of their
    // heights, and the usual spacing would make the block taller than its place. The horizontal
    // spacing is kept.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    // The group makes the two lines count as one item, so what follows in the row stands beside
    // both.
    ImGui::BeginGroup();
    gui::text_cut(name, gui::FontStyle::Strong, 14);
    gui::text_cut(status_line(host_id, name, viewers), gui::FontStyle::Regular, 12, gui::colour::secondary_text);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

void toolbar_panel(SessionWindow& window, const ToolbarInputs& inputs, gui::Frame& frame, bool& disconnect) {
    toolbar_row(window, inputs, frame, disconnect);
}

void toolbar_row(SessionWindow& window, const ToolbarInputs& inputs, gui::Frame& frame, bool& disconnect) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const std::string& host_id = window.session->host_id;
    const std::string status = status_line(host_id, window.name, inputs.viewers);
    const ImVec2 name_size = gui::text_size(window.name, gui::FontStyle::Strong, 14);
    const ImVec2 status_size = gui::text_size(status, gui::FontStyle::Regular, 12);
    // The lines are stacked, so the block is as wide as the wider one and as high as both
    // together.
    const float status_width = std::max(name_size.x, status_size.x);
    std::vector<gui::RowItem> left;
    left.push_back({ImVec2(status_width, name_size.y + status_size.y),
                    [&] { toolbar_status(host_id, window.name, inputs.viewers); }, 0,
                    std::min(status_width, least_status_width)});
    left.push_back(gui::space(6));
    control_block_items(window, inputs, left);
    std::vector<gui::RowItem> right;
    // Kept in a local until gui::row is done, because the items refer to these tiles. Passing the
    // result straight into toolbar_buttons would leave the closures with dangling references.
    const ToolbarTiles tiles = toolbar_tiles(window, frame, inputs.you_control, inputs.unread_chat);
    toolbar_buttons(window, frame, tiles, disconnect, right);
    gui::row(left, right, spacing);
}

// Draws nothing: it decides labels, selection and enabling from the state as it is now. The
// closures hold references to the window, the session and the frame, so the tiles are good for
// this frame only; flags copied into them make a click act on the state the tile showed.
ToolbarTiles toolbar_tiles(SessionWindow& window, gui::Frame& frame, bool you_control, std::uint64_t unread_chat) {
    session::Session& session = *window.session;
    ToolbarTiles tiles;

    tiles.audio.push_back(audio_tile({"speaker", "🔊", "🔇", "Speaker", "Speaker off", "No speaker",
                                      "Hear the remote computer and other viewers"},
                                     window.speaker_devices.empty(), window.speaker_on));
    // Both icons are the same, so on and off differ only in the label and the selection.
    tiles.audio.push_back(audio_tile({"mic", "🎤", "🎤", "Mic on", "Mic off", "No mic",
                                      "Let the remote computer and other viewers hear you"},
                                     window.mic_devices.empty(), window.mic_on));

    tiles.session.push_back({
        .id = "fullscreen",
        .icon = "⛶",
        .label = window.fullscreen ? "Exit full" : "Full screen",
        .forms = {"Full screen", "Exit full"},
        .selected = window.fullscreen,
        .action =
            [&window, &frame] {
                // The flag is flipped first and then passed on, so the tile and the real window
                // follow one value.
                window.fullscreen = !window.fullscreen;
                frame.window.set_fullscreen(window.fullscreen);
            },
    });
    // Monitor, when the remote computer has more than one.
    auto [monitors, current] = session.state->with([](const session::SessionState& s) {
        // Copies the list and the choice together, so they belong to the same moment and the menu
        // can use them after `with` has returned.
        return std::pair{s.monitors, s.current_monitor};
    });
    if (monitors.size() > 1) {
        // `current` counts from 0 and the label from 1, so 0 reads "Monitor 1". Unlike Privacy,
        // Keys and Files, this tile stays enabled without control, and the menu is told through
        // `you_control`.
        tiles.session.push_back({
            .id = "monitor",
            .icon = "🖥",
            .label = fmt::format("Monitor {}", static_cast<unsigned>(current) + 1),
            .tooltip = you_control ? "Choose which monitor to see" : "The viewer in control chooses the monitor",
            .live = true,
            .menu = [&session, you_control, monitors, current] { monitor_menu(monitors, you_control, current, session); },
            .menu_width = 220,
        });
    }
    // Read once, so that icon, label, tooltip and action agree with each other even if the flag
    // changes meanwhile.
    const bool recording = session.recorder->active.load();
    // The form "REC 00:00" reserves the timer's room beforehand, so starting a recording doesn't
    // widen the tile.
    tiles.session.push_back({
        .id = "record",
        .icon = recording ? "⏹" : "⏺",
        .label = recording ? record_label(session.recorder->elapsed_secs()) : std::string("Record"),
        .forms = {"Record", record_label(0)},
        .tooltip = recording ? "Stop recording" : "Record this session (the remote computer shows it)",
        .selected = recording,
        .live = recording,
        .action =
            [&window, recording] {
                if (recording) window.stop_recording();
                else window.start_recording();
            },
    });
    // Either setting alone turns the tile to "Privacy on"; the menu gets both, to show them
    // separately.
    auto [black, block_input] = session.state->with([](const session::SessionState& s) {
        return std::pair{s.black, s.block_input};
    });
    tiles.session.push_back({
        .id = "privacy",
        .icon = "🔒",
        .label = black || block_input ? "Privacy on" : "Privacy",
        .forms = {"Privacy", "Privacy on"},
        .tooltip = you_control ? "Black out the remote screen, block its mouse and keyboard"
                               : "Only the viewer in control can use privacy mode",
        .selected = black || block_input,
        .enabled = you_control,
        .menu = [&session, black, block_input] { privacy_menu(black, block_input, session); },
        .menu_width = 260,
    });
    tiles.session.push_back({
        .id = "keys",
        .icon = "⌨",
        .label = "Keys",
        .tooltip = you_control ? "Send special keys" : "Only the viewer in control can send keys",
        .enabled = you_control,
        .menu = [&window] { special_keys_menu(window); },
        .menu_width = 240,
    });
    const std::uint64_t unseen = messages::unseen_count();
    // The count is hidden while the panel is open, even if some messages are still unseen. The
    // same flag drives `live`, so the label is kept longest only while it carries a number.
    const bool unseen_shown = unseen > 0 && !window.messages_open;
    tiles.session.push_back({
        .id = "messages",
        .icon = "📃",
        .label = counted("Messages", unseen, unseen_shown),
        .forms = {"Messages", count_room("Messages", unseen)},
        .selected = window.messages_open,
        .live = unseen_shown,
        .action = [&window] { window.messages_open = !window.messages_open; },
    });
    // The window holds a single `side_panel` value, so opening the chat replaces the assistant or
    // files panel, and a second click closes it.
    const bool chat_shown = window.side_panel == SidePanel::Chat;
    const bool unread_shown = unread_chat > 0 && !chat_shown;
    tiles.session.push_back({
        .id = "chat",
        .icon = "💬",
        .label = counted("Chat", unread_chat, unread_shown),
        .forms = {"Chat", count_room("Chat", unread_chat)},
        .selected = chat_shown,
        .live = unread_shown,
        .action = [&window, chat_shown] { window.side_panel = chat_shown ? SidePanel::None : SidePanel::Chat; },
    });
    // The assistant, when it was ready as the window opened.
    if (window.ai) {
        const bool shown = window.side_panel == SidePanel::Ai;
        // Only a refusal (0) changes the tooltip; an unanswered question (2) reads like a yes. The
        // tile can be clicked in each case.
        tiles.session.push_back({
            .id = "ai",
            .icon = "✨",
            .label = "AI Assistant",
            .tooltip = window.ai_status() == 0 ? "The customer doesn't allow AI on their computer"
                                               : "Suggestions from your AI assistant",
            .selected = shown,
            .action = [&window, shown] { window.side_panel = shown ? SidePanel::None : SidePanel::Ai; },
        });
    }
    const bool files_shown = window.side_panel == SidePanel::Files;
    tiles.session.push_back({
        .id = "files",
        .icon = "📂",
        .label = "Files",
        .tooltip = you_control ? "" : "Only the viewer in control can transfer files",
        .selected = files_shown,
        .enabled = you_control,
        .action =
            [&window, &session, files_shown] {
                window.side_panel = files_shown ? SidePanel::None : SidePanel::Files;
                // Opening the panel asks for the remote computer's default folder until a listing
                // is held.
                if (files_shown) return;
                // Looked up at the click, not when the tile was built, so a listing that has
                // arrived since isn't asked for again.
                const bool listed =
                    session.state->with([](const session::SessionState& s) { return s.listing.has_value(); });
                if (!listed) session.outbox.send(Message::ListDir{""});
            },
    });
    return tiles;
}

void toolbar_buttons(SessionWindow& window, gui::Frame& frame, const ToolbarTiles& tiles, bool& disconnect,
                     std::vector<gui::RowItem>& items) {
    session::Session& session = *window.session;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;

    // Disconnect, then a gap of 8.
    items.push_back({gui::button_size("Disconnect", danger_look()), [&disconnect] {
                         // Only ever set to true here, so the caller has to start with false.
                         if (danger_button("Disconnect")) disconnect = true;
                     }});
    // Tops up the row's own spacing: a spacing of 6 adds 2, and one of 10 adds 0 instead of a
    // negative width.
    items.push_back(gui::space(std::max(0.0f, 8 - spacing)));
    for (const ToolbarTile& tile : tiles.audio) items.push_back(tile_item(tile));
    // The voice problem, read under the audio engine's lock.
    if (std::optional<std::string> problem =
            session.audio->with([](audio::AudioEngine& engine) { return engine.problem; })) {
        // The closure takes its own copy of the text, as the `problem` of this `if` is gone by the
        // time the row draws.
        items.push_back({gui::text_size("⚠", gui::FontStyle::Regular, gui::body_size), [problem = *problem] {
                             gui::text("⚠", gui::FontStyle::Regular, gui::body_size, gui::colour::danger);
                             if (ImGui::IsItemHovered()) gui::tooltip(fmt::format("Voice problem: {}", problem));
                         }});
    }
    // The separator.
    items.push_back({ImVec2(9, 32), [] {
                         // The position is read before Dummy moves the cursor on. Dummy takes the
                         // same 9 × 32 as the item declares, and the line runs down its middle at
                         // 4.5.
                         const ImVec2 top = ImGui::GetCursorScreenPos();
                         ImGui::Dummy(ImVec2(9, 32));
                         ImGui::GetWindowDrawList()->AddLine(ImVec2(top.x + 4.5f, top.y), ImVec2(top.x + 4.5f, top.y + 32),
                                                             gui::to_u32(gui::colour::card_border));
                     }});
    for (const ToolbarTile& tile : tiles.session) items.push_back(tile_item(tile));
    // The recording's timer moves on without input.
    if (session.recorder->active.load() && frame.context) frame.context->request_repaint_after(std::chrono::milliseconds(500));
}

}  // namespace session_ui
