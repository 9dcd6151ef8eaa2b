/*
 * Fills the pop-up menus and turns a choice into something for the host: listed key combinations
 * go through the session's `press_keys`, the other choices into its outbox as messages. What a
 * menu needs of the session state is either copied out first or passed in by the caller, so the
 * drawing runs outside the state's `with`. The functions belong inside an open pop-up, since
 * choosing a key combination or a monitor closes the current one; the privacy boxes don't close it
 * themselves.
 */
#include "session_ui/menus.h"

#include <fmt/format.h>
#include <imgui.h>

#include "applog.h"
#include "gui/widgets.h"
#include "session_ui/look.h"

namespace session_ui {

namespace {

using protocol::Message;

const std::vector<SpecialKey> windows_keys = {
    {"Task Manager  (Ctrl+Shift+Esc)", {"Control", "Shift", "Escape"}},
    {"Windows key", {"Meta"}},
    {"Start menu  (Ctrl+Esc)", {"Control", "Escape"}},
    {"Switch window  (Alt+Tab)", {"Alt", "Tab"}},
    {"Close window  (Alt+F4)", {"Alt", "F4"}},
};

// Control stands for ⌘ here and Meta for the Mac's own Control key, so Lock screen (Control ⌘ Q)
// is sent as Meta, Control, q. Option goes as Alt.
const std::vector<SpecialKey> mac_keys = {
    {"Force Quit  (⌘ Option Esc)", {"Control", "Alt", "Escape"}},
    {"Spotlight  (⌘ Space)", {"Control", "Space"}},
    {"Switch app  (⌘ Tab)", {"Control", "Tab"}},
    {"Close window  (⌘ W)", {"Control", "w"}},
    {"Quit app  (⌘ Q)", {"Control", "q"}},
    {"Lock screen  (Control ⌘ Q)", {"Meta", "Control", "q"}},
};

void note(std::string_view text) { gui::text(text, gui::FontStyle::Regular, 11, gui::colour::secondary_text); }

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) {
        // No plus before the first key: Control and Escape give "Control+Escape", an empty list an
        // empty string.
        if (!out.empty()) out += '+';
        out += key;
    }
    return out;
}

// A check box with its tooltip; true when it was clicked.
bool check_box(std::string_view label, bool& value, std::string_view tooltip) {
    bool changed = gui::checkbox(label, value);
    if (ImGui::IsItemHovered()) gui::tooltip(tooltip);
    return changed;
}

}  // namespace

std::span<const SpecialKey> windows_special_keys() { return windows_keys; }
std::span<const SpecialKey> mac_special_keys() { return mac_keys; }

// An exact match, case included: any other text, also an empty one, leads to the Windows list.
bool remote_is_mac(std::string_view remote_description) { return remote_description == "macos"; }

std::span<const SpecialKey> special_keys_for(std::string_view remote_description) {
    return remote_is_mac(remote_description) ? mac_special_keys() : windows_special_keys();
}

std::string monitor_row_text(const protocol::MonitorInfo& monitor) {
    // Indexes count from 0, the shown numbers from 1: a primary monitor of index 0 reads "1 ·
    // 1920×1080 (main)".
    return fmt::format("{} · {}×{}{}", static_cast<unsigned>(monitor.index) + 1, monitor.width, monitor.height,
                       monitor.primary ? " (main)" : "");
}

void special_keys_menu(SessionWindow& window) {
    session::Session& session = *window.session;
    const std::string system = session.state->with([](const session::SessionState& s) { return s.remote_description; });
    const bool mac = remote_is_mac(system);
    for (const SpecialKey& entry : special_keys_for(system)) {
        if (gui::button(entry.label)) {
            applog::info("sending special keys: {}", joined(entry.keys));
            session.press_keys(entry.keys);
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::Separator();
    if (mac) {
        note("On this Mac, your Ctrl key works as ⌘ Command\n(Ctrl+C copies, Ctrl+V pastes).");
        return;
    }
    const bool service = session.state->with([](const session::SessionState& s) { return s.service_installed; });
    if (gui::button("Ctrl+Alt+Del", {}, service)) {
        applog::log_info("sending Ctrl+Alt+Del");
        // Sent as a message of its own, not as three key names through `press_keys`.
        session.outbox.send(Message::CtrlAltDel{});
        ImGui::CloseCurrentPopup();
    }
    if (!service) note("Ctrl+Alt+Del needs the Varnholt service\non the remote computer (Settings › Install service).");
}

void monitor_menu(const std::vector<protocol::MonitorInfo>& monitors, bool you_control, std::uint8_t current,
                  session::Session& session) {
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const protocol::MonitorInfo& monitor = monitors[i];
        const std::string text = monitor_row_text(monitor);
        const std::string shown = gui::display_text(text);
        const bool selected = monitor.index == current;
        // The row's position is its id, so rows with the same text remain separate items.
        ImGui::PushID(static_cast<int>(i));
        const bool clicked =
            ImGui::Selectable(shown.c_str(), selected, you_control ? 0 : ImGuiSelectableFlags_Disabled);
        // Reads the rectangle of the last item, so it must directly follow the row.
        gui::record_widget(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), you_control, selected);
        ImGui::PopID();
        if (clicked && you_control) {
            applog::info("asking for monitor {}", static_cast<unsigned>(monitor.index) + 1);
            // The message carries the index as it is, one less than the number logged. The mark
            // doesn't move here: it follows `current`, which the caller passes in.
            session.outbox.send(Message::SelectMonitor{monitor.index});
            ImGui::CloseCurrentPopup();
        }
    }
    if (!you_control) note("Only the viewer in control can switch.");
}

// Both flags are copies: a click changes them for this call only, and the next call starts again
// from the caller's values.
void privacy_menu(bool black, bool block_input, session::Session& session) {
    bool changed = check_box("Black out the remote screen", black,
                             "People at the computer see a black screen; you still see everything");
    // `|=` runs the second box whatever the first returned; a short-circuiting `||` would leave it
    // undrawn in the frame of a click on the first.
    changed |= check_box("Block the remote mouse and keyboard", block_input,
                         "Only you can use the computer; Ctrl+Alt+Del still works there");
    // Only a request: the boxes follow the host's answer.
    if (changed) session.outbox.send(Message::SetPrivacy{black, block_input});
    note("Both end automatically when you disconnect\nor give up control.");
}

}  // namespace session_ui
