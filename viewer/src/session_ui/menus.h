// The pop-up menus of the toolbar's Keys, Monitor and Privacy tiles.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "session/session.h"
#include "session_ui/window.h"

namespace session_ui {

// A key combination the supporter's own keyboard can't send: its label and the wire key names in
// press order.
struct SpecialKey {
    std::string_view label;
    std::vector<std::string> keys;
};

// The lists for a Windows computer and for a Mac (where Ctrl stands for ⌘ Command).
std::span<const SpecialKey> windows_special_keys();
std::span<const SpecialKey> mac_special_keys();
// Whether the remote system reads "macos": a Mac, whose list the Keys menu shows.
bool remote_is_mac(std::string_view remote_description);
// The Mac list exactly when the remote system is a Mac.
std::span<const SpecialKey> special_keys_for(std::string_view remote_description);

// The Keys menu: the combinations of the remote system's list, then Ctrl+Alt+Del (Windows only).
void special_keys_menu(SessionWindow& window);
// The Monitor menu: one row per monitor, the current one selected; only the viewer in control
// can choose.
void monitor_menu(const std::vector<protocol::MonitorInfo>& monitors, bool you_control, std::uint8_t current,
                  session::Session& session);
// The Privacy menu: the black screen and the blocked input, as the host last reported them.
void privacy_menu(bool black, bool block_input, session::Session& session);

// "{number} · {width}×{height}" and " (main)" for the primary monitor.
std::string monitor_row_text(const protocol::MonitorInfo& monitor);

}  // namespace session_ui
