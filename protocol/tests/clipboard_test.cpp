#include "clipboard.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "channel_pair.h"
#include "log_capture.h"
#include "threads.h"

namespace clipboard {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing_support::LogCapture;
using testing_support::LoggedLine;

// A clipboard in memory; reading or setting can be made to fail.
class FakeClipboard final : public Layer {
public:
    std::optional<std::string> get_text() override {
        std::unique_lock lock(mutex_);
        ++reads_;
        read_.notify_all();
        if (read_fails_) return std::nullopt;
        // A held read has taken the text as it is now and answers only when released.
        const std::optional<std::string> taken = text_;
        read_.wait(lock, [&] { return !hold_reads_; });
        return taken;
    }
    // Reads wait (with the text they took) until release_reads.
    void hold_reads() {
        std::lock_guard lock(mutex_);
        hold_reads_ = true;
    }
    void release_reads() {
        {
            std::lock_guard lock(mutex_);
            hold_reads_ = false;
        }
        read_.notify_all();
    }
    std::expected<void, std::string> set_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        if (set_error_) return std::unexpected(*set_error_);
        text_ = std::string(text);
        return {};
    }
    // What the user copies locally.
    void copy(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    // Waits until the clipboard has been read `count` times in all.
    void wait_for_reads(int count) {
        std::unique_lock lock(mutex_);
        read_.wait(lock, [&] { return reads_ >= count; });
    }
    void fail_reads(bool fail) {
        std::lock_guard lock(mutex_);
        read_fails_ = fail;
    }
    void fail_sets(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        set_error_ = std::move(error);
    }

private:
    std::mutex mutex_;
    std::condition_variable read_;
    std::optional<std::string> text_;
    bool read_fails_ = false;
    bool hold_reads_ = false;
    std::optional<std::string> set_error_;
    int reads_ = 0;
};

// A session's outgoing side over a real encrypted connection, with a fake clipboard and a
// switchable control flag; the test drives the watcher's polls itself.
struct Session {
    channel_pair::Pair pair = channel_pair::open();
    std::optional<protocol::Outbox> outbox = protocol::start_session_threads(std::move(pair.viewer.sender));
    std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
    LastText slot = std::make_shared<LastTextCell>(fake);
    std::shared_ptr<std::atomic<bool>> control = std::make_shared<std::atomic<bool>>(true);
    InControlPredicate in_control = [control = control] { return control->load(); };

    bool poll() { return watcher_poll(outbox->weak(), slot, in_control); }

    // The next Clipboard text the host receives.
    std::string received() {
        auto message = protocol::recv_message_encrypted(pair.host.receiver);
        if (!message) {
            ADD_FAILURE() << message.error().text;
            return {};
        }
        const auto* clipboard = message->get<Message::Clipboard>();
        if (clipboard == nullptr) {
            ADD_FAILURE() << "not a Clipboard message";
            return {};
        }
        return clipboard->text;
    }

    // Proves that nothing was sent before: a fresh text is copied and must be the next message.
    void expect_nothing_sent_before_marker(std::string marker) {
        fake->copy(marker);
        ASSERT_TRUE(poll());
        EXPECT_EQ(received(), marker);
    }
};

TEST(Clipboard, TextPresentAtTheStartIsNotSent) {
    Session s;
    s.fake->copy("already there");
    remember_current_text(s.slot);
    ASSERT_TRUE(s.poll());
    s.expect_nothing_sent_before_marker("marker");
}

TEST(Clipboard, ChangedTextIsSentOnceAndTheSameTextNotAgain) {
    Session s;
    remember_current_text(s.slot);  // empty clipboard
    s.fake->copy("first");
    LogCapture log;
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(s.received(), "first");
    // Copying the same text again changes nothing.
    s.fake->copy("first");
    ASSERT_TRUE(s.poll());
    ASSERT_TRUE(s.poll());
    s.fake->copy("\xc3\xa9t\xc3\xa9");  // three characters in five bytes
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(s.received(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{{"DEBUG", "-", "clipboard: local text changed, sending 5 chars"},
                                                    {"DEBUG", "-", "clipboard: local text changed, sending 3 chars"}}));
}

TEST(Clipboard, TextFromTheHostIsNotSentBack) {
    Session s;
    remember_current_text(s.slot);
    LogCapture log;
    apply_remote_text(s.slot, "from the host");
    EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{{"DEBUG", "-", "clipboard: received 13 chars from the other side"}}));
    EXPECT_EQ(s.fake->text(), "from the host");
    ASSERT_TRUE(s.poll());
    ASSERT_TRUE(s.poll());
    s.expect_nothing_sent_before_marker("marker");
}

TEST(Clipboard, AReadOverlappingTextFromTheHostDoesNotSendTheOldTextBack) {
    // The watcher reads the clipboard just before the host's text reaches it and gets its answer
    // just after: that old local text is no local change and must not go back over the host's.
    Session s;
    s.fake->copy("old local");
    remember_current_text(s.slot);
    s.fake->hold_reads();
    std::optional<bool> polled;
    std::thread watcher = protocol::spawn("", [&] { polled = s.poll(); });
    s.fake->wait_for_reads(2);  // remember_current_text's, then the poll's
    apply_remote_text(s.slot, "from the host");
    s.fake->release_reads();
    watcher.join();
    EXPECT_EQ(polled, true);
    EXPECT_EQ(s.fake->text(), "from the host");
    ASSERT_TRUE(s.poll());
    s.expect_nothing_sent_before_marker("marker");
}

