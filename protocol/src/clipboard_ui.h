// The real clipboard layer: SDL2's clipboard, whose calls must run on the UI thread. Other
// threads queue a request and wait for the UI thread, which serves the queue once per frame.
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

// SDL2's clipboard (SDL_HasClipboardText / SDL_GetClipboardText / SDL_SetClipboardText); needs
// SDL's video subsystem, on the thread that initialised it.
Backend sdl_backend();

class UiThreadLayer final : public Layer {
public:
    // `wake` asks the UI for a frame soon (the GUI context's repaint request); a request not
    // served within `wait_limit` fails.
    explicit UiThreadLayer(Backend backend = sdl_backend(), std::function<void()> wake = {},
                           std::chrono::milliseconds wait_limit = std::chrono::seconds(2));
    ~UiThreadLayer() override;

    // From any thread; on the serving thread itself the backend is called directly.
    std::optional<std::string> get_text() override;
    std::expected<void, std::string> set_text(std::string_view text) override;

    // On the UI thread, once per frame: runs every queued request.
    void serve();
    // The UI is going away: waiting and later requests fail at once.
    void close();

private:
    struct Request;
    std::shared_ptr<Request> submit(bool is_set, std::string text);
    bool on_serving_thread();

    Backend backend_;
    std::function<void()> wake_;
    std::chrono::milliseconds wait_limit_;
    std::mutex mutex_;
    std::condition_variable served_;
    std::deque<std::shared_ptr<Request>> queue_;
    std::optional<std::thread::id> serving_thread_;
    bool closed_ = false;
};

}  // namespace clipboard
