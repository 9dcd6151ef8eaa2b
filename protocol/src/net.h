// Connection helpers shared by the connect sequence, the receive loop and the home window: the
// computer's name, TCP keepalive, the connect watchdog, the texts of a lost connection, the
// grouped form of an ID and white-space collapsing.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "message.h"

namespace protocol {

// The name this computer introduces itself with: $COMPUTERNAME, else $HOSTNAME (a value that
// isn't valid UTF-8 counts as unset), returned unchanged when it holds anything but white space;
// else the trimmed text of `hostname_file`; else "Viewer". Never empty.
std::string computer_name(const std::filesystem::path& hostname_file = "/etc/hostname");

// Keepalive on the TCP socket: first probe after 15 s without traffic, then every 5 s; and data
// left unacknowledged for 60 s (TCP_USER_TIMEOUT) fails the connection with a time-out. A failure
// is logged at DEBUG and otherwise ignored.
void enable_keepalive(int socket);

// The user-facing text of a lost connection, chosen by the error's kind.
std::string connection_error_text(const IoError& error);

// The display form of an ID: runs of three bytes joined by single blanks ("123 456 789"); a run
// that isn't valid UTF-8 by itself becomes empty.
std::string group_in_threes(std::string_view id);

// The words of the text (split on Unicode white space) joined with one blank each.
std::string collapse_whitespace(std::string_view text);

// A chat line stamped with the hours and minutes of `clock_text` ("HH:MM:SS", the local clock by
// default). ChatLine::make uses the local clock.
ChatLine make_chat_line(std::string from, std::string text, bool mine,
                        const std::function<std::string()>& clock_text = {});

namespace detail {
struct WatchdogSignal;  // the one-shot channel between a Watchdog handle and its thread
}

// The receiving end of a watchdog's channel, owned by the watchdog thread.
struct WatchdogReceiver {
    std::shared_ptr<detail::WatchdogSignal> signal;
};

// The handle of a running watchdog. Cancelling it, or dropping it, stops the watchdog without
// touching the connection; it does nothing once the watchdog has expired.
class Watchdog {
public:
    Watchdog() = default;
    explicit Watchdog(std::shared_ptr<detail::WatchdogSignal> signal) : signal_(std::move(signal)) {}
    Watchdog(Watchdog&& other) noexcept = default;
    Watchdog& operator=(Watchdog&& other) noexcept;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { release(); }

    // Stops the watchdog and gives the handle up.
    void cancel() && { release(); }
    // The same as cancelling; afterwards the handle is empty.
    void release();
    // True until the handle has been cancelled or released.
    bool present() const { return signal_ != nullptr; }

private:
    std::shared_ptr<detail::WatchdogSignal> signal_;
};

// A new channel: the handle and the receiving end for watchdog_thread_main.
std::pair<Watchdog, WatchdogReceiver> watchdog_channel();

// The watchdog thread's body: waits at most `limit` for the handle to be cancelled or dropped.
// Then it closes `duplicate` (a handle of its own on the connection, -1 for none). When the limit
// passes first it logs "<name>: no answer within <s>s — closing the connection" at INFO and shuts
// the connection down in both directions before closing the duplicate, which makes a read blocked
// on the connection fail at once.
void watchdog_thread_main(WatchdogReceiver receiver, std::chrono::milliseconds limit, std::string name,
                          int duplicate);

// Starts an unnamed watchdog thread on a duplicate of `socket` (without one when duplicating
// fails: it still logs but can't close anything). A thread that can't be started is the panic
// "failed to spawn thread".
Watchdog start_watchdog(int socket, std::chrono::milliseconds limit, std::string name);

}  // namespace protocol
