// The state of one live session, shared under one mutex by the receive thread, the session
// commands, the upload threads and the session window; and the file transfers kept in it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message.h"
#include "session/video.h"

namespace session {

// A value behind its own mutex. `lock()` gives a handle through which the value is reached while
// the lock is held.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded() = default;
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Lock lock() { return Lock(mutex_, value_); }

    // Runs `change` on the value with the lock held and gives its result.
    template <class F>
    decltype(auto) with(F&& change) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(change)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

// Where a transfer stands: running (no text), done with a text (a download's saved path, an
// upload's answer from the host) or failed with the error text.
struct TransferStatus {
    enum Kind : std::uint8_t { Running, Done, Failed };
    Kind kind = Running;
    std::string text;

    static TransferStatus running() { return {}; }
    static TransferStatus done(std::string text) { return {Done, std::move(text)}; }
    static TransferStatus failed(std::string text) { return {Failed, std::move(text)}; }
    bool operator==(const TransferStatus&) const = default;
};

// One file transfer of the session, either direction.
struct Transfer {
    TransferStatus status;
    std::string name;        // the file name shown
    std::uint64_t done = 0;  // bytes sent or received so far
    std::uint64_t size = 0;  // total bytes
    std::uint32_t id = 0;    // unique within the session; uploads and downloads share the counter
    bool outgoing = false;   // true for an upload to the host
    bool operator==(const Transfer&) const = default;
};

// A short message for the session window and the monotonic time it was set.
struct Toast {
    std::string text;
    std::chrono::steady_clock::time_point since;
    bool operator==(const Toast&) const = default;
};

// Another viewer's request for control, waiting for this viewer's answer.
struct ControlRequestEntry {
    std::uint32_t id = 0;
    std::string name;
    bool operator==(const ControlRequestEntry&) const = default;
};

// The remote customer's answer about the assistant.
struct AiPermissionAnswer {
    bool allowed = false;
    std::string text;
    bool operator==(const AiPermissionAnswer&) const = default;
};

struct SessionState {
    std::string remote_description;
    std::vector<protocol::MonitorInfo> monitors;
    std::vector<protocol::ChatLine> chat;  // oldest first
    std::vector<Transfer> transfers;       // in the order they were started
    std::optional<std::string> controller;
    std::uint32_t viewers = 1;
    bool you_control = true;
    std::optional<Toast> toast;
    std::optional<protocol::Message::DirListing> listing;  // the newest remote folder listing
    std::optional<std::string> end_reason;                 // set once, when the session ends
    std::optional<std::string> notice;
    std::optional<ControlRequestEntry> pending_control_request;
    std::optional<AiPermissionAnswer> ai_permission;
    std::optional<Frame> frame;  // the newest decoded picture, taken by the window
    std::uint64_t frame_serial = 0;  // of the newest picture handed over
    std::uint64_t chat_received = 0;
    bool black = false;
    bool block_input = false;
    bool control_requested = false;
    bool guide_hidden = false;
    bool service_installed = false;
    std::uint8_t current_monitor = 0;

    // The first transfer with this id, or nothing.
    Transfer* transfer(std::uint32_t id);
    // Hands a picture to the window unless a newer one was handed over already (a picture scaled
    // again for a new size arrives after the decoder's next one). A picture without a serial
    // always goes.
    void offer_frame(Frame picture) {
        if (picture.serial != 0 && picture.serial <= frame_serial) return;
        frame_serial = std::max(frame_serial, picture.serial);
        frame = std::move(picture);
    }
    bool operator==(const SessionState&) const = default;
};

// The chat history a session keeps: the newest lines, at most this many. A host that floods the
// chat can't make the session hold more; the recording keeps every line it was given.
inline constexpr std::size_t max_chat_lines = 5000;

// Appends the line to `chat`; when the history is full, the oldest tenth of it goes first (so the
// cost of dropping stays small per line).
void add_chat_line(SessionState& state, protocol::ChatLine line);

using SharedState = std::shared_ptr<Guarded<SessionState>>;

inline SharedState make_state() { return std::make_shared<Guarded<SessionState>>(); }

}  // namespace session
