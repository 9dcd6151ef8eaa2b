#include "frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "codec.h"
#include "memory.h"
#include "tcp_pair.h"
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
    // by read_frame and through a FrameStorage: fresh, kept from a smaller frame (filled first,
    // then grown) and already large enough for the whole body. Kept storage never grows past the
    // frame and one look-ahead.
    const std::uint32_t length = 5 * 1024 * 1024 + 17;
    const Bytes frame = patterned_frame(length);
    struct Case {
        bool ahead;
        std::size_t kept;
    };
    const Case cases[] = {{false, 0}, {true, 0}, {true, 100'000}, {true, 6u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ahead ? "ahead, kept " : "read_frame ") << c.kept);
        SocketPair pair;
        std::thread writer = spawn("", [&] { write_in_pieces(pair.a, frame); });
        FrameStorage storage{Bytes(c.kept, 0xee)};
        Result<Bytes> body;
        if (!c.ahead) {
            body = read_frame(pair.b);
        } else if (auto read = read_frame_ahead(pair.b, storage)) {
            body = Bytes(read->begin(), read->end());
            EXPECT_LE(storage.bytes.size(), std::max<std::size_t>(c.kept, 4 + length + frame_look_ahead));
        } else {
            body = std::unexpected(read.error());
        }
        writer.join();
        ASSERT_TRUE(body) << body.error().text;
        EXPECT_EQ(body->size(), length);
        EXPECT_TRUE(std::equal(body->begin(), body->end(), frame.begin() + 4, frame.end()));
    }
}

