// The program's one log: every line to standard error and to the log file, non-DEBUG lines also
// to the installed sink; plus the time helpers the log and its users share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace applog {

// Opens the log at the data folder's `file_name` (rotating an oversized file) and writes the banner.
void init(std::string_view file_name);
void open_log(const std::filesystem::path& path);

// Writes one line "[<utc time>] <level> [<thread>] <message>"; `level` is a five-character word.
void write_line(std::string_view level, std::string_view message);
void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_debug(std::string_view message);

template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    log_info(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    log_warn(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    log_debug(fmt::format(format, std::forward<Args>(args)...));
}

// Receives (time of day "HH:MM:SS", trimmed level word, message) under the log lock.
using Sink = std::function<void(std::string_view time, std::string_view level, std::string_view message)>;
// Installs the sink once; later calls are ignored.
void set_sink(Sink sink);

std::optional<std::filesystem::path> log_path();

std::string utc_timestamp_text();
std::int64_t local_utc_offset();
std::string local_clock_text();

// The calling thread's log name: our own thread-local value, empty when the thread is unnamed
// (written as "-").
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace applog

namespace protocol {

// A statistics number: integers without a decimal point, others with one decimal.
std::string format_number(double value);

}  // namespace protocol
