/*
 * Walks a folder entry by entry, opens each file with the recordings' extension through the
 * reader, and sorts the resulting summaries. The directory iterator is the only state: the caller
 * owns it and next_summary moves it on, so repeated calls take up where the last one stopped.
 */
#include "recording/list.h"

#include <algorithm>
#include <system_error>

#include "recording/reader.h"
#include "recording/recorder.h"

namespace recording {

std::optional<RecordingSummary> summarize(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code doesn't throw, so a file whose size can't be had is still
    // listed, with size 0.
    const std::uintmax_t length = std::filesystem::file_size(path, error);
    auto opened = Recording::open(path);
    if (!opened) return std::nullopt;
    RecordingSummary summary;
    summary.path = path;
    summary.computer = opened->header.computer;
    summary.host_id = opened->header.host_id;
    summary.app_version = opened->header.app_version;
    summary.started = opened->header.started;
    summary.version = opened->header.version;
    summary.size = error ? 0 : static_cast<std::uint64_t>(length);
    summary.duration_ms = opened->duration_ms();
    return summary;
}

std::optional<RecordingSummary> next_summary(std::filesystem::directory_iterator& entries) {
    const std::filesystem::directory_iterator end;
    while (entries != end) {
        // The path is copied before the step, because stepping the iterator ends the life of the
        // entry it refers to.
        const std::filesystem::path path = entries->path();
        std::error_code error;
        entries.increment(error);
        // A folder that fails in the middle of the walk ends it.
        if (error) entries = end;
        if (path.extension() != file_extension) continue;
        if (auto summary = summarize(path)) return summary;
    }
    return std::nullopt;
}

std::vector<RecordingSummary> collect_recordings(const std::filesystem::path& folder) {
    std::vector<RecordingSummary> list;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return list;
    while (auto summary = next_summary(entries)) list.push_back(std::move(*summary));
    // Comparing with > puts the latest start first: 300, 100, 200 become 300, 200, 100.
    std::stable_sort(list.begin(), list.end(),
                     [](const RecordingSummary& a, const RecordingSummary& b) { return a.started > b.started; });
    return list;
}

std::vector<RecordingSummary> list_recordings() { return collect_recordings(recordings_folder()); }

}  // namespace recording
