/*
 * Carries clipboard calls from other threads to the thread that runs serve(), through state
 * guarded by one mutex. A read is queued as a shared Request, and its caller sleeps until serve()
 * marks it done, close() runs or the wait limit passes; a text to set just replaces the pending
 * one. serve() takes both out under the lock and then calls the backend without it. Closing is
 * final, as nothing clears closed_ again.
 */
#include "clipboard_ui.h"

#include "applog.h"
#include "clipboard_text.h"

namespace clipboard {

namespace {

constexpr const char* unavailable_text = "the clipboard isn't available (the window is closed)";

}  // namespace

Backend desktop_backend() {
    Backend backend;
    backend.get_text = []() -> std::optional<std::string> { return platform::clipboard::read_text(); };
    backend.set_text = [](const std::string& text) { return platform::clipboard::write_text(text); };
    return backend;
}

struct UiThreadLayer::Request {
    bool done = false;
    std::optional<std::string> got;
};

UiThreadLayer::UiThreadLayer(Backend backend, std::function<void()> wake, std::chrono::milliseconds wait_limit)
    : backend_(std::move(backend)), wake_(std::move(wake)), wait_limit_(wait_limit) {}

UiThreadLayer::~UiThreadLayer() { close(); }

// Until the first serve() the stored id is absent and equals no thread's, so even the UI thread's
// calls are queued before then.
bool UiThreadLayer::on_serving_thread() {
    std::lock_guard lock(mutex_);
    return serving_thread_ == std::this_thread::get_id();
}

std::shared_ptr<UiThreadLayer::Request> UiThreadLayer::submit() {
    auto request = std::make_shared<Request>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return nullptr;
        queue_.push_back(request);
    }
    // Called with the lock released, so a wake that leads straight into serve() doesn't block on
    // mutex_.
    if (wake_) wake_();
    std::unique_lock lock(mutex_);
    served_.wait_for(lock, wait_limit_, [&] { return request->done || closed_; });
    if (!request->done && !closed_) {
        // Not served in time: take it back so the UI doesn't run it later. One the UI has already
        // taken is running now; its answer is waited for.
        if (std::erase(queue_, request) != 0) return nullptr;
        served_.wait(lock, [&] { return request->done || closed_; });
    }
    // close() ended the wait before an answer came. serve() may still hold this request and fill
    // it in later; shared ownership keeps it alive for that.
    if (!request->done) return nullptr;
    return request;
}

std::optional<std::string> UiThreadLayer::get_text() {
    if (on_serving_thread()) return backend_.get_text();
    auto request = submit();
    if (!request) return std::nullopt;
    return std::move(request->got);
}

std::expected<void, std::string> UiThreadLayer::set_text(std::string_view text) {
    if (on_serving_thread()) return backend_.set_text(std::string(text));
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(std::string(unavailable_text));
        pending_set_ = std::string(text);
    }
    if (wake_) wake_();
    return {};
}

void UiThreadLayer::serve() {
    std::optional<std::string> set;
    std::deque<std::shared_ptr<Request>> pending;
    {
        std::lock_guard lock(mutex_);
        serving_thread_ = std::this_thread::get_id();
        if (closed_) return;
        // Swapping empties the members, so each text and read is taken once; what arrives while
        // the backend runs stays for the next serve().
        set.swap(pending_set_);
        pending.swap(queue_);
    }
    // The backend runs without the lock. The text goes first, so that every read answered from
    // here on sees it.
    if (set) {
        if (auto applied = backend_.set_text(*set); !applied) {
            applog::warn("clipboard: couldn't set local clipboard: {}", applied.error());
        }
    }
    if (pending.empty()) return;
    for (const auto& request : pending) {
        auto result = backend_.get_text();
        std::lock_guard lock(mutex_);
        request->got = std::move(result);
        request->done = true;
    }
    served_.notify_all();
}

void UiThreadLayer::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        pending_set_.reset();
    }
    served_.notify_all();
}

}  // namespace clipboard
