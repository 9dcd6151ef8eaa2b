// The program's one log: every line to standard error and to the log file, non-DEBUG lines also
// to the installed sink; plus the time helpers the log and its users share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace applog {

// The five-character level words.
inline constexpr std::string_view level_info = "INFO ";
inline constexpr std::string_view level_warn = "WARN ";
inline constexpr std::string_view level_debug = "DEBUG";
inline constexpr std::string_view level_crash = "CRASH";

// A log file bigger than this at start is renamed to old.log.
inline constexpr std::uintmax_t rotate_above_bytes = 5'000'000;

// Receives (time of day "HH:MM:SS", trimmed level word, message) under the log lock. It must not
// log, and whatever it locks is always taken after the log lock.
using Sink = std::function<void(std::string_view time, std::string_view level, std::string_view message)>;

// The wall clock the log reads; it must be safe to call from a signal handler.
using Clock = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point system_now();

// The lock every line is written under: a futex-backed mutex whose try_lock is a single atomic
// operation, so the native crash handler can try it from a signal handler.
class LogLock {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::atomic<int> state_{0};  // 0 free, 1 held, 2 held with waiters
};

// One log: where its lines go, its sink and its lock. The program writes through global();
// tests make their own.
class Log {
public:
    struct Options {
        int error_fd = 2;          // "standard error"
        Clock clock = &system_now;
    };
    Log();
    explicit Log(Options options);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Prepares the folder, rotates a file bigger than rotate_above_bytes to "old.log" beside it,
    // records the path (the first recorded path stays) and writes the two start lines.
    void open(const std::filesystem::path& path);
    // Writes "[<utc time>] <level> [<thread>] <message>" and a line feed to standard error and
    // the file, and hands non-DEBUG lines to the sink, all under the lock. Never fails.
    void write_line(std::string_view level, std::string_view message);
    // Installs the sink unless one is installed; false when it was dropped.
    bool set_sink(Sink sink);
    std::optional<std::filesystem::path> path() const;

    // Writes "[<utc time>] CRASH <message>" and a line feed to standard error and the file. Only
    // tries the lock and writes whether or not it got it; calls no sink. Async-signal-safe.
    void write_crash_line(std::string_view message) noexcept;

    // The lock, for tests that must hold it.
    LogLock& lock() { return lock_; }

private:
    void write_raw(std::string_view text) noexcept;

    Options options_;
    LogLock lock_;
    std::atomic<const std::string*> path_{nullptr};  // set once, never changed
    Sink sink_;
    bool has_sink_ = false;  // under lock_
};

// The program's log.
Log& global();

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

// The longest value from outside the program that a log line holds, in characters.
inline constexpr std::size_t max_value_chars = 1000;

// A value from outside the program (a text or a name a peer sent) as a log line holds it: at most
// max_value_chars characters with "…" appended when cut, and every control character escaped
// ("\n", "\r", "\t", "\x1b", C1 controls as "\u0085", the bidirectional embeddings, overrides
// and isolates U+202A to U+202E and U+2066 to U+2069 as "\u202e") as well as every byte that
// isn't UTF-8 ("\xff"), so the value can neither end its line, forge another nor show reordered.
std::string escaped(std::string_view value);

// Installs the sink once; later calls are ignored.
void set_sink(Sink sink);

std::optional<std::filesystem::path> log_path();

// "YYYY-MM-DD HH:MM:SS.mmm UTC" of the current time, or of `when` (before 1970 counts as 1970).
std::string utc_timestamp_text();
std::string utc_timestamp_text(std::chrono::system_clock::time_point when);
// The same into `out` without allocating (async-signal-safe); gives the length written.
std::size_t format_utc_timestamp(std::chrono::system_clock::time_point when, char (&out)[48]) noexcept;

// The local offset from UTC in seconds, east positive (UTC+2 gives 7200), read afresh each call.
std::int64_t local_utc_offset();
// The local offset from UTC that was (or will be) in force at the moment `unix_seconds`: summer
// time for a summer moment whatever today is. 0 when the time zone can't tell.
std::int64_t utc_offset_at(std::int64_t unix_seconds);
// The current local time of day, "HH:MM:SS".
std::string local_clock_text();
// The time of day "HH:MM:SS" of Unix seconds `unix_seconds` shifted by `utc_offset` seconds
// (negative times count as zero before the shift).
std::string clock_text(std::int64_t unix_seconds, std::int64_t utc_offset);

// The calling thread's log name (at most 63 bytes are kept): our own thread-local value, empty when
// the thread is unnamed (written as "-").
void set_thread_name(std::string_view name);
std::string_view thread_name();
// The same name, for signal handlers.
const char* thread_name_signal_safe() noexcept;

}  // namespace applog

namespace protocol {

// A statistics number: integers without a decimal point, others with one decimal.
std::string format_number(double value);

}  // namespace protocol
