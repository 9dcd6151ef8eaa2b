/*
 * Supports the network side of a session: finds a name for this computer, sets up TCP sockets to
 * notice a dead peer, words connection errors for the user and tidies short texts. The watchdog
 * ends a connection that stays unanswered: start_watchdog gives a duplicate of the socket to a
 * detached thread, which waits on a signal shared with the returned handle. Releasing the handle
 * within the limit ends the thread without touching the connection; otherwise the thread shuts it
 * down.
 */
#include "net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "applog.h"
#include "threads.h"
#include "unicode.h"

namespace protocol {

namespace {

constexpr int keepalive_idle_seconds = 15;
constexpr int keepalive_interval_seconds = 5;
// Keepalive probes only run while nothing waits for an acknowledgement, so data in flight on a dead
// network (the microphone, input) needs its own limit: unacknowledged for this long, the
// connection fails with a time-out.
constexpr unsigned user_timeout_milliseconds = 60'000;

// A set variable whose value is valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !unicode::is_valid(value)) return std::nullopt;
    return std::string(value);
}

bool all_white_space(std::string_view text) {
    return unicode::trim(text).empty();
}

}  // namespace

std::string computer_name(const std::filesystem::path& hostname_file) {
    std::optional<std::string> value = unicode_env("COMPUTERNAME");
    if (!value) value = unicode_env("HOSTNAME");
    // A COMPUTERNAME that is set but blank goes straight on to the file, since HOSTNAME is tried
    // only when COMPUTERNAME is unset or not valid UTF-8.
    if (value && !all_white_space(*value)) return *value;

    std::ifstream file(hostname_file, std::ios::binary);
    if (file) {
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.bad() && unicode::is_valid(text)) {
            std::string_view trimmed = unicode::trim(text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return "Viewer";
}

void enable_keepalive(int socket) {
    const int on = 1;
    const int idle = keepalive_idle_seconds;
    const int interval = keepalive_interval_seconds;
    const unsigned user_timeout = user_timeout_milliseconds;
    // The first option that fails skips the ones after it. Failure is only logged, and the
    // connection goes on with whatever was set.
    if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) != 0) {
        applog::debug("couldn't enable TCP keepalive: {}", IoError::last_os().text);
    }
}

std::string connection_error_text(const IoError& error) {
    switch (error.kind) {
    case ErrorKind::PermissionDenied:
        return "The secure connection failed (data couldn't be decrypted).";
    case ErrorKind::ConnectionReset:
    case ErrorKind::ConnectionAborted:
    case ErrorKind::NotConnected:
    case ErrorKind::BrokenPipe:
        return "The connection was interrupted (by the network, the server, or the other computer).";
    // A socket with a receive or send timeout reports its expiry as "would block", so both kinds
    // mean a time-out.
    case ErrorKind::WouldBlock:
    case ErrorKind::TimedOut:
        return "The connection timed out: nothing arrived from the other side for too long. The network "
               "between the computers and the server may have dropped.";
    case ErrorKind::UnexpectedEof:
        return "The connection was closed by the remote computer or the server.";
    default:
        break;
    }
    // An error without a text of its own is described by its kind.
    std::string_view description = error.text.empty() ? kind_description(error.kind) : error.text;
    return fmt::format("The connection was lost ({}).", description);
}

// Groups are counted in bytes from the left: "1234567" becomes "123 456 7". A group that isn't
// valid UTF-8 by itself is left out, which keeps the result valid.
std::string group_in_threes(std::string_view id) {
    std::string out;
    for (std::size_t pos = 0; pos < id.size(); pos += 3) {
        if (pos > 0) out += ' ';
        std::string_view run = id.substr(pos, 3);
        if (unicode::is_valid(run)) out += run;
    }
    return out;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        auto c = unicode::decode_at(text, pos);
        if (c && unicode::is_white_space(*c)) {
            // A run of white space is only remembered here and written as one blank before the
            // next character. Leading and trailing runs therefore vanish: "  a \t b " becomes "a
            // b".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

ChatLine make_chat_line(std::string from, std::string text, bool mine,
                        const std::function<std::string()>& clock_text) {
    std::string clock = clock_text ? clock_text() : applog::local_clock_text();
    ChatLine line;
    // Keeps the hours and minutes: "14:05:33" becomes "14:05".
    line.time = clock.substr(0, 5);
    line.from = std::move(from);
    line.text = std::move(text);
    line.mine = mine;
    return line;
}

// The watchdog's channel: one message (or the sender's end) is all it carries.
namespace detail {
struct WatchdogSignal {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // cancelled, or the handle dropped
};
}  // namespace detail

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
    if (this != &other) {
        // The old watchdog must be told to stop first; otherwise its thread would run to its limit
        // and shut down its connection.
        release();
        signal_ = std::move(other.signal_);
    }
    return *this;
}

void Watchdog::release() {
    if (!signal_) return;
    {
        // Setting done under the lock keeps the thread from missing the wake-up between its check
        // and its wait. The lock ends before reset, which may destroy the mutex.
        std::lock_guard lock(signal_->mutex);
        signal_->done = true;
    }
    signal_->changed.notify_all();
    signal_.reset();
}

std::pair<Watchdog, WatchdogReceiver> watchdog_channel() {
    auto signal = std::make_shared<detail::WatchdogSignal>();
    return {Watchdog(signal), WatchdogReceiver{signal}};
}

void watchdog_thread_main(WatchdogReceiver receiver, std::chrono::milliseconds limit, std::string name,
                          int duplicate) {
    bool stopped = false;
    {
        std::unique_lock lock(receiver.signal->mutex);
        // Returns the value of done, so a cancel that came before the wait counts and a spurious
        // wake-up doesn't end it.
        stopped = receiver.signal->changed.wait_for(lock, limit, [&] { return receiver.signal->done; });
    }
    if (!stopped) {
        applog::info("{}: no answer within {}s — closing the connection", name,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        // shutdown acts on the connection itself, so a read blocked on the caller's descriptor
        // wakes up; close alone would only drop this duplicate.
        if (duplicate >= 0) ::shutdown(duplicate, SHUT_RDWR);
    }
    if (duplicate >= 0) ::close(duplicate);
}

Watchdog start_watchdog(int socket, std::chrono::milliseconds limit, std::string name) {
    auto [handle, receiver] = watchdog_channel();
    // With a descriptor of its own, the thread can't hit an unrelated file that reuses the number
    // after the caller closes the socket. The thread closes it on both paths; if duplicating
    // fails, the value is negative and a time-out is only logged.
    const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    protocol::spawn_detached("", [receiver = std::move(receiver), limit, name = std::move(name), duplicate]() mutable {
        watchdog_thread_main(std::move(receiver), limit, std::move(name), duplicate);
    });
    // A structured binding isn't moved implicitly on return, so the move is spelled out.
    return std::move(handle);
}

ChatLine ChatLine::make(std::string from, std::string text, bool mine) {
    return make_chat_line(std::move(from), std::move(text), mine);
}

}  // namespace protocol
