#include "outbox.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel_pair.h"
#include "codec.h"
#include "log_capture.h"
#include "threads.h"

namespace protocol {
namespace {

using namespace std::chrono_literals;

Message key(std::string name) {
    return Message::Key{std::move(name), true};
}

Message piece(std::uint32_t n) {
    return Message::FileChunk{n, Bytes(100, static_cast<std::uint8_t>(n))};
}

// Reads the next message the viewer's side wrote; fails the test when none comes.
Message next_from_viewer(channel_pair::Pair& pair) {
    auto message = recv_message_encrypted(pair.host.receiver);
    EXPECT_TRUE(message) << (message ? "" : message.error().text);
    return message ? std::move(*message) : Message{Message::KeyframeRequest{}};
}

// True when the viewer's side has ended the stream (its sender shut the connection down).
bool viewer_closed(channel_pair::Pair& pair) {
    auto message = recv_message_encrypted(pair.host.receiver);
    return !message && message.error().kind == ErrorKind::UnexpectedEof;
}

// The scheduler state of one of this process's threads ('R' running, 'S' sleeping, ...), read
// from /proc; '?' when it can't be read.
char thread_state(pid_t thread) {
    std::FILE* file = std::fopen(fmt::format("/proc/self/task/{}/stat", thread).c_str(), "r");
    if (file == nullptr) return '?';
    char line[512] = {};
    const std::size_t got = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    const std::string_view text(line, got);
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string_view::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

TEST(Outbox, FullBulkQueueBlocksBulkButNotPriorityAndPriorityLeavesFirst) {
    auto pair = channel_pair::open();
    auto [first_copy, receiver] = outbox_channel();
    std::optional<Outbox> holder = std::move(first_copy);
    const Outbox& outbox = *holder;
    // No sender runs yet: sixteen pieces fit without waiting.
    for (std::uint32_t n = 0; n < 16; ++n) ASSERT_TRUE(outbox.send_bulk(piece(n)));

    std::atomic<pid_t> uploader_thread = 0;
    std::atomic<bool> seventeenth_returned = false;
    std::thread uploader = spawn("", [&, outbox = outbox] {
        uploader_thread = ::gettid();
        EXPECT_TRUE(outbox.send_bulk(piece(16)));
        seventeenth_returned = true;
    });
    // The uploader is seen asleep inside the 17th send_bulk (the only place it can sleep), and
    // the send hasn't returned.
    bool asleep = false;
    for (int i = 0; i < 10'000 && !asleep; ++i) {
        asleep = uploader_thread != 0 && thread_state(uploader_thread) == 'S';
        if (!asleep) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(asleep);
    EXPECT_FALSE(seventeenth_returned);
    // A priority message doesn't wait while the bulk queue is full, and frees no room.
    ASSERT_TRUE(outbox.send(key("a")));
    EXPECT_EQ(thread_state(uploader_thread), 'S');
    EXPECT_FALSE(seventeenth_returned);

    std::thread sender = spawn("sender", [receiver = std::make_shared<OutboxReceiver>(std::move(receiver)),
                                          half = std::make_shared<ChannelHalf>(std::move(pair.viewer.sender))] {
        sender_thread_main(std::move(*receiver), std::move(*half));
    });
    // The key, put after all the pieces, leaves before them; the pieces keep their order. Once the
    // sender has taken half of the pieces, the 17th send returns.
    EXPECT_EQ(next_from_viewer(pair), key("a"));
    EXPECT_EQ(next_from_viewer(pair), piece(0));
    for (int i = 0; i < 10'000 && !seventeenth_returned; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(seventeenth_returned);
    for (std::uint32_t n = 1; n < 17; ++n) EXPECT_EQ(next_from_viewer(pair), piece(n)) << n;
    uploader.join();

    holder.reset();  // the last copy
    EXPECT_TRUE(viewer_closed(pair));
    sender.join();
}

TEST(Outbox, SenderGoneFailsEverySendAndWakesABlockedBulkSend) {
    auto [outbox, receiver] = outbox_channel();
    for (std::uint32_t n = 0; n < 16; ++n) ASSERT_TRUE(outbox.send_bulk(piece(n)));
    std::atomic<bool> result = true;
    std::thread uploader = spawn("", [&, outbox = outbox] { result = outbox.send_bulk(piece(16)); });
    std::this_thread::sleep_for(20ms);  // let the uploader start waiting
    receiver.close();
    uploader.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(outbox.send(key("b")));
    EXPECT_FALSE(outbox.send_bulk(piece(17)));
}

TEST(Outbox, HostClosingStopsTheSenderWithOneDebugLine) {
    auto pair = channel_pair::open();
    Outbox outbox = start_session_threads(std::move(pair.viewer.sender));
    // The host goes away: every handle of its end is closed.
    {
        SecureChannel gone = std::move(pair.host);
    }
    ::close(std::exchange(pair.tcp.server, -1));

    testing_support::LogCapture log;
    // The first writes may still be taken by the system; a later one fails and ends the sender.
    int sent = 0;
    while (outbox.send(key("k")) && sent < 100000) {
        ++sent;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_LT(sent, 100000);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].thread, "sender");
    EXPECT_TRUE(lines[0].message.starts_with("sending stopped: ")) << lines[0].message;
    // The error that stopped it stays readable for the receive side, which sees only the end of
    // the stream after the sender's shutdown.
    const std::optional<IoError> error = outbox.send_error();
    ASSERT_TRUE(error);
    EXPECT_EQ("sending stopped: " + error->text, lines[0].message);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(outbox.send(key("late")));
        EXPECT_FALSE(outbox.send_bulk(piece(1)));
    }
}

TEST(Outbox, AFailedWriteStopsTheSenderAlsoWhenNothingMoreIsSent) {
    // Frames are written on a thread of their own: its failure must stop the sender waiting for
    // messages, not wait for the next one to be noticed.
    auto pair = channel_pair::open();
    Outbox outbox = start_session_threads(std::move(pair.viewer.sender));
    {
        SecureChannel gone = std::move(pair.host);
    }
    ::close(std::exchange(pair.tcp.server, -1));
    testing_support::LogCapture log;
    const auto failed = [&] { return outbox.send_error().has_value(); };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!failed() && std::chrono::steady_clock::now() < deadline) {
        outbox.send(key("k"));
        // Each message gets time to fail before the next one could wake the sender.
        for (int i = 0; i < 20 && !failed(); ++i) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(failed());
    while (log.lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_TRUE(lines[0].message.starts_with("sending stopped: ")) << lines[0].message;
    EXPECT_FALSE(outbox.send(key("late")));
}

TEST(Outbox, ThePriorityQueueHoldsABoundedAmount) {
    // A host that stops reading can't make the queue grow without end: once max_priority_bytes
    // wait, new messages are dropped (one DEBUG line says so) until the sender takes some.
    auto pair = channel_pair::open();
    auto [first_copy, receiver] = outbox_channel();
    std::optional<Outbox> holder = std::move(first_copy);
    const Outbox& outbox = *holder;
    const Message big = Message::Clipboard{std::string(1 << 20, 'c')};
    const std::size_t fitting = max_priority_bytes / encoded_size(big);
    testing_support::LogCapture log;
    for (std::size_t n = 0; n < fitting; ++n) ASSERT_TRUE(outbox.send(big)) << n;
    EXPECT_FALSE(outbox.send(big));
    EXPECT_FALSE(outbox.send(big));
    // A small message still fits in the room that is left.
    EXPECT_TRUE(outbox.send(key("small")));
    EXPECT_EQ(log.count("DEBUG", fmt::format("sending: {} bytes wait unwritten; new messages are dropped until the "
                                             "connection takes them",
                                             max_priority_bytes)),
              1);
    EXPECT_FALSE(outbox.send_error());

    std::thread sender = spawn("sender", [receiver = std::make_shared<OutboxReceiver>(std::move(receiver)),
                                          half = std::make_shared<ChannelHalf>(std::move(pair.viewer.sender))] {
        sender_thread_main(std::move(*receiver), std::move(*half));
    });
    for (std::size_t n = 0; n < fitting; ++n) EXPECT_EQ(next_from_viewer(pair), big) << n;
    EXPECT_EQ(next_from_viewer(pair), key("small"));
    // With the queue written, messages are taken again.
    EXPECT_TRUE(outbox.send(key("after")));
    EXPECT_EQ(next_from_viewer(pair), key("after"));
    holder.reset();
    EXPECT_TRUE(viewer_closed(pair));
    sender.join();
}

TEST(Outbox, SeveralProducersOfBulkPiecesAllGetThroughInTheirOrder) {
    // Four uploads outpace the sender together, so each keeps finding the bulk queue full and
    // waiting on it: every one is woken in turn, and each one's pieces arrive in its order, whole
    // (pieces of changing sizes, encoded into the storage of frames written before).
    constexpr std::uint32_t producers = 4;
    constexpr std::uint32_t pieces_each = 200;
    auto numbered = [](std::uint32_t p, std::uint32_t n) {
        const std::size_t size = (n * 37 + p * 501) % 3000;
        return Message(Message::FileChunk{p * 1000 + n, Bytes(size, static_cast<std::uint8_t>(n))});
    };
    auto pair = channel_pair::open();
    // A lost wake-up leaves the uploads and the sender asleep for good: the host then stops
    // waiting after a while and the test fails instead of hanging.
    const timeval limit{20, 0};
    ASSERT_EQ(::setsockopt(pair.host_socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::optional<Outbox> holder = start_session_threads(std::move(pair.viewer.sender));
    std::vector<std::thread> uploads;
    std::atomic<std::uint32_t> refused = 0;
    for (std::uint32_t p = 0; p < producers; ++p) {
        uploads.push_back(spawn("", [&, numbered, p, outbox = *holder] {
            for (std::uint32_t n = 0; n < pieces_each; ++n) {
                if (!outbox.send_bulk(numbered(p, n))) ++refused;
            }
        }));
    }
    std::uint32_t next[producers] = {};
    std::uint32_t received = 0;
    for (; received < producers * pieces_each; ++received) {
        const Message message = next_from_viewer(pair);
        const auto* chunk = message.get<Message::FileChunk>();
        if (chunk == nullptr || chunk->id / 1000 >= producers) break;
        const std::uint32_t p = chunk->id / 1000;
        EXPECT_EQ(message, numbered(p, next[p])) << p;
        ++next[p];
    }
    if (received < producers * pieces_each) {
        for (std::thread& upload : uploads) upload.detach();  // asleep for good
        FAIL() << "only " << received << " pieces arrived";
    }
    for (std::thread& upload : uploads) upload.join();
    EXPECT_EQ(refused, 0u);
    holder.reset();
    EXPECT_TRUE(viewer_closed(pair));
}

TEST(Outbox, BulkFramesGoOutInBatchesAndNoneWaitsForTheNext) {
    // The sender hands bulk frames to its writer a few at a time, but what it has sealed leaves as
    // soon as nothing more waits: a burst that doesn't fill a batch, and a single piece, arrive
    // without anything sent after them; priority messages sent meanwhile keep their order, and so
    // do the pieces, encoded ahead or read into their frames.
    auto pair = channel_pair::open();
    const timeval limit{20, 0};
    ASSERT_EQ(::setsockopt(pair.host_socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    auto [first_copy, receiver] = outbox_channel();
    std::optional<Outbox> holder = std::move(first_copy);
    const Outbox& outbox = *holder;
    for (std::uint32_t n = 0; n < 6; ++n) ASSERT_TRUE(outbox.send_bulk(piece(n)));
    std::thread sender = spawn("sender", [receiver = std::make_shared<OutboxReceiver>(std::move(receiver)),
                                          half = std::make_shared<ChannelHalf>(std::move(pair.viewer.sender))] {
        sender_thread_main(std::move(*receiver), std::move(*half));
    });
    for (std::uint32_t n = 0; n < 6; ++n) EXPECT_EQ(next_from_viewer(pair), piece(n)) << n;
    ASSERT_TRUE(outbox.send_bulk(piece(6)));
    EXPECT_EQ(next_from_viewer(pair), piece(6));

    // A piece read into its frame, in the storage of one written before when there is one.
    auto read_piece = [&](std::uint32_t n) {
        Bytes storage = outbox.bulk_storage();
        const std::span<std::uint8_t> room = file_chunk_room(storage, 100);
        std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(n));
        return outbox.send_bulk(file_chunk_for_sealing(std::move(storage), n, 100));
    };
    constexpr std::uint32_t pieces = 300;
    constexpr std::uint32_t keys = 60;
    std::thread upload = spawn("", [&, outbox = outbox] {
        for (std::uint32_t n = 100; n < 100 + pieces; ++n) {
            ASSERT_TRUE(n % 2 == 0 ? outbox.send_bulk(piece(n)) : read_piece(n));
        }
    });
    std::thread typing = spawn("", [&, outbox = outbox] {
        for (std::uint32_t n = 0; n < keys; ++n) {
            ASSERT_TRUE(outbox.send(key(fmt::format("k{}", n))));
            if (n % 8 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::uint32_t next_piece = 100;
    std::uint32_t next_key = 0;
    while (next_piece < 100 + pieces || next_key < keys) {
        const Message message = next_from_viewer(pair);
        if (message.is<Message::FileChunk>()) {
            EXPECT_EQ(message, piece(next_piece)) << next_piece;
            ++next_piece;
        } else {
            EXPECT_EQ(message, key(fmt::format("k{}", next_key)));
            ++next_key;
        }
        if (::testing::Test::HasFailure()) break;
    }
    upload.join();
    typing.join();
    holder.reset();
    EXPECT_TRUE(viewer_closed(pair));
    sender.join();
}

TEST(Outbox, ReleasingTheLastCopyWritesWhatIsQueuedThenShutsDown) {
    auto pair = channel_pair::open();
    {
        Outbox outbox = start_session_threads(std::move(pair.viewer.sender));
        Outbox copy = outbox;
        ASSERT_TRUE(copy.send(key("1")));
        ASSERT_TRUE(outbox.send(key("2")));
        ASSERT_TRUE(copy.send(key("3")));
    }
    EXPECT_EQ(next_from_viewer(pair), key("1"));
    EXPECT_EQ(next_from_viewer(pair), key("2"));
    EXPECT_EQ(next_from_viewer(pair), key("3"));
    EXPECT_TRUE(viewer_closed(pair));
}

TEST(Outbox, QueuedVideoCounter) {
    auto pair = channel_pair::open();
    auto [first_copy, receiver] = outbox_channel();
    std::optional<Outbox> holder = std::move(first_copy);
    const Outbox& outbox = *holder;
    const Message video = Message::Video{2, 2, true, Bytes{1, 2, 3}};
    EXPECT_EQ(outbox.queued_video(), 0u);
    ASSERT_TRUE(outbox.send(video));
    ASSERT_TRUE(outbox.send(key("x")));  // other messages don't count
    EXPECT_EQ(outbox.queued_video(), 1u);
    const WeakOutbox weak = outbox.weak();
    std::thread sender = spawn("sender", [receiver = std::make_shared<OutboxReceiver>(std::move(receiver)),
                                          half = std::make_shared<ChannelHalf>(std::move(pair.viewer.sender))] {
        sender_thread_main(std::move(*receiver), std::move(*half));
    });
    EXPECT_EQ(next_from_viewer(pair), video);
    EXPECT_EQ(next_from_viewer(pair), key("x"));
    // A weak handle doesn't keep the queues open.
    holder.reset();
    EXPECT_TRUE(viewer_closed(pair));
    sender.join();
    EXPECT_FALSE(weak.lock());

    // A video message dropped with the queues no longer counts as queued.
    auto [other, other_receiver] = outbox_channel();
    ASSERT_TRUE(other.send(video));
    EXPECT_EQ(other.queued_video(), 1u);
    other_receiver.close();
    EXPECT_EQ(other.queued_video(), 0u);
}

TEST(Outbox, SendQueuedCountsDownVideoEvenWhenTheWriteFails) {
    auto pair = channel_pair::open();
    std::atomic<std::uint64_t> counter = 2;
    EXPECT_TRUE(send_queued(pair.viewer.sender, counter, Message::Video{1, 1, false, {}}));
    EXPECT_EQ(counter, 1u);
    ::shutdown(pair.viewer_socket(), SHUT_RDWR);
    testing_support::LogCapture log;
    EXPECT_FALSE(send_queued(pair.viewer.sender, counter, Message::Video{1, 1, false, {}}));
    EXPECT_EQ(counter, 0u);
    EXPECT_TRUE(log.has("DEBUG", fmt::format("sending stopped: {}", IoError::os(EPIPE).text))) << log.text();
}

}  // namespace
}  // namespace protocol
