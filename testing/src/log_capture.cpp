/*
 * Points the global log at one file per process and reads back the part written after a capture
 * was made. A capture holds nothing but a byte offset: its constructor records the file's size,
 * text() returns what lies past that, lines() parses it, and has() and count() filter the parsed
 * lines. Nothing is cached, so every call reads the file again and sees lines written since the
 * last one.
 */
#include "log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "applog.h"
#include "temp_folder.h"

namespace testing_support {

namespace {

std::filesystem::path capture_file() {
    static std::once_flag once;
    static std::filesystem::path path;
    std::call_once(once, [] {
        // A log that is already open is used as it is, so its earlier lines stay in the file and
        // the offset is what hides them.
        if (auto existing = applog::log_path()) {
            path = *existing;
            return;
        }
        static TempFolder* folder = new TempFolder();
        // The folder lives until normal exit, since the log and later captures keep using the file
        // in it. Being static, the pointer needs no capture, which atexit's plain function pointer
        // wouldn't allow.
        std::atexit([] { delete folder; });
        applog::open_log(folder->path() / "viewer.log");
        path = *applog::log_path();
    });
    return path;
}

std::size_t file_size_now() {
    std::error_code ignored;
    auto size = std::filesystem::file_size(capture_file(), ignored);
    // With no readable size the capture starts at 0 and covers the whole file.
    return ignored ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

LogCapture::LogCapture() : start_(file_size_now()) {}

std::string LogCapture::text() const {
    std::string all = read_bytes(capture_file()).value_or("");
    // The comparison also keeps substr from throwing when the file is shorter than the offset.
    return start_ < all.size() ? all.substr(start_) : std::string();
}

std::vector<LoggedLine> LogCapture::lines() const {
    std::vector<LoggedLine> result;
    std::string all = text();
    std::size_t position = 0;
    while (position < all.size()) {
        std::size_t end = all.find('\n', position);
        if (end == std::string::npos) end = all.size();
        std::string_view line(all.data() + position, end - position);
        position = end + 1;
        // "[<27-character timestamp>] LEVEL [thread] message"
        std::size_t stamp_end = line.find("] ");
        // With the 27-character timestamp stamp_end is 28, so the level starts at 30. The 8 covers
        // "] ", the five level characters and at least one more; continuation lines of a message
        // fail here and are skipped.
        if (!line.starts_with('[') || stamp_end == std::string_view::npos || line.size() < stamp_end + 8) continue;
        std::string_view rest = line.substr(stamp_end + 2);
        LoggedLine parsed;
        parsed.level = std::string(rest.substr(0, 5));
        rest.remove_prefix(5);
        if (!rest.starts_with(" [")) continue;
        std::size_t thread_end = rest.find("] ");
        if (thread_end == std::string_view::npos) continue;
        parsed.thread = std::string(rest.substr(2, thread_end - 2));
        parsed.message = std::string(rest.substr(thread_end + 2));
        result.push_back(std::move(parsed));
    }
    return result;
}

bool LogCapture::has(std::string_view level, std::string_view message) const { return count(level, message) > 0; }

int LogCapture::count(std::string_view level, std::string_view message) const {
    int found = 0;
    for (const LoggedLine& line : lines())
        if (line.level == level && line.message == message) ++found;
    return found;
}

}  // namespace testing_support
