// The user's folders, from the environment and the XDG user directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// $HOME, when set and not empty.
std::optional<std::filesystem::path> home_folder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config; absent without either.
std::optional<std::filesystem::path> config_folder();

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share;
// absent without either.
std::optional<std::filesystem::path> data_folder();

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; absent
// without either.
std::optional<std::filesystem::path> cache_folder();

// The XDG user directories named in <config folder>/user-dirs.dirs; absent when the file or
// the entry is missing.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> documents_folder();

// Reads the entry `name` (such as "XDG_DOWNLOAD_DIR") from the text of a user-dirs.dirs file:
// NAME="$HOME/rest" or NAME="/absolute/path", backslash escapes inside the quotes, comments
// and other lines skipped, the last assignment winning. "$HOME" is replaced by `home`; a
// "$HOME" entry without a home folder is absent.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace platform
