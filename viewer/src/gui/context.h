// What workers and the session engine need of the window: a thread-safe repaint request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace gui {

class Context {
public:
    virtual ~Context() = default;
    // Asks for one more frame as soon as possible; callable from any thread.
    virtual void request_repaint() = 0;
    // Asks for a frame after `delay` at the latest; callable from any thread.
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
};

using ContextHandle = std::shared_ptr<Context>;

// A context without a window: counts the requests (for tests and headless runs).
class CountingContext final : public Context {
public:
    void request_repaint() override { ++repaints; }
    void request_repaint_after(std::chrono::milliseconds) override { ++repaints; }
    std::atomic<long> repaints{0};
};

}  // namespace gui
