// The automatic-recording setting (recording.json).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "json_read.h"

namespace recording {

struct RecordSettings {
    // Record every session automatically; the file's key "auto".
    bool auto_record = false;

    // The data folder's recording.json.
    static std::filesystem::path default_path();

    // The setting read from the file; a missing, unreadable or invalid file gives false.
    static RecordSettings load(const std::filesystem::path& path = default_path());
    // Writes the file whole, logging a failure (WARN "couldn't save {path}: {error}"). The folder
    // is not created: a missing data folder is an error.
    protocol::Result<void> save(const std::filesystem::path& path = default_path()) const;
    // The same without the log line (for the saves again of a setting whose save failed).
    protocol::Result<void> write(const std::filesystem::path& path = default_path()) const;

    // "{\n  \"auto\": true\n}" (or false), no line feed at the end.
    std::string to_json() const;
    // An object whose "auto" (optional, once) is a boolean, or an array whose first value is.
    static json_read::Result<RecordSettings> read_json(std::string_view text);

    bool operator==(const RecordSettings&) const = default;
};

}  // namespace recording
