/*
 * Finds the user's folders in two ways. The configuration, data and cache folders come from an
 * environment variable or a fixed place under the home folder. Downloads and documents are looked
 * up in user-dirs.dirs inside the configuration folder, whose text goes to parse_user_dir together
 * with the home folder. Nothing is cached or created: each call reads the environment, and the
 * file if needed, afresh.
 */
#include "known_folders.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, which also lets base_folder look at the first
    // character without a check.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// An XDG base folder: the variable when it holds an absolute path (relative values are
// ignored, as the XDG rules say), else the fallback under the home folder.
std::optional<std::filesystem::path> base_folder(const char* variable, std::string_view under_home) {
    if (auto value = environment(variable); value && value->front() == '/') return std::filesystem::path(*value);
    if (auto home = home_folder()) return *home / under_home;
    return std::nullopt;
}

std::optional<std::filesystem::path> user_dir(std::string_view name) {
    auto config = config_folder();
    if (!config) return std::nullopt;
    std::ifstream file(*config / "user-dirs.dirs", std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // An empty file leaves `text` empty, and the parser then finds no entry.
    text << file.rdbuf();
    return parse_user_dir(text.str(), name, home_folder());
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::filesystem::path> home_folder() {
    if (auto home = environment("HOME")) return std::filesystem::path(*home);
    return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() { return base_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> data_folder() { return base_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> cache_folder() { return base_folder("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> downloads_folder() { return user_dir("XDG_DOWNLOAD_DIR"); }

std::optional<std::filesystem::path> documents_folder() { return user_dir("XDG_DOCUMENTS_DIR"); }

std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view name,
                                                    const std::optional<std::filesystem::path>& home) {
    std::optional<std::filesystem::path> found;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Cut off before the line is examined, so every `continue` below moves on to the next
        // line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        std::size_t i = 0;
        while (i < line.size() && is_blank(line[i])) ++i;
        // Only a prefix is compared here. A longer name that starts the same is dropped by the
        // test for '=' below, and a comment line fails already here because of its '#'.
        if (line.substr(i, name.size()) != name) continue;
        i += name.size();
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size() || line[i] != '"') continue;
        ++i;

        bool relative_to_home = false;
        if (line.substr(i, 5) == "$HOME") {
            i += 5;
            if (i < line.size() && line[i] == '/') {
                // The slash is skipped because joining a path that starts with one would discard
                // the home folder.
                ++i;
            } else if (i < line.size() && line[i] != '"') {
                continue;  // "$HOMEX" is not a home folder entry
            }
            relative_to_home = true;
        } else if (i >= line.size() || line[i] != '/') {
            continue;  // only absolute paths and "$HOME" paths are allowed
        }
        std::string value;
        bool closed = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                closed = true;
                break;
            }
            // A backslash gives the next character literally, so \" doesn't end the value.
            if (c == '\\' && i + 1 < line.size()) c = line[++i];
            value += c;
        }
        // A line without its closing quote is ignored and leaves an earlier match in force. Text
        // after the closing quote isn't looked at.
        if (!closed) continue;
        if (!relative_to_home) {
            found = std::filesystem::path(value);
        } else if (!home) {
            // The last valid assignment wins even when it can't be resolved, so an earlier
            // absolute path is dropped too.
            found.reset();
        } else {
            // "$HOME/Downloads" leaves "Downloads" to join to the home folder; "$HOME" and
            // "$HOME/" leave nothing and mean the home folder itself.
            found = value.empty() ? *home : *home / value;
        }
    }
    return found;
}

}  // namespace platform