TEST(Clipboard, TextWithANulByteDoesNotBounceBackCutShort) {
    Session s;
    remember_current_text(s.slot);
    apply_remote_text(s.slot, std::string("before\0after", 12));
    // The local clipboard can't hold the NUL: it keeps what comes before it.
    EXPECT_EQ(s.fake->text(), "before");
    ASSERT_TRUE(s.poll());
    s.expect_nothing_sent_before_marker("marker");
}

TEST(Clipboard, ChangeWhileNotInControlIsNeverSent) {
    Session s;
    remember_current_text(s.slot);
    *s.control = false;
    s.fake->copy("private");
    LogCapture log;
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(log.lines(), (std::vector<LoggedLine>{{"DEBUG", "-", "clipboard: local text changed, not shared (not in control)"}}));
    // Control comes back: the remembered text still isn't sent; the next change is.
    *s.control = true;
    ASSERT_TRUE(s.poll());
    s.expect_nothing_sent_before_marker("next change");
}

TEST(Clipboard, SizeLimitInBothDirections) {
    Session s;
    remember_current_text(s.slot);
    const std::string too_long(max_text_bytes + 1, 'x');
    const std::string longest(max_text_bytes, 'y');

    s.fake->copy(too_long);
    LogCapture log;
    ASSERT_TRUE(s.poll());
    ASSERT_TRUE(s.poll());  // not remembered, so looked at again, and still nothing
    apply_remote_text(s.slot, too_long);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(s.fake->text(), too_long);  // the received text changed nothing

    s.fake->copy(longest);
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(s.received(), longest);

    apply_remote_text(s.slot, std::string(max_text_bytes, 'z'));
    EXPECT_EQ(s.fake->text(), std::string(max_text_bytes, 'z'));
}

TEST(Clipboard, FailuresOfTheClipboard) {
    Session s;
    s.fake->copy("local");
    remember_current_text(s.slot);
    // A failed read skips the poll.
    s.fake->fail_reads(true);
    ASSERT_TRUE(s.poll());
    s.fake->fail_reads(false);

    // A failed set is logged; the unchanged local text then counts as a local change.
    s.fake->fail_sets("clipboard busy");
    LogCapture log;
    apply_remote_text(s.slot, "remote");
    EXPECT_TRUE(log.has("WARN ", "clipboard: couldn't set local clipboard: clipboard busy")) << log.text();
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(s.received(), "local");
}

TEST(Clipboard, ATextDroppedAtTheQueuesLimitIsSentOnceTheHostReadsAgain) {
    // The host reads nothing for a while: the connection's buffers fill, then the priority queue up
    // to its limit, and a change copied then is dropped. The watcher goes on, and the text reaches
    // the host once it reads again, before the next change.
    Session s;
    remember_current_text(s.slot);
    const std::string filler(max_text_bytes, 'f');
    std::size_t queued = 0;
    // Filled until a send is refused, also after a pause in which the sender could have taken more.
    for (int round = 0, accepted = 1; accepted > 0 && round < 100; ++round) {
        accepted = 0;
        while (s.outbox->send(Message::Clipboard{filler})) ++accepted;
        queued += static_cast<std::size_t>(accepted);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(s.outbox->send(Message::Clipboard{filler}));

    const std::string dropped(max_text_bytes, 'd');  // as long as a filler, so it can't fit either
    s.fake->copy(dropped);
    EXPECT_TRUE(s.poll());
    EXPECT_FALSE(s.outbox->sender_ended());
    // A small message still fits: it comes right after the fillers, so the copied text was not queued.
    ASSERT_TRUE(s.outbox->send(Message::Clipboard{"marker"}));
    for (std::size_t n = 0; n < queued; ++n) ASSERT_EQ(s.received(), filler) << n;
    EXPECT_EQ(s.received(), "marker");

    // The next polls send the text that was dropped, once, and then the next change.
    ASSERT_TRUE(s.poll());
    ASSERT_TRUE(s.poll());
    s.fake->copy("next change");
    ASSERT_TRUE(s.poll());
    EXPECT_EQ(s.received(), dropped);
    EXPECT_EQ(s.received(), "next change");
}

TEST(Clipboard, PollStopsWhenTheSenderIsGone) {
    auto fake = std::make_shared<FakeClipboard>();
    auto slot = std::make_shared<LastTextCell>(fake);
    auto [outbox, receiver] = protocol::outbox_channel();
    remember_current_text(slot);
    receiver.close();
    fake->copy("new");
    EXPECT_FALSE(watcher_poll(outbox.weak(), slot, [] { return true; }));
}

TEST(Clipboard, WatcherEndsWithItsSession) {
    // Run by hand on a joinable thread: it ends once the session's Outbox copies are gone,
    // even while the clipboard never changes.
    {
        Session s;
        std::thread watcher = protocol::spawn("", [weak = s.outbox->weak(), slot = s.slot, in_control = s.in_control] {
            watcher_thread_main(weak, slot, in_control, 1ms);
        });
        s.outbox.reset();
        watcher.join();
    }
    // Started as the session starts it: the watcher doesn't keep the sender alive, so dropping
    // the session's Outbox ends the sender, which shuts the connection down.
    Session s;
    LastText slot = start_watcher(*s.outbox, s.in_control, s.fake, 1ms);
    s.fake->wait_for_reads(1);  // the text at the start has been looked at
    s.fake->copy("sent while the session runs");
    EXPECT_EQ(s.received(), "sent while the session runs");
    s.outbox.reset();
    auto end = protocol::recv_message_encrypted(s.pair.host.receiver);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, protocol::ErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace clipboard
