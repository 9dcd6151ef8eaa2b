#include "frame.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec.h"
#include "memory.h"
#include "threads.h"

namespace protocol {
namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct SocketPair {
    int a = -1;
    int b = -1;
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &a), 0); }
    ~SocketPair() {
        close_a();
        close_b();
    }
    void close_a() {
        if (a >= 0) ::close(a);
        a = -1;
    }
    void close_b() {
        if (b >= 0) ::close(b);
        b = -1;
    }
};

// The length field of a frame, in storage with room for `body` more bytes.
Bytes length_field(std::uint32_t n, std::size_t body = 0) {
    Bytes field;
    field.reserve(4 + body);
    for (int i = 0; i < 4; ++i) field.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    return field;
}

TEST(Frame, ServerMsgRoundTrip) {
    SocketPair pair;
    const ServerMsg connect = ServerMsg::ConnectTo{17, "123456789", DeviceAuth{"111222333", "secret", "fp"}, true};
    ASSERT_TRUE(write_frame(pair.a, connect));
    auto body = read_frame(pair.b);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 41u + 9 + 9 + 6 + 2);
    EXPECT_EQ(*body, encode_server_msg(connect));

    ASSERT_TRUE(write_frame(pair.a, ServerMsg::Error{"denied"}));
    auto reply = read_server_frame(pair.b);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, ServerMsg(ServerMsg::Error{"denied"}));
}

TEST(Frame, LengthLimitIsCheckedBeforeTheBody) {
    // 33,554,432 is the largest accepted length; the body is read whole.
    {
        SocketPair pair;
        Bytes frame = length_field(max_frame_length, max_frame_length);
        frame.resize(4 + max_frame_length, 0x5a);
        std::thread writer = spawn("", [&] { ASSERT_TRUE(write_all(pair.a, frame)); });
        auto body = read_frame(pair.b);
        writer.join();
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(body->size(), max_frame_length);
        EXPECT_EQ((*body)[max_frame_length - 1], 0x5a);
    }
    // One more is refused at once, and nothing after the length field is consumed.
    {
        SocketPair pair;
        Bytes frame = length_field(max_frame_length + 1);
        frame.insert(frame.end(), {'x', 'y', 'z'});
        ASSERT_TRUE(write_all(pair.a, frame));
        auto body = read_frame(pair.b);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), (IoError{ErrorKind::InvalidData, "frame too large"}));
        std::uint8_t rest[3];
        ASSERT_TRUE(read_exact(pair.b, rest));
        EXPECT_EQ(std::string(rest, rest + 3), "xyz");
    }
    {
        SocketPair pair;
        ASSERT_TRUE(write_all(pair.a, length_field(0xffffffff)));
        auto reply = read_server_frame(pair.b);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), (IoError{ErrorKind::InvalidData, "frame too large"}));
    }
}

