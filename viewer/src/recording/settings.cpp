#include "recording/settings.h"

#include <cerrno>
#include <system_error>

#include "applog.h"
#include "config.h"
#include "storage.h"

namespace recording {

std::filesystem::path RecordSettings::default_path() { return protocol::data_path("recording.json"); }

RecordSettings RecordSettings::load(const std::filesystem::path& path) {
    protocol::remove_stale_temporaries(path);
    protocol::Result<std::string> text = protocol::read_file(path);
    if (!text) {
        // Something that can't be read (a folder in its place) is kept aside, so saves work again.
        if (text.error().kind != protocol::ErrorKind::NotFound) (void)protocol::set_aside_bad(path, text.error().text);
        return {};
    }
    json_read::Result<RecordSettings> read = read_json(*text);
    return read ? *read : RecordSettings{};
}

protocol::Result<void> RecordSettings::write(const std::filesystem::path& path) const {
    // The data folder is made by whoever writes into it first (the log at start-up); this
    // setting doesn't make it.
    const std::filesystem::path folder = path.parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) return protocol::fail_os(error ? error.value() : ENOENT);
    return protocol::write_file_atomic(path, to_json(), 0600);
}

protocol::Result<void> RecordSettings::save(const std::filesystem::path& path) const {
    protocol::Result<void> written = write(path);
    if (!written) applog::warn("couldn't save {}: {}", path.string(), written.error().text);
    return written;
}

std::string RecordSettings::to_json() const {
    return auto_record ? "{\n  \"auto\": true\n}" : "{\n  \"auto\": false\n}";
}

json_read::Result<RecordSettings> RecordSettings::read_json(std::string_view text) {
    return json_read::read<RecordSettings>(text, [](RecordSettings& s) {
        return json_read::record(
            "RecordSettings",
            {{"auto", json_read::Need::Optional, [&s] { return json_read::boolean(s.auto_record); }}});
    });
}

}  // namespace recording
