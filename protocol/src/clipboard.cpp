#include "clipboard.h"

#include <thread>

#include "applog.h"
#include "threads.h"
#include "unicode.h"

namespace clipboard {

namespace {

std::optional<std::string> read_clipboard(const LastText& slot) {
    return slot->layer->get_text();
}

}  // namespace

LastText start_watcher(const protocol::Outbox& outbox, InControlPredicate in_control, std::shared_ptr<Layer> layer,
                       std::chrono::milliseconds interval) {
    auto slot = std::make_shared<LastTextCell>(std::move(layer));
    protocol::spawn_detached("", [weak = outbox.weak(), slot, in_control = std::move(in_control), interval] {
        watcher_thread_main(weak, slot, in_control, interval);
    });
    return slot;
}

void watcher_thread_main(protocol::WeakOutbox outbox, LastText slot, InControlPredicate in_control,
                         std::chrono::milliseconds interval) {
    remember_current_text(slot);
    for (;;) {
        std::this_thread::sleep_for(interval);
        if (!watcher_poll(outbox, slot, in_control)) return;
    }
}

void remember_current_text(const LastText& slot) {
    std::optional<std::string> text = read_clipboard(slot);
    if (!text) return;
    std::lock_guard lock(slot->mutex);
    slot->text = std::move(*text);
}

bool watcher_poll(const protocol::WeakOutbox& outbox, const LastText& slot, const InControlPredicate& in_control) {
    // The session is over once every copy of its Outbox is gone.
    if (!outbox.lock()) return false;
    std::uint64_t remote_before = 0;
    {
        std::lock_guard lock(slot->mutex);
        if (slot->applying) return true;
        remote_before = slot->remote_texts;
    }
    std::optional<std::string> text = read_clipboard(slot);
    if (!text) return true;
    {
        std::lock_guard lock(slot->mutex);
        // A host text handed over meanwhile may not have been on the clipboard when it was read:
        // the reading could be the old local text, which must not go back over the host's.
        if (slot->applying || slot->remote_texts != remote_before) return true;
        if (text->size() > max_text_bytes || slot->text == *text) return true;
        slot->text = *text;
    }
    // The slot is released before the predicate runs: it takes the session state's lock.
    if (!in_control()) {
        applog::debug("clipboard: local text changed, not shared (not in control)");
        return true;
    }
    auto queue = outbox.lock();
    if (!queue) return false;
    applog::debug("clipboard: local text changed, sending {} chars", unicode::count_chars(*text));
    if (queue->send(protocol::Message::Clipboard{std::move(*text)})) return true;
    if (queue->sender_ended()) return false;
    // Dropped at the queue's limit while the session goes on (the host hasn't read for a while):
    // the text is forgotten again, so that a later poll offers it once more. A text from the host
    // stored since then stays.
    std::lock_guard lock(slot->mutex);
    if (!slot->applying && slot->remote_texts == remote_before) slot->text.reset();
    return true;
}

void apply_remote_text(const LastText& slot, std::string_view text) {
    if (text.size() > max_text_bytes) return;
    applog::debug("clipboard: received {} chars from the other side", unicode::count_chars(text));
    const std::string_view held = text.substr(0, text.find('\0'));
    {
        std::lock_guard lock(slot->mutex);
        slot->text = std::string(held);
        slot->applying = true;
        ++slot->remote_texts;
    }
    auto set = slot->layer->set_text(held);
    {
        std::lock_guard lock(slot->mutex);
        slot->applying = false;
    }
    if (!set) applog::warn("clipboard: couldn't set local clipboard: {}", set.error());
}

}  // namespace clipboard