TEST(Frame, AnAnnouncedLengthHoldsOnlyWhatArrived) {
    // A peer announces the largest frame and sends a little of it: the reader, waiting for the
    // rest, holds about what arrived, not the announced 32 MiB.
    SocketPair pair;
    Result<Bytes> body;
    std::thread reader = spawn("", [&] { body = read_frame(pair.b); });
    const std::uint64_t before = testing_support::memory_in_use();
    Bytes start = length_field(max_frame_length);
    start.resize(4 + 1000, 7);
    ASSERT_TRUE(write_all(pair.a, start));
    // Wait (bounded) until the reader has taken every byte sent so far.
    int waiting = 1;
    for (int i = 0; i < 2000 && waiting > 0; ++i) {
        ASSERT_EQ(::ioctl(pair.b, FIONREAD, &waiting), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(waiting, 0);
    const std::uint64_t after = testing_support::memory_in_use();
    EXPECT_LT(after - std::min(after, before), 8u << 20) << "resident before " << before << ", after " << after;
    pair.close_a();
    reader.join();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
}

// A frame of `length` bytes whose body bytes depend on their position and on `seed`.
Bytes patterned_frame(std::uint32_t length, std::uint8_t seed = 0) {
    Bytes frame = length_field(length, length);
    for (std::uint32_t i = 0; i < length; ++i) frame.push_back(static_cast<std::uint8_t>(i * 31 + i / 251 + seed));
    return frame;
}

// Writes `bytes` in pieces of changing sizes (1 byte up to about 300 KB).
void write_in_pieces(int socket, std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    for (std::size_t piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece % 300'000 + 1, bytes.size() - at);
        ASSERT_TRUE(write_all(socket, bytes.subspan(at, n)));
        at += n;
    }
}

TEST(Frame, ABodyArrivingInPiecesIsReadWhole) {
    // Pieces of every size across the reader's steps (64 KiB, then doubling up to 1 MiB), read
    // into fresh storage, into storage kept from a smaller frame (filled first, then grown) and
    // into storage that holds the whole body already.
    const std::uint32_t length = 5 * 1024 * 1024 + 17;
    const Bytes frame = patterned_frame(length);
    const std::size_t kept_sizes[] = {0, 100'000, 6u << 20};
    for (const std::size_t kept : kept_sizes) {
        SCOPED_TRACE(kept);
        SocketPair pair;
        std::thread writer = spawn("", [&] { write_in_pieces(pair.a, frame); });
        Bytes storage(kept, 0xee);
        Result<Bytes> body;
        if (kept == 0) {
            body = read_frame(pair.b);
        } else if (auto read = read_frame_into(pair.b, storage)) {
            body = Bytes(read->begin(), read->end());
            EXPECT_EQ(storage.size(), std::max<std::size_t>(kept, length));
        } else {
            body = std::unexpected(read.error());
        }
        writer.join();
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(body->size(), length);
        EXPECT_TRUE(std::equal(body->begin(), body->end(), frame.begin() + 4, frame.end()));
    }
}

TEST(Frame, ReusedStorageReadsFramesOfEverySizeInTurn) {
    // Sizes around the reader's first step (64 KiB) and a file piece's sealed frame (65,564),
    // across the later steps, and small ones after large ones: each body is read whole from the
    // one storage, and no frame takes a byte of the next.
    const std::uint32_t lengths[] = {0,      1,      65'535, 65'536, 65'537, 65'564, 3,
                                     65'564, 40'000, 2'200'000, 17, 65'536, 0, 1'048'577};
    Bytes stream;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        const Bytes frame = patterned_frame(lengths[i], static_cast<std::uint8_t>(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    SocketPair pair;
    std::thread writer = spawn("", [&] { write_in_pieces(pair.a, stream); });
    Bytes storage;
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        SCOPED_TRACE(lengths[i]);
        auto body = read_frame_into(pair.b, storage);
        ASSERT_TRUE(body) << body.error().text;
        ASSERT_EQ(body->size(), lengths[i]);
        EXPECT_EQ(body->data(), storage.data());
        EXPECT_TRUE(std::equal(body->begin(), body->end(), stream.begin() + at + 4));
        at += 4 + lengths[i];
    }
    writer.join();
    EXPECT_EQ(storage.size(), 2'200'000u);  // the largest body; storage never shrinks by itself
}

TEST(Frame, AnAnnouncedLengthAddsStorageOnlyAsBytesArrive) {
    // A peer announces the largest frame, sends 1000 bytes of it and closes: fresh storage got the
    // first step only, kept storage was filled and not grown.
    struct Case {
        std::size_t kept;
        std::size_t after;
    };
    const Case cases[] = {{0, 65'536}, {65'564, 65'564}, {3u << 20, 3u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        SocketPair pair;
        Bytes start = length_field(max_frame_length);
        start.resize(4 + 1000, 7);
        ASSERT_TRUE(write_all(pair.a, start));
        pair.close_a();
        Bytes storage(c.kept);
        auto body = read_frame_into(pair.b, storage);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
        EXPECT_EQ(storage.size(), c.after);
        EXPECT_EQ(storage[999], 7);
    }
}

TEST(Frame, EndOfStreamAndEmptyBodies) {
    struct Case {
        const char* name;
        Bytes sent;
        bool ok;
    };
    Bytes partial_body = length_field(10);
    partial_body.insert(partial_body.end(), {1, 2, 3});
    const Case cases[] = {
        {"closed before anything", {}, false},
        {"closed after two bytes of the length", {0x05, 0x00}, false},
        {"closed inside the body", partial_body, false},
        {"empty body", length_field(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        ASSERT_TRUE(write_all(pair.a, c.sent));
        pair.close_a();
        auto body = read_frame(pair.b);
        if (c.ok) {
            ASSERT_TRUE(body);
            EXPECT_TRUE(body->empty());
            auto message = read_message(*body);
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error(), (IoError{ErrorKind::InvalidData, "io error: unexpected end of file"}));
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
        }
    }
}

TEST(Frame, DecodeErrorsOfServerFramesAreInvalidData) {
    SocketPair pair;
    ASSERT_TRUE(write_frame_bytes(pair.a, Bytes{9, 0, 0}));
    auto reply = read_server_frame(pair.b);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (IoError{ErrorKind::InvalidData, "io error: unexpected end of file"}));

    ASSERT_TRUE(write_frame_bytes(pair.a, Bytes{9, 0, 0, 0, 7, 7}));
    auto joined = read_server_frame(pair.b);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->is<ServerMsg::HostJoined>());
}

TEST(Frame, SocketErrorsPassThrough) {
    // Writing to a closed peer reports the broken pipe instead of killing the process.
    SocketPair pair;
    pair.close_b();
    auto written = write_frame(pair.a, ServerMsg::HostJoined{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), IoError::os(EPIPE));

    auto bad = read_frame(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), IoError::os(EBADF));
    auto bad_write = write_all(-1, Bytes{1});
    ASSERT_FALSE(bad_write);
    EXPECT_EQ(bad_write.error(), IoError::os(EBADF));
}

void ignore_signal(int) {}

TEST(Frame, InterruptedReadsAreRepeated) {
    // A handler installed without SA_RESTART makes a blocked read return EINTR.
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    SocketPair pair;
    std::atomic<bool> done = false;
    Result<Bytes> body;
    std::thread reader = spawn("", [&] {
        body = read_frame(pair.b);
        done = true;
    });
    for (int i = 0; i < 20 && !done; ++i) {
        ::pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(write_frame_bytes(pair.a, Bytes{1, 2, 3}));
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace protocol
