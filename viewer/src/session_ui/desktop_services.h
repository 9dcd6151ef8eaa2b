// What the files panel asks of the desktop: its file picker and its file manager. The window
// holds them as replaceable functions, so tests put their own in place of the real dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "desktop.h"

namespace session_ui {

// The desktop's file picker for several files: the chosen paths, or absent when cancelled.
using Picker = std::function<std::optional<std::vector<std::filesystem::path>>(const platform::desktop::PickerRequest&)>;
// Shows a folder in the desktop's file manager; never blocks, failures are ignored.
using OpenFolder = std::function<void(const std::filesystem::path&)>;

struct Desktop {
    Picker pick_files = [](const platform::desktop::PickerRequest& request) {
        return platform::desktop::pick_files(request);
    };
    OpenFolder open_folder = [](const std::filesystem::path& folder) {
        platform::desktop::open_with_default_handler(folder);
    };
};

}  // namespace session_ui
