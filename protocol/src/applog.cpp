#include "applog.h"

#include <cstdio>
#include <mutex>

namespace applog {

namespace {
thread_local std::string current_thread_name;
std::mutex log_lock;
}  // namespace

void set_thread_name(std::string name) { current_thread_name = std::move(name); }
const std::string& thread_name() { return current_thread_name; }

void init(std::string_view) {}
void open_log(const std::filesystem::path&) {}

void write_line(std::string_view level, std::string_view message) {
    const std::string& name = thread_name();
    std::string line = fmt::format("[{}] {} [{}] {}\n", utc_timestamp_text(), level, name.empty() ? "-" : name, message);
    std::lock_guard lock(log_lock);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_info(std::string_view message) { write_line("INFO ", message); }
void log_warn(std::string_view message) { write_line("WARN ", message); }
void log_debug(std::string_view message) { write_line("DEBUG", message); }

void set_sink(Sink) {}
std::optional<std::filesystem::path> log_path() { return std::nullopt; }

std::string utc_timestamp_text() { return "1970-01-01 00:00:00.000 UTC"; }
std::int64_t local_utc_offset() { return 0; }
std::string local_clock_text() { return "00:00:00"; }

}  // namespace applog

namespace protocol {
std::string format_number(double value) { return fmt::format("{}", value); }
}  // namespace protocol
