// The desktop's own dialogs and handlers: the native file picker (zenity) and opening a folder or
// file with its default program (xdg-open). Both programs are started with an argument vector,
// never through a shell, so no path or title can change what runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

// One named entry of the picker's type list: "Documents" with {"pdf", "docx"}.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// A picker for several existing files.
struct PickerRequest {
    std::string title;
    std::vector<FileFilter> filters;  // none: every file can be chosen
};

// Opens the desktop's file dialog and blocks until the user answers: the chosen paths in the order
// the dialog gives them, or nullopt when the user cancelled or no dialog could be shown. `program`
// is the dialog program, found through PATH when it has no slash.
std::optional<std::vector<std::filesystem::path>> pick_files(const PickerRequest& request,
                                                             const std::string& program = "zenity");

// The dialog's arguments after the program name (exposed for tests).
std::vector<std::string> picker_arguments(const PickerRequest& request);

// Splits the dialog's output into paths: one per line (a path can hold any byte but NUL and the
// newline), empty lines skipped.
std::vector<std::filesystem::path> split_picked(const std::string& output);

// Opens `path` with the desktop's default handler (the file manager for a folder). Returns at once:
// the handler runs detached and is never waited for, so a file manager that stays open holds
// nothing up. Failures are ignored. `program` is found through PATH when it has no slash.
void open_with_default_handler(const std::filesystem::path& path, const std::string& program = "xdg-open");

}  // namespace platform::desktop
