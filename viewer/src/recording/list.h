// The recordings list: one summary per readable recording file of the recordings folder, newest
// first. Computed on the calling thread each time it is asked for; nothing is cached or watched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recording {

struct RecordingSummary {
    std::filesystem::path path;
    std::string computer;
    std::string host_id;
    std::string app_version;
    std::uint64_t started = 0;  // Unix seconds
    std::uint32_t version = 0;
    std::uint64_t size = 0;     // bytes; 0 when the file's metadata can't be read
    std::uint32_t duration_ms = 0;

    bool operator==(const RecordingSummary&) const = default;
};

// The summary of one file: its size, header and duration; absent when it doesn't open as a
// recording.
std::optional<RecordingSummary> summarize(const std::filesystem::path& path);

// One step of the folder walk: moves `entries` past the next file named "*.vhrec" (extension
// compared with case) that opens as a recording and gives its summary; absent at the end.
// Entries that can't be read and files that don't open are passed over.
std::optional<RecordingSummary> next_summary(std::filesystem::directory_iterator& entries);

// Every summary of `folder`, sorted by `started`, newest first; equal times keep folder order.
// A folder that can't be read gives an empty list.
std::vector<RecordingSummary> collect_recordings(const std::filesystem::path& folder);

// collect_recordings of the recordings folder.
std::vector<RecordingSummary> list_recordings();

}  // namespace recording
