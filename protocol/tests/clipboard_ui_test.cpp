#include "clipboard_ui.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <SDL.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "threads.h"

extern char** environ;

namespace clipboard {
namespace {

using namespace std::chrono_literals;

// A clipboard in memory standing in for SDL's, counting the calls and the threads they run on.
struct MemoryBackend {
    std::mutex mutex;
    std::optional<std::string> text;
    int calls = 0;
    std::thread::id last_thread;

    Backend backend() {
        Backend b;
        b.get_text = [this] {
            std::lock_guard lock(mutex);
            ++calls;
            last_thread = std::this_thread::get_id();
            return text;
        };
        b.set_text = [this](const std::string& value) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            ++calls;
            last_thread = std::this_thread::get_id();
            if (value == "refuse") return std::unexpected(std::string("refused"));
            text = value;
            return {};
        };
        return b;
    }
};

// Serves the layer on this thread until `done` is set.
void serve_until(UiThreadLayer& layer, const std::atomic<bool>& done) {
    while (!done) {
        layer.serve();
        std::this_thread::yield();
    }
}

TEST(ClipboardUi, RequestsFromOtherThreadsRunOnTheServingThread) {
    MemoryBackend memory;
    std::atomic<int> wakes = 0;
    UiThreadLayer layer(memory.backend(), [&] { ++wakes; }, std::chrono::hours(1));
    std::atomic<bool> done = false;
    std::optional<std::string> got;
    std::optional<std::string> after_refused;
    testing_support::LogCapture log;
    std::thread worker = protocol::spawn("", [&] {
        EXPECT_TRUE(layer.set_text("h\xc3\xa9llo"));
        got = layer.get_text();
        // A set the clipboard refuses is reported in the log when the UI applies it.
        EXPECT_TRUE(layer.set_text("refuse"));
        after_refused = layer.get_text();
        done = true;
    });
    serve_until(layer, done);
    worker.join();
    EXPECT_EQ(got, "h\xc3\xa9llo");
    EXPECT_EQ(after_refused, "h\xc3\xa9llo");
    EXPECT_EQ(log.count("WARN ", "clipboard: couldn't set local clipboard: refused"), 1);
    EXPECT_EQ(memory.calls, 4);
    EXPECT_EQ(memory.last_thread, std::this_thread::get_id());
    EXPECT_EQ(wakes, 4);

    // On the serving thread itself the backend is called at once.
    EXPECT_EQ(layer.get_text(), "h\xc3\xa9llo");
}

TEST(ClipboardUi, ASetNeverWaitsAndTheNewestTextIsAppliedAtTheNextServe) {
    // The UI is busy (nothing serves): the receive thread hands texts over without waiting, and
    // only the newest reaches the clipboard once the UI serves again.
    MemoryBackend memory;
    memory.text = "local";
    std::atomic<int> wakes = 0;
    UiThreadLayer layer(memory.backend(), [&] { ++wakes; }, std::chrono::hours(1));
    std::thread receiver = protocol::spawn("", [&] {
        EXPECT_TRUE(layer.set_text("first"));
        EXPECT_TRUE(layer.set_text("second"));
    });
    receiver.join();  // returned without any serve
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(memory.calls, 0);
    layer.serve();
    EXPECT_EQ(memory.text, "second");
    EXPECT_EQ(memory.calls, 1);
    layer.serve();
    EXPECT_EQ(memory.calls, 1);
}

TEST(ClipboardUi, AnUnservedReadFailsAndIsNotRunLater) {
    MemoryBackend memory;
    memory.text = "x";
    UiThreadLayer layer(memory.backend(), {}, 5ms);
    std::optional<std::string> got = "unset";
    std::thread worker = protocol::spawn("", [&] { got = layer.get_text(); });
    worker.join();
    EXPECT_EQ(got, std::nullopt);
    layer.serve();
    EXPECT_EQ(memory.calls, 0);
    EXPECT_EQ(memory.text, "x");
}

TEST(ClipboardUi, AReadTheUiIsRunningWhenTheWaitEndsGivesItsAnswer) {
    // The UI takes the read in time but the clipboard is slow to answer: the caller gets the
    // answer, not a failure.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    Backend slow;
    slow.get_text = [&]() -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return "slow";
    };
    slow.set_text = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    UiThreadLayer layer(slow, {}, 1s);
    // The UI serves before the read is made, so it takes the read well within the limit.
    std::atomic<bool> serving = false;
    std::atomic<bool> stop = false;
    std::thread ui = protocol::spawn("", [&] {
        while (!stop) {
            layer.serve();
            serving = true;
            std::lock_guard lock(mutex);
            if (entered) return;
        }
    });
    while (!serving) std::this_thread::yield();
    std::optional<std::optional<std::string>> result;
    std::thread worker = protocol::spawn("", [&] { result = layer.get_text(); });
    bool taken = false;
    {
        std::unique_lock lock(mutex);
        taken = changed.wait_for(lock, 20s, [&] { return entered; });
    }
    if (!taken) {
        stop = true;
        ui.join();
        worker.join();
        FAIL() << "the UI thread didn't take the read within 20 s";
    }
    std::this_thread::sleep_for(2s);  // well past the caller's wait limit
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    ui.join();
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "slow");
}

TEST(ClipboardUi, CloseFailsWaitingAndLaterRequests) {
    MemoryBackend memory;
    UiThreadLayer layer(memory.backend(), {}, std::chrono::hours(1));
    std::atomic<bool> waiting = false;
    std::optional<std::string> got = "unset";
    std::thread worker = protocol::spawn("", [&] {
        waiting = true;
        got = layer.get_text();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // let the request reach the queue
    layer.close();
    worker.join();
    EXPECT_EQ(got, std::nullopt);
    const auto late = layer.set_text("late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the clipboard isn't available (the window is closed)");
    layer.serve();
    EXPECT_EQ(memory.calls, 0);
}

// A private X server for the real SDL clipboard.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char buffer[32] = {};
        std::size_t length = 0;
        while (pid_ > 0 && length < sizeof buffer - 1) {
            const ssize_t got = ::read(fds[0], buffer + length, sizeof buffer - 1 - length);
            if (got <= 0) break;
            length += static_cast<std::size_t>(got);
            if (buffer[length - 1] == '\n') break;
        }
        ::close(fds[0]);
        if (length > 0) display_ = ":" + std::string(buffer, buffer + length - 1);
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(ClipboardUi, RealSdlClipboardUnderAnXServer) {
    Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb didn't start";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    {
        UiThreadLayer layer;  // the SDL backend
        std::atomic<bool> done = false;
        std::optional<std::string> empty = "unset";
        std::optional<std::string> got;
        std::thread worker = protocol::spawn("", [&] {
            empty = layer.get_text();
            EXPECT_TRUE(layer.set_text("copied \xe2\x82\xac 1"));
            got = layer.get_text();
            done = true;
        });
        serve_until(layer, done);
        worker.join();
        EXPECT_EQ(empty, std::nullopt);  // nothing on a fresh server's clipboard
        EXPECT_EQ(got, "copied \xe2\x82\xac 1");
    }
    SDL_Quit();
}

}  // namespace
}  // namespace clipboard
