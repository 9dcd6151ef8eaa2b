/*
 * Turns log lines into entries of a bounded in-memory list and gives the view copies of that list.
 * A line goes from the sink through `push_line`, which converts its time and shortens its text,
 * into `push`, which appends it under the list's mutex; the repaint is requested last. The context
 * has a mutex of its own and is published through an atomic pointer, so the logging path reads it
 * without a lock. The free functions forward to the single program-wide log.
 */
#include "messages/log.h"

#include <charconv>

#include <fmt/format.h>

#include "applog.h"
#include "gui/look.h"
#include "unicode.h"

namespace messages {

namespace {

// A signed decimal integer: an optional "+" or "-", then one or more digits, nothing else.
std::optional<std::int64_t> parse_integer(std::string_view part) {
    std::string_view digits = part;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    std::int64_t value = 0;
    // `from_chars` takes a leading "-" but rejects "+", so "+5" is parsed as "5" while "-5" keeps
    // its sign.
    const std::string_view signed_text = negative ? part : digits;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // A number outside the 64-bit range sets `ec` and counts as no number at all, instead of being
    // clamped.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

}  // namespace

void Log::set_context(gui::ContextHandle context) {
    if (!context) return;
    std::lock_guard lock(context_mutex_);
    if (context_.load(std::memory_order_acquire) != nullptr) return;
    // The owning handle is filled before the raw pointer is published, and the release store pairs
    // with the acquire load in `push_line`, so a thread that sees the pointer sees a complete
    // context. Since the handle is never replaced, the pointer stays valid as long as the log.
    context_keep_ = std::move(context);
    context_.store(context_keep_.get(), std::memory_order_release);
}

void Log::push_line(std::string_view utc_time, std::string_view level, std::string_view message,
                    std::int64_t offset) {
    // Everything is built before the lock is taken, and nothing under it can log.
    MessageEntry entry{local_time(utc_time, offset), std::string(level), unicode::shorten(message, max_entry_chars)};
    push(std::move(entry));
    if (gui::Context* context = context_.load(std::memory_order_acquire)) context->request_repaint();
}

void Log::push(MessageEntry entry) {
    std::lock_guard lock(mutex_);
    // Dropping an entry doesn't lower the unseen count: after 1500 pushes without `mark_seen`,
    // 1000 entries are held and 1500 are unseen.
    if (entries_.size() >= capacity) entries_.pop_front();
    entries_.push_back(std::move(entry));
    ++unseen_;
}

std::vector<MessageEntry> Log::snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void Log::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::uint64_t Log::unseen_count() const {
    std::lock_guard lock(mutex_);
    return unseen_;
}

void Log::mark_seen() {
    std::lock_guard lock(mutex_);
    unseen_ = 0;
}

Log& log() {
    // Never destroyed: threads may still log while the program ends.
    static Log* instance = new Log();
    return *instance;
}

void LogSink::operator()(std::string_view time, std::string_view level, std::string_view message) const {
    target->push_line(time, level, message, offset);
}

void init(gui::ContextHandle context) {
    log().set_context(std::move(context));
    // The context is stored first, so the first line the sink delivers can already ask for a
    // repaint. The offset is read once here and isn't updated later.
    applog::set_sink(LogSink{applog::local_utc_offset(), &log()});
}

void push(std::string_view utc_time, std::string_view level, std::string_view message, std::int64_t offset) {
    log().push_line(utc_time, level, message, offset);
}

std::vector<MessageEntry> snapshot() { return log().snapshot(); }
void clear() { log().clear(); }
void mark_seen() { log().mark_seen(); }
std::uint64_t unseen_count() { return log().unseen_count(); }

std::string local_time(std::string_view text, std::int64_t offset) {
    std::int64_t numbers[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = text.find(':', start);
        const std::string_view part = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (auto value = parse_integer(part)) {
            if (count < 3) numbers[count] = *value;
            // Counting goes on past three, so "1:2:3:4" ends at 4 and is returned unchanged rather
            // than cut to its first three numbers.
            ++count;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count != 3) return std::string(text);
    // Exact arithmetic: any numbers that parse give a time of day, however large.
    const __int128 total = static_cast<__int128>(offset) + static_cast<__int128>(numbers[0]) * 3600 +
                           static_cast<__int128>(numbers[1]) * 60 + numbers[2];
    __int128 seconds = total % 86400;
    // The remainder takes the sign of the total: "00:30:00" with an offset of -3600 gives -1800,
    // which becomes 84600 and prints as "23:30:00".
    if (seconds < 0) seconds += 86400;
    const auto s = static_cast<int>(seconds);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

void copy_all_text(std::span<const MessageEntry> entries, std::string& out) {
    for (const MessageEntry& e : entries) fmt::format_to(std::back_inserter(out), "{} {} {}\n", e.time, e.kind, e.text);
}

std::optional<Rgb> text_colour(std::string_view kind) {
    if (kind == "CRASH") return gui::colour::log_crash;
    if (kind == "WARN") return gui::colour::log_warning;
    return std::nullopt;
}

}  // namespace messages
