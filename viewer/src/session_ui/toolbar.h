// The toolbar: which computer this is and who has control on the left, every session-wide action
// on the right (Disconnect, audio, full screen, monitor, recording, privacy, special keys and the
// switches of the side and bottom panels).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window.h"
#include "session_ui/look.h"
#include "session_ui/window.h"

namespace session_ui {

// What the toolbar shows of the session, copied at the start of the frame.
struct ToolbarInputs {
    bool you_control = false;
    std::optional<std::string> controller;
    std::uint32_t viewers = 1;
    bool control_requested = false;
    std::uint64_t unread_chat = 0;
};

// The body of the "toolbar" panel; `disconnect` becomes true when Disconnect is clicked.
void toolbar_panel(SessionWindow& window, const ToolbarInputs& inputs, gui::Frame& frame, bool& disconnect);
void toolbar_row(SessionWindow& window, const ToolbarInputs& inputs, gui::Frame& frame, bool& disconnect);
// The computer's name over the grey line of ID, encryption and viewers.
void toolbar_status(std::string_view host_id, std::string_view name, std::uint32_t viewers);
// One tile of the right-hand group, as its row and its menus draw it.
struct ToolbarTile {
    std::string id{};  // the toolkit's id of the tile (and of its menu)
    std::string icon{};
    std::string label{};               // the label it shows now
    std::vector<std::string> forms{};  // every label it takes: it is as wide as the widest
    // Shown while the tile is hovered (disabled too); empty: its label, while the label is hidden.
    std::string tooltip{};
    bool selected = false;
    bool enabled = true;
    // The label shows live state (the recording's timer, a count, the monitor's number): it is
    // the last the row takes away.
    bool live = false;
    std::function<void()> action{};  // a click
    // The pop-up menu a click opens below the tile, at least `menu_width` wide; none: no menu.
    std::function<void()> menu{};
    float menu_width = 0;
};

// The tiles of the right-hand group in drawing order, from the far right: the audio tiles (Speaker,
// Mic), then, after the voice-problem sign and the separator, Full screen, Monitor, Record,
// Privacy, Keys, Messages, Chat, AI Assistant and Files.
struct ToolbarTiles {
    std::vector<ToolbarTile> audio;
    std::vector<ToolbarTile> session;
};
ToolbarTiles toolbar_tiles(SessionWindow& window, gui::Frame& frame, bool you_control, std::uint64_t unread_chat);

// The right-hand group as items of the toolbar's row, from the far right: Disconnect, the audio
// tiles, the voice-problem sign, the separator and the session's tiles. Each tile is as wide as
// the widest form of its label, so that a count or the timer changing doesn't move the others,
// and gives up its label where the row is short (those showing live state last). The items draw
// `tiles`, which must outlive them.
void toolbar_buttons(SessionWindow& window, gui::Frame& frame, const ToolbarTiles& tiles, bool& disconnect,
                     std::vector<gui::RowItem>& items);

struct TileResponse {
    bool clicked = false;
    bool hovered = false;
    bool compact = false;  // drawn without its label
    ImVec2 min, max;
};
// One tile: the icon above a short label, `width` wide (0: as its label makes it); a compact tile
// shows its icon alone. A disabled tile only reports hovering.
TileResponse toolbar_tile(std::string_view id, std::string_view icon, std::string_view label, bool selected,
                          bool enabled, float width = 0, bool compact = false);
ImVec2 tile_size(std::string_view label);

// The Disconnect button: white strong text on red, at least 104 × 38.
bool danger_button(std::string_view label);

// The grey status line: "{}🔒 encrypted{}" with the collapsed ID when the name is not the ID (as it
// is or in groups of three), and the viewers when there are two or more.
std::string status_line(std::string_view host_id, std::string_view name, std::uint32_t viewers);
// The Record tile's label while recording: "REC {:02}:{:02}" in whole minutes and seconds.
std::string record_label(std::uint64_t elapsed_secs);
// The control badge while this viewer has no control.
std::string view_only_text(const std::optional<std::string>& controller);

}  // namespace session_ui
