// The real clipboard layer: the desktop's clipboard, whose calls must run on the UI thread, which serves
// the other threads' requests once per frame. Reading waits for the UI thread (at most a time
// limit); setting never waits: the text is handed over and put on the clipboard at the next serve,
// so a receive thread never stalls behind a busy UI.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clipboard.h"

namespace clipboard {

// What the UI thread runs for a request.
struct Backend {
    std::function<std::optional<std::string>()> get_text;
    std::function<std::expected<void, std::string>(const std::string& text)> set_text;
};

// The desktop's clipboard: its text read in any size and set (platform::clipboard); needs SDL's
// video subsystem, on the thread that initialised it.
Backend desktop_backend();

class UiThreadLayer final : public Layer {
public:
    // `wake` asks the UI for a frame soon (the GUI context's repaint request); a read not served
    // within `wait_limit` fails.
    explicit UiThreadLayer(Backend backend = desktop_backend(), std::function<void()> wake = {},
                           std::chrono::milliseconds wait_limit = std::chrono::seconds(2));
    ~UiThreadLayer() override;

    // From any thread; on the serving thread itself the backend is called directly.
    std::optional<std::string> get_text() override;
    // From another thread: keeps the text for the next serve (replacing a text not yet applied)
    // and returns at once; fails only once the UI has gone. A failure to apply it is logged then
    // as the WARN line "clipboard: couldn't set local clipboard: {}".
    std::expected<void, std::string> set_text(std::string_view text) override;

    // On the UI thread, once per frame: applies the text handed over, then answers the reads.
    void serve();
    // The UI is going away: waiting and later requests fail at once.
    void close();

private:
    struct Request;
    std::shared_ptr<Request> submit();
    bool on_serving_thread();

    Backend backend_;
    std::function<void()> wake_;
    std::chrono::milliseconds wait_limit_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::deque<std::shared_ptr<Request>> queue_;  // reads waiting for an answer
    std::optional<std::string> pending_set_;       // the newest text handed over, not yet applied
    std::optional<std::thread::id> serving_thread_;
    bool closed_ = false;
};

}  // namespace clipboard
