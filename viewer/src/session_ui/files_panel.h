// The files panel: the remote computer's folders with a breadcrumb, downloads, sending local files
// through the desktop's file picker, the folder of received files, and every transfer of the
// session with its progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/result_slot.h"
#include "message.h"
#include "session/state.h"
#include "session_ui/desktop_services.h"
#include "session_ui/window.h"

namespace session_ui {

// The body of the "files" side panel.
void files_panel(SessionWindow& window);
// "Files" with Send files… and the close button.
void files_header(SessionWindow& window);
// Send files… (which opens the picker on a thread of its own) and the frameless "✖".
void files_header_buttons(SessionWindow& window);

// What the panel's clicks ask for, carried out once the listing has been drawn.
struct FilesRequests {
    std::optional<std::string> open_folder;      // a folder to list
    std::optional<protocol::DirEntry> download;  // a file to fetch
};

// The path row: "⬆" with a parent, "Drives", then one item per part of the path.
void remote_folder_browser(const protocol::Message::DirListing& listing, FilesRequests& requests);
// "⬇" at the right end of a file row, the file's size left of it.
void download_button(const protocol::DirEntry& entry, FilesRequests& requests);

// One part of a remote path as the breadcrumb shows it: its name, the folder a click on it lists,
// and whether it is the folder shown.
struct PathPart {
    std::string name;
    std::string target;
    bool current = false;
    bool operator==(const PathPart&) const = default;
};
// The parts of `path`, split on "\" when it holds one anywhere, else on "/".
std::vector<PathPart> path_parts(std::string_view path);

// The transfers, newest first.
void transfer_list(const std::vector<session::Transfer>& transfers);
// A running transfer's progress: done / size, 0 when the size is 0, within 0..1.
float transfer_fraction(const session::Transfer& transfer);

// The picker the panel opens: several files, no type filter.
platform::desktop::PickerRequest send_files_request();
// The picker thread: opens the picker and, when the user chose files, puts them into `picked`
// (replacing a list still waiting) and asks `repaint` for a frame to send them in.
void pick_files_thread_main(gui::ResultSlot<std::vector<std::filesystem::path>> picked, Picker pick,
                            gui::ContextHandle repaint);

}  // namespace session_ui
