// Keeps the local and the remote text clipboard in step during a session: a watcher sends local
// changes while this viewer has control, and text from the host is put on the local clipboard
// without bouncing back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "outbox.h"

namespace clipboard {

// Texts longer than this (in UTF-8 bytes) are neither sent nor applied.
inline constexpr std::size_t max_text_bytes = 1'000'000;
inline constexpr std::chrono::milliseconds poll_interval{400};

// The local clipboard's text. Callable from any thread.
class Layer {
public:
    virtual ~Layer() = default;
    // The clipboard's text; absent when it holds no text or can't be read.
    virtual std::optional<std::string> get_text() = 0;
    // Puts the text on the clipboard, or gives an error text.
    virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

// The last-text slot of one session: the clipboard text this side last saw or set, shared by
// the watcher, the receive loop and the session; and the clipboard it belongs to.
struct LastTextCell {
    explicit LastTextCell(std::shared_ptr<Layer> layer) : layer(std::move(layer)) {}
    std::mutex mutex;
    std::optional<std::string> text;
    // Texts from the host handed to the clipboard so far, and whether one is being handed over
    // now. A poll that overlapped either may have read the clipboard before the host's text was
    // on it, so its reading doesn't count as a local change.
    std::uint64_t remote_texts = 0;
    bool applying = false;
    const std::shared_ptr<Layer> layer;
};
using LastText = std::shared_ptr<LastTextCell>;

// Asked before a local change is sent: true while this viewer has control.
using InControlPredicate = std::function<bool()>;

// Makes the session's slot and starts the unnamed watcher thread on it. The watcher holds no
// copy of the Outbox between polls: it ends at its next poll once the session's Outbox copies
// are all gone, or when a send fails because the sender has ended.
LastText start_watcher(const protocol::Outbox& outbox, InControlPredicate in_control, std::shared_ptr<Layer> layer,
                       std::chrono::milliseconds interval = poll_interval);

// The watcher's body: remembers the text on the clipboard at the start without sending it, then
// polls every `interval` until watcher_poll says to stop.
void watcher_thread_main(protocol::WeakOutbox outbox, LastText slot, InControlPredicate in_control,
                         std::chrono::milliseconds interval = poll_interval);

// Notes the clipboard's current text in the slot, without sending it (the watcher's first step).
void remember_current_text(const LastText& slot);

// One poll: reads the clipboard and, when the text is new and not too long, remembers it and
// sends it as Clipboard while in control. A text the queue drops at its limit is forgotten, so the
// next poll sends it again. False when the watcher must end (the session's Outbox is gone or its
// sender has ended).
bool watcher_poll(const protocol::WeakOutbox& outbox, const LastText& slot, const InControlPredicate& in_control);

// Puts text from the host on the local clipboard, remembering it first so the watcher doesn't
// send it back. Texts over the limit are ignored. The local clipboard holds no NUL character, so
// the text is kept up to its first NUL both in the slot and on the clipboard.
void apply_remote_text(const LastText& slot, std::string_view text);

}  // namespace clipboard