TEST(Frame, FramesOfEverySizeReadAheadInTurn) {
    // Sizes around the reader's first step (64 KiB) and a file piece's sealed frame (65,564),
    // across the later steps, small ones after large ones, and a burst of small frames that come
    // in together: each body is read whole through the one storage, no frame takes a byte of the
    // next, and the stream's end shows after the last one.
    std::vector<std::uint32_t> lengths = {0,      1,         65'535, 65'536, 65'537, 65'564, 3,        65'564,
                                          40'000, 2'200'000, 17,     65'536, 0,      4'093,  1'048'577};
    for (std::uint32_t i = 0; i < 600; ++i) lengths.push_back(i % 45);
    lengths.push_back(65'564);
    Bytes stream;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Bytes frame = patterned_frame(lengths[i], static_cast<std::uint8_t>(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    SocketPair pair;
    std::thread writer = spawn("", [&] {
        write_in_pieces(pair.a, stream);
        pair.close_a();
    });
    FrameStorage storage;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i << " of " << lengths[i] << " bytes");
        auto body = read_frame_ahead(pair.b, storage);
        ASSERT_TRUE(body) << body.error().text;
        ASSERT_EQ(body->size(), lengths[i]);
        EXPECT_TRUE(std::equal(body->begin(), body->end(), stream.begin() + static_cast<std::ptrdiff_t>(at + 4)));
        at += 4 + lengths[i];
    }
    auto end = read_frame_ahead(pair.b, storage);
    writer.join();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
    // The largest frame and one look-ahead; storage never shrinks by itself.
    EXPECT_GE(storage.bytes.size(), 4 + 2'200'000u);
    EXPECT_LE(storage.bytes.size(), 4 + 2'200'000u + frame_look_ahead);
}

TEST(Frame, AnAnnouncedLengthAddsStorageOnlyAsBytesArrive) {
    // A peer announces the largest frame, sends 1000 bytes of it and closes: fresh storage got
    // room for the length field and one look-ahead only, kept storage was filled and not grown.
    struct Case {
        std::size_t kept;
        std::size_t after;
    };
    const Case cases[] = {{0, 4 + frame_look_ahead}, {65'568, 65'568}, {3u << 20, 3u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        SocketPair pair;
        Bytes start = length_field(max_frame_length);
        start.resize(4 + 1000, 7);
        ASSERT_TRUE(write_all(pair.a, start));
        pair.close_a();
        FrameStorage storage{Bytes(c.kept)};
        auto body = read_frame_ahead(pair.b, storage);
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
        EXPECT_EQ(storage.bytes.size(), c.after);
        EXPECT_EQ(storage.end, 1004u);
        EXPECT_EQ(storage.bytes[1003], 7);
    }
}

TEST(Frame, ReadingAheadEndsAsReadFrameDoes) {
    // The same bytes read frame by frame with read_frame and with read_frame_ahead give the same
    // bodies and then the same error.
    Bytes partial_body = length_field(10);
    partial_body.insert(partial_body.end(), {1, 2, 3});
    Bytes too_large = length_field(max_frame_length + 1);
    too_large.insert(too_large.end(), {'x', 'y', 'z'});
    auto then = [](Bytes first, const Bytes& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    struct Case {
        const char* name;
        Bytes sent;
    };
    const Case cases[] = {
        {"closed before anything", {}},
        {"closed after two bytes of the length", {0x05, 0x00}},
        {"closed inside the body", partial_body},
        {"empty body", length_field(0)},
        {"too large", too_large},
        {"a frame, then too large", then(patterned_frame(5000), too_large)},
        {"small frames, then closed inside one", then(then(patterned_frame(3), patterned_frame(70)), partial_body)},
        {"a file piece's frame, then two bytes", then(patterned_frame(65'564), {0x01, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair plain;
        SocketPair ahead;
        ASSERT_TRUE(write_all(plain.a, c.sent));
        ASSERT_TRUE(write_all(ahead.a, c.sent));
        plain.close_a();
        ahead.close_a();
        FrameStorage storage;
        for (int frame = 0; frame < 4; ++frame) {
            auto expected = read_frame(plain.b);
            auto got = read_frame_ahead(ahead.b, storage);
            ASSERT_EQ(got.has_value(), expected.has_value()) << "frame " << frame;
            if (!expected) {
                EXPECT_EQ(got.error(), expected.error());
                break;
            }
            EXPECT_TRUE(std::equal(got->begin(), got->end(), expected->begin(), expected->end()));
        }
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

TEST(Frame, GatheredWritesSendEveryBufferInOrder) {
    // Empty buffers, more buffers than one send takes, and buffers larger than the socket takes at
    // once (so that sends stop inside a buffer and resume there): the peer reads the bytes of all
    // of them in order. A closed peer fails as write_all does.
    auto filled = [](std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + seed);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<Bytes> buffers;
    };
    std::vector<Bytes> many;
    for (std::uint8_t i = 0; i < 150; ++i) many.push_back(filled(i % 7 == 0 ? 0 : 100 + i, i));
    const Case cases[] = {
        {"none", {}},
        {"only empty ones", {{}, {}}},
        {"one", {filled(10, 1)}},
        {"empty ones between", {{}, filled(5, 2), {}, {}, filled(1, 3), {}}},
        {"more than one send takes", many},
        {"larger than the socket takes", {filled(700'000, 4), filled(3, 5), filled(1'500'000, 6)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        Bytes expected;
        std::vector<ByteView> views;
        for (const Bytes& buffer : c.buffers) {
            expected.insert(expected.end(), buffer.begin(), buffer.end());
            views.emplace_back(buffer);
        }
        Result<void> written;
        std::thread writer = spawn("", [&] {
            written = write_gathered(pair.a, views);
            ::shutdown(pair.a, SHUT_WR);
        });
        Bytes received;
        std::uint8_t chunk[65'536];
        for (;;) {
            const ssize_t got = ::read(pair.b, chunk, sizeof chunk);
            ASSERT_GE(got, 0);
            if (got == 0) break;
            received.insert(received.end(), chunk, chunk + got);
        }
        writer.join();
        ASSERT_TRUE(written) << written.error().text;
        EXPECT_EQ(received, expected);
    }
    SocketPair closed;
    closed.close_b();
    const Bytes one{1, 2, 3};
    const ByteView views[] = {one, one};
    auto failed = write_gathered(closed.a, views);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), IoError::os(EPIPE));
    auto bad = write_gathered(-1, views);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), IoError::os(EBADF));
}

TEST(Frame, ASendTimeOutHoldsForTheWholeWrite) {
    // With SO_SNDTIMEO set, a write that the peer doesn't take in time fails once that time has
    // passed since it began, whether the peer takes nothing or a little now and then; each short
    // send must not start the time again. A peer that takes the bytes lets the write finish.
    using Clock = std::chrono::steady_clock;
    constexpr auto limit = std::chrono::seconds(1);
    struct Case {
        const char* name;
        std::size_t bytes;
        std::size_t read_step;               // what the peer reads at a time; 0: nothing
        std::chrono::milliseconds read_pause;  // between its reads
        bool completes;
    };
    const Case cases[] = {
        {"the peer takes nothing", 64u << 20, 0, std::chrono::milliseconds(0), false},
        {"the peer takes a little now and then", 64u << 20, 16 * 1024, std::chrono::milliseconds(10), false},
        {"the peer takes everything", 8u << 20, 1 << 20, std::chrono::milliseconds(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_pair::Pair pair = tcp_pair::open();
        const timeval wait{1, 0};
        ASSERT_EQ(::setsockopt(pair.client, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait), 0);
        std::atomic<bool> done = false;
        std::size_t received = 0;
        std::thread reader = spawn("", [&] {
            std::vector<std::uint8_t> chunk(std::max<std::size_t>(c.read_step, 1));
            // A write that completes is read to its end (bounded); the others until the write failed.
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (received < c.bytes && !(done && !c.completes) && Clock::now() < deadline) {
                if (c.read_step == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const ssize_t got = ::recv(pair.server, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (got > 0) received += static_cast<std::size_t>(got);
                if (got == 0) break;
                std::this_thread::sleep_for(got > 0 ? c.read_pause : std::chrono::milliseconds(1));
            }
        });
        const Bytes bytes(c.bytes, 0x5a);
        const ByteView views[] = {bytes};
        const Clock::time_point start = Clock::now();
        const Result<void> written = write_gathered(pair.client, views);
        const Clock::duration took = Clock::now() - start;
        done = true;
        reader.join();
        if (c.completes) {
            EXPECT_TRUE(written) << written.error().text;
            EXPECT_EQ(received, c.bytes);
            continue;
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), IoError::os(EAGAIN));
        EXPECT_EQ(written.error().kind, ErrorKind::WouldBlock);
        // Not before the time, and not after a second one: a time-out that started again with a
        // short send could end the write no sooner than twice the limit.
        EXPECT_GE(took, limit);
        EXPECT_LT(took, 2 * limit) << std::chrono::duration<double>(took).count() << " s";
    }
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
