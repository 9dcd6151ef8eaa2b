#include "applog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "config.h"
#include "server_msg.h"
#include "storage.h"
#include "unicode.h"

#ifndef VARNHOLT_VERSION
#define VARNHOLT_VERSION "0.0.0"
#endif

namespace applog {

namespace {

constexpr std::size_t name_buffer_size = 64;
// A buffer, not a string: a thread-local with a destructor is registered on its first use, which
// waits for the dynamic loader's lock, and a library being loaded on another thread holds that for
// as long as the loading takes (tens of milliseconds at the start), so each new thread would wait.
thread_local char current_thread_name_buffer[name_buffer_size] = {};
// The log this thread is writing a line to right now (its sink is running), if any.
thread_local const Log* writing_log = nullptr;

// Writes the whole text to the descriptor, ignoring failures. Async-signal-safe.
void write_fd(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes to standard error without letting a closed pipe there end the process: SIGPIPE is
// blocked for the calling thread around the write, and one that the write raised is taken off
// the thread's pending signals before the old mask comes back. Async-signal-safe in practice
// (signal mask calls and a zero-time wait, all plain system calls).
void write_error_stream(int fd, std::string_view text) noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool pending_before = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0) {
        write_fd(fd, text);
        return;
    }
    write_fd(fd, text);
    if (!pending_before) {
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{};
            while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Appends one record to the file, opened and closed around it; failures are ignored. The log holds
// host IDs and file names, so a new file is its owner's alone; a pipe in its place is never waited
// for.
void append_to_file(const char* path, std::string_view text) noexcept {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return;
    write_fd(fd, text);
    ::close(fd);
}

// Digits into a fixed buffer, zero-padded to `width`. Async-signal-safe.
char* put_number(char* out, std::uint64_t value, int width) noexcept {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* put_text(char* out, std::string_view text) noexcept {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, with 400-year eras starting on 1 March.
CivilDate civil_from_days(std::int64_t days) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    return {year_of_era + era * 400 + (month <= 2), month, day};
}

std::string system_word() {
    struct utsname name {};
    if (::uname(&name) != 0) return "linux";
    std::string word = name.sysname;
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

std::string architecture_word() {
    struct utsname name {};
    if (::uname(&name) != 0) return "unknown";
    return name.machine;
}

}  // namespace

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

void LogLock::lock() {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    if (expected != 2) expected = state_.exchange(2, std::memory_order_acquire);
    while (expected != 0) {
        state_.wait(2, std::memory_order_relaxed);
        expected = state_.exchange(2, std::memory_order_acquire);
    }
}

bool LogLock::try_lock() {
    int expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void LogLock::unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

Log::Log() : Log(Options{}) {}

Log::Log(Options options) : options_(options) {}

Log::~Log() { delete path_.load(); }

void Log::open(const std::filesystem::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) (void)protocol::create_folders(path.parent_path());
    auto size = std::filesystem::file_size(path, ignored);
    if (!ignored && size > rotate_above_bytes) {
        const std::filesystem::path old = path.parent_path() / "old.log";
        std::filesystem::remove(old, ignored);
        std::filesystem::rename(path, old, ignored);
    }
    {
        std::lock_guard guard(lock_);
        if (path_.load(std::memory_order_relaxed) == nullptr) {
            path_.store(new std::string(path.string()), std::memory_order_release);
        }
    }
    write_line(level_info, fmt::format("======== started: version {}, protocol {}, debug logging {} ========",
                                       VARNHOLT_VERSION, protocol::protocol_version, "ON"));
    write_line(level_info, fmt::format("system: {} {}", system_word(), architecture_word()));
}

void Log::write_line(std::string_view level, std::string_view message) {
    const std::string_view name = thread_name();
    std::string line;
    try {
        char stamp[48];
        std::size_t stamp_length = format_utc_timestamp(options_.clock(), stamp);
        line = fmt::format("[{}] {} [{}] {}\n", std::string_view(stamp, stamp_length), level,
                           name.empty() ? std::string_view("-") : name, message);
    } catch (...) {
        return;  // out of memory: the line is lost, the caller goes on
    }
    if (writing_log == this) {
        // Logged from inside the sink (which must not log): the lock is this thread's already,
        // so the line is written without it and without the sink instead of hanging for good.
        write_raw(line);
        return;
    }
    std::lock_guard guard(lock_);
    write_raw(line);
    std::string_view trimmed = level.substr(0, level.find_last_not_of(' ') + 1);
    if (trimmed != "DEBUG" && has_sink_) {
        writing_log = this;
        try {
            // The time of day is characters 12 to 19 of the line's timestamp.
            sink_(std::string_view(line).substr(12, 8), trimmed, message);
        } catch (...) {
            // A failing sink loses its copy of the line; the log itself goes on.
        }
        writing_log = nullptr;
    }
}

void Log::write_raw(std::string_view text) noexcept {
    write_error_stream(options_.error_fd, text);
    if (const std::string* file = path_.load(std::memory_order_acquire)) append_to_file(file->c_str(), text);
}

bool Log::set_sink(Sink sink) {
    std::lock_guard guard(lock_);
    if (has_sink_) return false;
    sink_ = std::move(sink);
    has_sink_ = true;
    return true;
}

std::optional<std::filesystem::path> Log::path() const {
    if (const std::string* file = path_.load(std::memory_order_acquire)) return std::filesystem::path(*file);
    return std::nullopt;
}

void Log::write_crash_line(std::string_view message) noexcept {
    char line[1024];
    char* out = line;
    *out++ = '[';
    char stamp[48];
    out = put_text(out, std::string_view(stamp, format_utc_timestamp(options_.clock(), stamp)));
    out = put_text(out, "] CRASH ");
    std::size_t room = static_cast<std::size_t>(line + sizeof line - out) - 1;
    if (message.size() > room) message = message.substr(0, room);
    out = put_text(out, message);
    *out++ = '\n';
    bool locked = lock_.try_lock();
    write_raw(std::string_view(line, static_cast<std::size_t>(out - line)));
    if (locked) lock_.unlock();
}

Log& global() {
    // Never destroyed: threads may log while the process ends.
    static Log* log = new Log();
    return *log;
}

void init(std::string_view file_name) { open_log(protocol::data_path(file_name)); }
void open_log(const std::filesystem::path& path) { global().open(path); }

void write_line(std::string_view level, std::string_view message) { global().write_line(level, message); }
void log_info(std::string_view message) { write_line(level_info, message); }
void log_warn(std::string_view message) { write_line(level_warn, message); }
void log_debug(std::string_view message) { write_line(level_debug, message); }

namespace {

// The embeddings, overrides and isolates: they reorder the text after them wherever the line is
// shown (a terminal, a viewer), so a value could make the line read as something else.
bool is_bidirectional_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

std::string escaped(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    std::size_t kept = 0;
    while (pos < value.size() && kept < max_value_chars) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = unicode::decode_at(value, pos);
        ++kept;
        if (!c) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(value[start]));
        } else if (*c == U'\n') {
            out += "\\n";
        } else if (*c == U'\r') {
            out += "\\r";
        } else if (*c == U'\t') {
            out += "\\t";
        } else if (*c < 0x20 || *c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(*c));
        } else if ((*c >= 0x80 && *c <= 0x9F) || is_bidirectional_control(*c)) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(*c));
        } else {
            out.append(value.substr(start, pos - start));
        }
    }
    if (pos < value.size()) out += "\u2026";
    return out;
}

