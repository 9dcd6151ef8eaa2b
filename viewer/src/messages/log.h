// The messages log: every INFO, WARN and CRASH line of the program's log, kept in memory (at most
// 1000, oldest first) with its time of day in local time, and the count of lines not yet seen.
// The view (drawn by the home window and the session window) takes a snapshot each frame.
//
// Lock order: the log calls the sink while holding its own lock, so the messages lock is always
// taken after the log's lock. Nothing here logs while holding the messages lock, and the repaint
// request is made after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "gui/widgets.h"

namespace messages {

struct MessageEntry {
    std::string time;  // local "HH:MM:SS", or the log's time text when it couldn't be converted
    std::string kind;  // "INFO", "WARN" or "CRASH"
    std::string text;

    bool operator==(const MessageEntry&) const = default;
};

inline constexpr std::size_t capacity = 1000;
// The longest text one entry keeps, in characters ("…" appended when a line was cut), so that the
// list holds a bounded amount of text whatever was logged.
inline constexpr std::size_t max_entry_chars = 2000;

// The text the view shows while the list is empty.
inline constexpr std::string_view empty_text =
    "Nothing yet. File transfers, control changes and other events appear here.";

// One list with its unseen count behind one mutex, and the GUI context it asks for repaints.
// The program has one (`log()` and the functions below); tests make their own.
class Log {
public:
    // Stores the context for repaint requests; the first one stays.
    void set_context(gui::ContextHandle context);

    // Adds one log line: its UTC time of day converted with `offset`, the level word and the
    // text (cut to max_entry_chars); then, with the lock released, asks the context (if any) for a
    // repaint.
    void push_line(std::string_view utc_time, std::string_view level, std::string_view message,
                   std::int64_t offset);
    // Appends an entry (dropping the oldest when 1000 are held) and counts it as unseen.
    void push(MessageEntry entry);
    // A copy of every entry, oldest first.
    std::vector<MessageEntry> snapshot() const;
    // Empties the list; the unseen count stays as it is.
    void clear();
    // The entries added since the last `mark_seen`.
    std::uint64_t unseen_count() const;
    void mark_seen();

private:
    mutable std::mutex mutex_;
    std::deque<MessageEntry> entries_;
    std::uint64_t unseen_ = 0;
    std::mutex context_mutex_;             // guards setting the context, not reading it
    gui::ContextHandle context_keep_;      // set once, never changed afterwards
    std::atomic<gui::Context*> context_{nullptr};
};

// The program's messages log.
Log& log();

// The log's line sink: holds the local UTC offset read when it was made and pushes each line
// into `target`.
struct LogSink {
    std::int64_t offset = 0;
    Log* target = &log();
    void operator()(std::string_view time, std::string_view level, std::string_view message) const;
};

// Stores the GUI context for repaint requests (the first call wins), reads the local UTC
// offset and installs `LogSink` as the log's sink (the log keeps the first sink installed).
void init(gui::ContextHandle context);

// `log().push_line`.
void push(std::string_view utc_time, std::string_view level, std::string_view message, std::int64_t offset);

// The view's operations on the program's log.
std::vector<MessageEntry> snapshot();
void clear();
void mark_seen();
std::uint64_t unseen_count();

// "HH:MM:SS" shifted by `offset` seconds (wrapping around midnight). The text is split at ":"
// and the parts that are signed decimal integers are kept; unless exactly three remain the text
// is returned unchanged.
std::string local_time(std::string_view text, std::int64_t offset);

// Appends "<time> <kind> <text>\n" for each entry, oldest first ("Copy all").
void copy_all_text(std::span<const MessageEntry> entries, std::string& out);

using gui::Rgb;
// The colour of a message's text by its kind: red for "CRASH", orange for "WARN", absent (the
// theme's text colour) for anything else.
std::optional<Rgb> text_colour(std::string_view kind);

}  // namespace messages