void set_sink(Sink sink) { global().set_sink(std::move(sink)); }
std::optional<std::filesystem::path> log_path() { return global().path(); }

std::size_t format_utc_timestamp(std::chrono::system_clock::time_point when, char (&out)[48]) noexcept {
    using namespace std::chrono;
    std::int64_t nanos = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    if (nanos < 0) nanos = 0;
    const std::int64_t seconds = nanos / 1'000'000'000;
    const std::int64_t millis = (nanos % 1'000'000'000) / 1'000'000;
    const std::int64_t second_of_day = seconds % 86400;
    const CivilDate date = civil_from_days(seconds / 86400);
    char* p = out;
    p = put_number(p, static_cast<std::uint64_t>(date.year), 4);
    *p++ = '-';
    p = put_number(p, date.month, 2);
    *p++ = '-';
    p = put_number(p, date.day, 2);
    *p++ = ' ';
    p = put_number(p, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    *p++ = ':';
    p = put_number(p, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    *p++ = ':';
    p = put_number(p, static_cast<std::uint64_t>(second_of_day % 60), 2);
    *p++ = '.';
    p = put_number(p, static_cast<std::uint64_t>(millis), 3);
    p = put_text(p, " UTC");
    return static_cast<std::size_t>(p - out);
}

std::string utc_timestamp_text(std::chrono::system_clock::time_point when) {
    char stamp[48];
    return std::string(stamp, format_utc_timestamp(when, stamp));
}

std::string utc_timestamp_text() { return utc_timestamp_text(std::chrono::system_clock::now()); }

std::int64_t local_utc_offset() { return utc_offset_at(static_cast<std::int64_t>(std::time(nullptr))); }

std::int64_t utc_offset_at(std::int64_t unix_seconds) {
    ::tzset();  // read the zone afresh, as a changed TZ must count
    const std::time_t moment = static_cast<std::time_t>(unix_seconds);
    struct tm local {};
    if (::localtime_r(&moment, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::string clock_text(std::int64_t unix_seconds, std::int64_t utc_offset) {
    if (unix_seconds < 0) unix_seconds = 0;
    std::int64_t second_of_day = (unix_seconds + utc_offset) % 86400;
    if (second_of_day < 0) second_of_day += 86400;
    return fmt::format("{:02}:{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::string local_clock_text() {
    using namespace std::chrono;
    std::int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return clock_text(now, local_utc_offset());
}

void set_thread_name(std::string_view name) {
    std::size_t length = std::min(name.size(), name_buffer_size - 1);
    std::memcpy(current_thread_name_buffer, name.data(), length);
    current_thread_name_buffer[length] = '\0';
}

std::string_view thread_name() { return current_thread_name_buffer; }

const char* thread_name_signal_safe() noexcept { return current_thread_name_buffer; }

}  // namespace applog

namespace protocol {

std::string format_number(double value) {
    if (value - std::trunc(value) == 0.0) {
        // Integers, saturating at the limits of a signed 64-bit value.
        constexpr double upper = 9223372036854775808.0;  // 2^63
        std::int64_t whole;
        if (value >= upper) {
            whole = std::numeric_limits<std::int64_t>::max();
        } else if (value <= -upper) {
            whole = std::numeric_limits<std::int64_t>::min();
        } else {
            whole = static_cast<std::int64_t>(value);
        }
        return fmt::format("{}", whole);
    }
    return fmt::format("{:.1f}", value);
}

}  // namespace protocol
