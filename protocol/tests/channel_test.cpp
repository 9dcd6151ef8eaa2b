/*
 * Checks the password-based key exchange and the encrypted channel built on it, from single SPAKE2
 * messages up to frames on sockets. The first tests hand start messages straight to spake2_finish;
 * the next run key_exchange over a connected pair, with the second role on its own thread because
 * each side waits for the other's element. The frame tests begin with a ready channel_pair and mix
 * the channel's own calls with raw or self-sealed frames, so that the wire layout is judged apart
 * from the code that writes it. The state to follow is the counter in each half: it gives the
 * nonce of the next frame, so tests that read raw or repeat a case set it by hand. The last test
 * puts a Python process in the host's place.
 */
#include "channel.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel_pair.h"
#include "codec.h"
#include "frame.h"
#include "hex.h"
#include "tcp_pair.h"
#include "threads.h"

// Handed to posix_spawn below, so that the Python host runs with this process's environment.
extern char** environ;

namespace protocol {
namespace {

using testing_support::from_hex;
using testing_support::to_hex;

// Copies the characters without a terminating zero, so "" becomes an empty secret of no bytes.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Counts the entries of /proc/self/fd, which ties these tests to Linux. The iterator's own
// descriptor is part of each count, so a single result is one too high; compare two counts, where
// that extra one cancels out.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// F_GETFD fails on a number that is not open. A number that was closed and then given to something
// else counts as open again, so ask before new descriptors are made.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The two errors that most refusals are compared with. The whole IoError is compared, kind and
// text, so a changed wording fails these tests as well.
const IoError decryption_failed{ErrorKind::PermissionDenied, "decryption failed (wrong access code?)"};
const IoError exchange_failed{ErrorKind::InvalidData, "key exchange failed"};

// ---- the blinding points -----------------------------------------------------------------------

TEST(Spake2, BlindingPointsLieInThePrimeOrderGroup) {
    // sodium_init gives 0 the first time and 1 when the library is already set up, which depends
    // on the tests run before; a negative result alone is a failure.
    ASSERT_GE(sodium_init(), 0);
    // The messages of side A, B and S carry x*G + w*P; with x = 0 the element is w*P, which must
    // be a valid group element for each side.
    const Scalar zero{};
    for (Spake2Side side : {Spake2Side::A, Spake2Side::B, Spake2Side::Symmetric}) {
        Spake2Start start = spake2_start(side, bytes_of("pw"), "a", "b", zero);
        // libsodium answers 1 just for a canonically encoded point on the curve that lies in the
        // prime-order group and is not of small order, so this one call covers the whole claim.
        EXPECT_EQ(crypto_core_ed25519_is_valid_point(start.state.element.data()), 1);
    }
    // The first byte of a message names the side that sent it. spake2_finish relies on it to
    // refuse a message from the wrong side, as RefusesBadPeerMessages shows.
    const Spake2Start a = spake2_start(Spake2Side::A, bytes_of("pw"), "a", "b", random_scalar());
    const Spake2Start b = spake2_start(Spake2Side::B, bytes_of("pw"), "a", "b", random_scalar());
    const Spake2Start s = spake2_start(Spake2Side::Symmetric, bytes_of("pw"), "a", "b", random_scalar());
    EXPECT_EQ(a.message[0], 'A');
    EXPECT_EQ(b.message[0], 'B');
    EXPECT_EQ(s.message[0], 'S');
}

// A mismatch is no error at this level: both sides finish and hold a key, and the keys differ.
// Nothing before the first encrypted frame can therefore tell a user that the secret was wrong.
TEST(Spake2, BothSidesAgreeOnlyWithTheSameSecretAndIdentities) {
    struct Case {
        const char* name;
        const char* secret_a;
        const char* secret_b;
        // What side B believes its own identity to be. Side A is told "host:1" in each case, so
        // "host:2" here makes the identities differ while the secrets agree.
        const char* id_b_of_b;
        bool same;
    };
    const Case cases[] = {
        {"same secret", "123456", "123456", "host:1", true},
        {"different secret", "123456", "123457", "host:1", false},
        {"different identity", "123456", "123456", "host:2", false},
        {"empty secret on both", "", "", "host:1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Spake2Start a = spake2_start(Spake2Side::A, bytes_of(c.secret_a), "viewer", "host:1", random_scalar());
        Spake2Start b = spake2_start(Spake2Side::B, bytes_of(c.secret_b), "viewer", c.id_b_of_b, random_scalar());
        // Each side combines its own state with the other's message; the scalars are random, so
        // equal keys can't come from fixed inputs.
        auto key_a = spake2_finish(a.state, b.message);
        auto key_b = spake2_finish(b.state, a.message);
        ASSERT_TRUE(key_a);
        ASSERT_TRUE(key_b);
        EXPECT_EQ(*key_a == *key_b, c.same);
    }
}

// An acceptable message is 33 bytes: the byte of the expected side, then a 32-byte element. Each
// case breaks one of these conditions, and all must give the same error, whether the length, the
// side or the point is at fault.
TEST(Spake2, RefusesBadPeerMessages) {
    Spake2Start a = spake2_start(Spake2Side::A, bytes_of("pw"), "a", "b", random_scalar());
    Spake2Start b = spake2_start(Spake2Side::B, bytes_of("pw"), "a", "b", random_scalar());
    // Puts a valid side byte before a chosen 32-byte point. Length and side then pass, and the
    // refusal has to come from the check of the point itself.
    auto with_side = [](char side, std::string_view hex) {
        Bytes message{static_cast<std::uint8_t>(side)};
        const Bytes point = from_hex(hex);
        message.insert(message.end(), point.begin(), point.end());
        return message;
    };
    struct Case {
        const char* name;
        Bytes message;
    };
    // Side A expects 'B'. The length cases take B's honest message and drop its last byte or add
    // one, 32 or 34 instead of 33, so that the side byte stays right. The last four keep length
    // and side right and differ in the point: neutral, of small order, off the curve, or on the
    // curve with a component outside the prime-order group.
    const Case cases[] = {
        {"own side's byte", Bytes(a.message.begin(), a.message.end())},
        {"symmetric side's byte", [&] {
             Bytes m(b.message.begin(), b.message.end());
             m[0] = 'S';
             return m;
         }()},
        {"32 bytes", Bytes(b.message.begin(), b.message.end() - 1)},
        {"34 bytes", [&] {
             Bytes m(b.message.begin(), b.message.end());
             m.push_back(0);
             return m;
         }()},
        {"empty", {}},
        {"neutral element", with_side('B', "0100000000000000000000000000000000000000000000000000000000000000")},
        {"point of order two",
         with_side('B', "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"not on the curve",
         with_side('B', "76ecb09d561869126e2c1a2b4343247d92c19407e0d4cba330bd400242c88971")},
        {"outside the prime-order group",
         with_side('B', "a86c9c9ba905d9b1b3f309aba1a2f568000cb40cbe561a148d9e01cc46c438d0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = spake2_finish(a.state, c.message);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), exchange_failed);
    }
    // A symmetric side takes messages from another symmetric side, so a well-formed message that
    // begins with 'A' is refused here too.
    auto symmetric = spake2_start(Spake2Side::Symmetric, bytes_of("pw"), "a", "b", random_scalar());
    EXPECT_FALSE(spake2_finish(symmetric.state, a.message));
}

// ---- key exchange between our two roles ------------------------------------------------------

struct ExchangeResult {
    Result<SecureChannel> viewer;
    Result<SecureChannel> host;
};

// Runs role 1 on a second thread and role 0 on the calling one. Run one after the other on a
// single thread, the first call would wait for an element that nobody sends. The lambda holds
// references to the parameters and to `result`, which is sound because the join comes before the
// return.
ExchangeResult exchange(const tcp_pair::Pair& tcp, std::string_view viewer_secret, std::string_view host_secret,
                        std::string_view viewer_host_id, std::string_view host_host_id) {
    ExchangeResult result;
    std::thread host = spawn("", [&] {
        result.host = key_exchange(tcp.server, 1, bytes_of(host_secret), host_host_id);
    });
    result.viewer = key_exchange(tcp.client, 0, bytes_of(viewer_secret), viewer_host_id);
    host.join();
    return result;
}

// Covers both outcomes of an exchange: matching inputs give channels that work in both directions,
// and differing inputs give channels that look complete but whose first frame is refused.
TEST(KeyExchange, ViewerAndHostRoles) {
    struct Case {
        const char* name;
        const char* viewer_secret;
        const char* host_secret;
        // The viewer is always given "123456789". A host that believes it is "123456780" derives
        // other keys although the secrets agree, so the keys are bound to the host ID too.
        const char* host_id_at_host;
        std::uint8_t host_role;
        bool same_keys;
    };
    // Role 0 is the viewer and any other value the host, which the case with role 7 pins down.
    const Case cases[] = {
        {"same secret", "482913", "482913", "123456789", 1, true},
        {"any non-zero role is the host", "482913", "482913", "123456789", 7, true},
        {"different secret", "482913", "482914", "123456789", 1, false},
        {"different host ID", "482913", "482913", "123456780", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_pair::Pair tcp = tcp_pair::open();
        ExchangeResult result;
        // The threads are set up here rather than through exchange(), which fixes the host's role
        // at 1 and could not run the case with role 7.
        std::thread host = spawn("", [&] {
            result.host = key_exchange(tcp.server, c.host_role, bytes_of(c.host_secret), c.host_id_at_host);
        });
        result.viewer = key_exchange(tcp.client, 0, bytes_of(c.viewer_secret), "123456789");
        host.join();
        // A wrong secret never makes the exchange itself fail.
        ASSERT_TRUE(result.viewer) << result.viewer.error().text;
        ASSERT_TRUE(result.host) << result.host.error().text;
        SecureChannel& viewer = *result.viewer;
        SecureChannel& peer = *result.host;
        // The keys are crossed: what one end sends with, the other receives with. Both directions
        // are compared, since a mix-up of the two roles could leave one of them matching.
        EXPECT_EQ(viewer.sender.key == peer.receiver.key, c.same_keys);
        EXPECT_EQ(viewer.receiver.key == peer.sender.key, c.same_keys);
        // Each direction has a key of its own. Both counters start at 0, so with a shared key the
        // first frames of the two directions would use the same key and nonce, which
        // ChaCha20-Poly1305 must never do.
        EXPECT_NE(viewer.sender.key, viewer.receiver.key);

        const Message hello = Message::Hello{protocol_version, "DESK"};
        // Sending succeeds even when the keys differ, because the sender has no way to know. The
        // mismatch comes to light at the receiver.
        ASSERT_TRUE(send_message(viewer.sender, hello));
        EXPECT_EQ(viewer.sender.counter, 1u);
        auto got = recv_message_encrypted(peer.receiver);
        if (c.same_keys) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(*got, hello);
            EXPECT_EQ(peer.receiver.counter, 1u);
            const Message reply = Message::HelloReply{true, ""};
            ASSERT_TRUE(send_message(peer.sender, reply));
            auto answer = recv_message_encrypted(viewer.receiver);
            ASSERT_TRUE(answer) << answer.error().text;
            EXPECT_EQ(*answer, reply);
        } else {
            // A refused frame leaves the receiving counter at 0, while the sender has already
            // moved on to 1.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), decryption_failed);
            EXPECT_EQ(peer.receiver.counter, 0u);
        }
    }
}

// The channel works on duplicates of the caller's socket. This test follows those descriptors from
// the exchange, through a move, to their release.
TEST(KeyExchange, HalvesOwnCloseOnExecDuplicates) {
    tcp_pair::Pair tcp = tcp_pair::open();
    // Taken after the pair is opened, so the two sockets of the pair belong to the baseline and
    // later differences come from the channels alone.
    const std::size_t before = open_descriptor_count();
    int sender_fd = -1;
    int receiver_fd = -1;
    {
        ExchangeResult result = exchange(tcp, "1", "1", "9", "9");
        ASSERT_TRUE(result.viewer);
        ASSERT_TRUE(result.host);
        SecureChannel& viewer = *result.viewer;
        sender_fd = viewer.sender.socket;
        receiver_fd = viewer.receiver.socket;
        for (int fd : {sender_fd, receiver_fd}) {
            EXPECT_NE(fd, tcp.client);
            EXPECT_NE(fd, tcp.server);
            // Close-on-exec keeps a started child process from inheriting the connection; the flag
            // belongs to each descriptor and is not carried over by a plain dup.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
        // The two halves hold separate descriptors, so each can be moved away and closed without
        // touching the other.
        EXPECT_NE(sender_fd, receiver_fd);
        EXPECT_EQ(viewer.sender.counter, 0u);
        EXPECT_EQ(viewer.receiver.counter, 0u);
        EXPECT_EQ(open_descriptor_count(), before + 4);  // two halves on each end

        // Moving a half hands over its handle and key; the moved-from half holds neither.
        ChannelHalf moved = std::move(viewer.sender);
        EXPECT_EQ(moved.socket, sender_fd);
        // Both halves are destroyed at the end of this scope. With -1 here, `moved` is left as the
        // one owner that closes the descriptor.
        EXPECT_EQ(viewer.sender.socket, -1);
        EXPECT_EQ(viewer.sender.key, Key{});
    }
    // Releasing the halves closed their handles; the callers' own sockets stay open.
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_TRUE(is_open(tcp.client));
    EXPECT_TRUE(is_open(tcp.server));
    // An open descriptor alone would not show that the connection survived, since a shutdown
    // through a duplicate affects the shared socket. A frame that still passes from end to end
    // does.
    ASSERT_TRUE(write_frame(tcp.client, ServerMsg::HostJoined{}));
    auto frame = read_server_frame(tcp.server);
    ASSERT_TRUE(frame);
}

TEST(KeyExchange, BadPeerFrames) {
    // A scripted peer sends `body` as its key-exchange frame (or raw `stream` bytes) and reads
    // what the viewer sent.
    const Spake2Start honest_b = spake2_start(Spake2Side::B, bytes_of("pw"), spake2_identity_a,
                                              std::string(spake2_identity_b_prefix) + "1", random_scalar());
    const Spake2Start honest_a = spake2_start(Spake2Side::A, bytes_of("pw"), spake2_identity_a,
                                              std::string(spake2_identity_b_prefix) + "1", random_scalar());
    // Builds the frame by hand: a four-byte little-endian length, then the body. Only the two low
    // length bytes are filled, enough for bodies up to 65,535 bytes; 33 bytes give 33, 0, 0, 0.
    auto framed = [](const Bytes& body) {
        Bytes stream(4 + body.size(), 0);
        stream[0] = static_cast<std::uint8_t>(body.size());
        stream[1] = static_cast<std::uint8_t>(body.size() >> 8);
        std::copy(body.begin(), body.end(), stream.begin() + 4);
        return stream;
    };
    const Bytes b_message(honest_b.message.begin(), honest_b.message.end());
    struct Case {
        const char* name;
        std::uint8_t role;
        Bytes stream;
        bool close_after;
        IoError expected;
    };
    // The oversized case sends a header alone: 01 00 00 02 is the length 33,554,433, one more than
    // 32 MiB, and must be refused without waiting for a body. The last case announces 33 bytes,
    // delivers three and closes, so the end of the stream falls inside the body.
    const Case cases[] = {
        {"32-byte body", 0, framed(Bytes(b_message.begin(), b_message.end() - 1)), false, exchange_failed},
        {"34-byte body", 0, framed([&] {
             Bytes m = b_message;
             m.push_back(0x42);
             return m;
         }()),
         false, exchange_failed},
        {"side A's byte sent to side A", 0, framed(Bytes(honest_a.message.begin(), honest_a.message.end())), false,
         exchange_failed},
        {"side B's byte sent to side B", 1, framed(b_message), false, exchange_failed},
        {"empty body", 0, framed({}), false, exchange_failed},
        {"frame too large", 0, Bytes{0x01, 0x00, 0x00, 0x02}, false, {ErrorKind::InvalidData, "frame too large"}},
        {"peer closes without answering", 0, {}, true, {ErrorKind::UnexpectedEof, "failed to fill whole buffer"}},
        {"peer closes inside its frame", 0, Bytes{33, 0, 0, 0, 'B', 1, 2}, true,
         {ErrorKind::UnexpectedEof, "failed to fill whole buffer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_pair::Pair tcp = tcp_pair::open();
        const std::size_t before = open_descriptor_count();
        std::thread peer = spawn("", [&] {
            // The bad answer is written before the viewer's frame is read, so the exchange can't
            // depend on the peer taking its element first.
            ASSERT_TRUE(write_all(tcp.server, c.stream));
            auto sent = read_frame(tcp.server);
            ASSERT_TRUE(sent);
            // The viewer's own message is complete, side byte and 32-byte element, even when the
            // answer to it is bad.
            EXPECT_EQ(sent->size(), 33u);
            // Closes the sending direction alone. The viewer then meets an orderly end of the
            // stream, whereas closing the whole socket could turn into a reset and another error.
            if (c.close_after) ::shutdown(tcp.server, SHUT_WR);
        });
        auto channel = key_exchange(tcp.client, c.role, bytes_of("pw"), "1");
        peer.join();
        ASSERT_FALSE(channel);
        EXPECT_EQ(channel.error(), c.expected);
        // The exchange's own duplicate is closed on the failure path too.
        EXPECT_EQ(open_descriptor_count(), before);
    }
}

TEST(KeyExchange, FailedDuplicationOfTheHalvesReturnsTheSystemErrorAndClosesTheFirst) {
    // The peer's honest answer waits in the socket before the exchange starts, so no second thread
    // runs (and needs resources) while the descriptor limit is tight.
    const Spake2Start honest_b = spake2_start(Spake2Side::B, bytes_of("pw"), spake2_identity_a,
                                              std::string(spake2_identity_b_prefix) + "1", random_scalar());
    tcp_pair::Pair tcp = tcp_pair::open();
    // The element fits in the socket's buffer, so this write returns although nobody reads yet.
    ASSERT_TRUE(write_frame_bytes(tcp.server, honest_b.message));
    const std::size_t before = open_descriptor_count();
    // Made before the limit is tightened: the undefined-behaviour checker needs a descriptor of its
    // own the first time it checks the error text's formatting, and would report a false fault.
    const IoError expected = IoError::os(EMFILE);
    // With the descriptor limit just above the lowest free number, exactly one more handle can be
    // open at a time: the exchange's own duplicate, then the sending half's; the receiving half's
    // duplication fails.
    const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit tight = previous;
    // The limit is one above the highest number allowed. If the lowest free number is 9, the limit
    // becomes 10 and 9 is the single number that can still be handed out. Just the soft limit
    // changes, so it can be raised again without special rights.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto channel = key_exchange(tcp.client, 0, bytes_of("pw"), "1");
    // Restored before any check of the result: a failed assertion leaves the test at once and
    // would pass the tight limit on to later tests, and open_descriptor_count needs a free
    // descriptor itself.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    ASSERT_TRUE(read_frame(tcp.server));  // the exchange did send its own element
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error(), expected);
    // The same count as before means that the exchange's duplicate and the sending half's were
    // both closed on the way out.
    EXPECT_EQ(open_descriptor_count(), before);
}

// ---- encrypted frames ------------------------------------------------------------------------

Bytes seal(const Key& key, std::uint64_t counter, const Bytes& plain) {
    std::uint8_t nonce[12] = {};
    // The nonce is four zero bytes and then the counter, highest byte first. Counter 258 (0x0102)
    // puts 1 in nonce[10] and 2 in nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
    Bytes sealed(plain.size() + 16);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length, plain.data(), plain.size(), nullptr, 0,
                                              nullptr, nonce, key.data());
    return sealed;
}

// The length field at the start of a frame.
std::uint32_t length_field_of(const Bytes& frame) {
    // Little-endian, and the frame must hold at least four bytes. The cast makes the last shift
    // unsigned; a top byte of 0x80 or more would otherwise reach the sign bit of an int.
    return frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

// Takes the frames off the socket as raw bytes and opens them with libsodium, so that a fault made
// alike in the sending and the receiving code can't hide.
TEST(SecureChannel, FramesAreSealedWithTheCounterAsNonce) {
    channel_pair::Pair pair = channel_pair::open();
    const Message first = Message::Hello{17, "PC"};
    const Message second = Message::KeyframeRequest{};
    ASSERT_TRUE(send_message(pair.viewer.sender, first));
    ASSERT_TRUE(send_message(pair.viewer.sender, second));
    EXPECT_EQ(pair.viewer.sender.counter, 2u);

    // The host's receiving key equals the viewer's sending key, so it opens what the viewer
    // sealed.
    const Key& key = pair.host.receiver.key;
    // The nonces are written out in full, 24 hex digits for 12 bytes, rather than computed, so
    // they fix the layout for counters 0 and 1.
    const char* nonces[] = {"000000000000000000000000", "000000000000000000000001"};
    const Message* messages[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        std::uint8_t head[4];
        ASSERT_TRUE(read_exact(pair.host_socket(), head));
        const Bytes plain = encode_message(*messages[i]);
        const std::uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | head[3] << 24;
        // The length counts the ciphertext and the 16-byte tag, but not the four length bytes
        // themselves.
        ASSERT_EQ(length, plain.size() + 16);
        Bytes sealed(length);
        ASSERT_TRUE(read_exact(pair.host_socket(), sealed));
        const Bytes nonce = from_hex(nonces[i]);
        Bytes opened(plain.size());
        // A return of 0 means the tag matched. No additional data is passed, so a sender that
        // authenticated anything beyond the message would fail here.
        ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), nullptr, nullptr, sealed.data(),
                                                            sealed.size(), nullptr, 0, nonce.data(), key.data()),
                  0);
        EXPECT_EQ(opened, plain);
    }
}

TEST(SecureChannel, MessagesOfEverySizeInTurnArriveWhole) {
    // Each half reuses one frame storage: small messages after large ones carry nothing of them,
    // storage that one frame of more than 1 MiB grew is given back after it, and the storage of a
    // file piece's frame is kept for the next.
    auto chunk = [](std::size_t size, std::uint8_t seed) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return Message(Message::FileChunk{seed, std::move(data)});
    };
    struct Case {
        Message message;
        // Whether each half still holds its buffer after this message, judged by a capacity above
        // zero.
        bool storage_kept;
    };
    // The limit applies to the whole frame, not to the data in it. A chunk of 1,048,576 bytes is
    // exactly 1 MiB of data, but its 16 bytes of message fields and the 16-byte tag push the frame
    // over, so its storage is given back. Each large chunk is followed by small messages, which
    // must work with storage that starts from nothing again.
    const Case cases[] = {
        {chunk(65'536, 1), true},       {Message::Key{"a", true}, true}, {chunk(65'519, 2), true},
        {chunk(65'521, 3), true},       {chunk(3u << 20, 4), false},     {Message::MouseMove{0.5f, 0.25f}, true},
        {chunk(1'048'576, 5), false},   {chunk(65'536, 6), true},        {Message::KeyframeRequest{}, true},
    };
    channel_pair::Pair pair = channel_pair::open();
    for (const Case& c : cases) {
        SCOPED_TRACE(encoded_size(c.message));
        // A 3 MiB frame can exceed what the socket buffers hold. Sent from the receiving thread,
        // it would block before the read that drains it begins.
        std::thread viewer = spawn("", [&] {
            ASSERT_TRUE(send_message(pair.viewer.sender, c.message));
            EXPECT_EQ(pair.viewer.sender.storage.bytes.capacity() > 0, c.storage_kept);
        });
        auto got = recv_message_encrypted(pair.host.receiver);
        viewer.join();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.message);
        // recv_message_encrypted returns a decoded message of its own, so it can release large
        // storage before it returns; recv_in_place has to wait until the next read.
        EXPECT_EQ(pair.host.receiver.storage.bytes.capacity() > 0, c.storage_kept);
    }
    // One step for each message, whatever its size: a large frame is still one frame with one
    // nonce.
    EXPECT_EQ(pair.host.receiver.counter, std::size(cases));
}

TEST(SecureChannel, AMessageEncodedAheadIsSealedIntoTheSameFrame) {
    // send_encoded writes, byte for byte, the frame that seal_message gives for the message under
    // the same key and counter, and advances the counter as send_message does; sent between
    // plain messages, the host opens all of them in order.
    const Message messages[] = {
        Message::FileChunk{3, Bytes(65'536, 0xa5)}, Message::FileStart{3, "a.bin", 65'536, std::nullopt},
        Message::FileEnd{3}, Message::KeyframeRequest{}, Message::FileChunk{4, {}},
    };
    channel_pair::Pair pair = channel_pair::open();
    // Has the sender's key but no socket: seal_message only builds the frame, and -1 leaves the
    // twin nothing to close.
    ChannelHalf twin(-1, pair.viewer.sender.key);
    for (const Message& message : messages) {
        SCOPED_TRACE(encoded_size(message));
        // Same key and same counter give the same nonce, without which the two frames could not be
        // equal. It is set anew for each message, before either side seals.
        twin.counter = pair.viewer.sender.counter;
        auto expected = seal_message(twin, message);
        ASSERT_TRUE(expected);
        EncodedMessage encoded = encode_for_sealing(message);
        std::thread viewer = spawn("", [&] { ASSERT_TRUE(send_encoded(pair.viewer.sender, encoded)); });
        auto frame = read_frame(pair.host_socket());
        viewer.join();
        ASSERT_TRUE(frame) << frame.error().text;
        EXPECT_EQ(pair.viewer.sender.counter, twin.counter);
        EXPECT_EQ(length_field_of(*expected), frame->size());
        // read_frame gives the body without its length field, while seal_message's result begins
        // with it, hence the offset of four.
        EXPECT_TRUE(std::equal(frame->begin(), frame->end(), expected->begin() + 4, expected->end()));
    }
    pair.host.receiver.counter = pair.viewer.sender.counter;  // the frames above were read raw
    for (const Message& message : messages) {
        std::thread viewer = spawn("", [&] {
            // Encoded before the MouseMove is sent, yet sent after it. The counter has to be taken
            // at sending time: fixed at encoding, it would be the value that the MouseMove uses,
            // and the host would refuse the second frame.
            EncodedMessage encoded = encode_for_sealing(message);
            ASSERT_TRUE(send_message(pair.viewer.sender, Message::MouseMove{0.5f, 0.5f}));
            ASSERT_TRUE(send_encoded(pair.viewer.sender, encoded));
        });
        auto move = recv_message_encrypted(pair.host.receiver);
        auto got = recv_message_encrypted(pair.host.receiver);
        viewer.join();
        ASSERT_TRUE(move && got);
        EXPECT_EQ(*move, Message(Message::MouseMove{0.5f, 0.5f}));
        EXPECT_EQ(*got, message);
    }
}

// The rule under test: the counter advances once a frame has been authenticated, even if its
// content then fails to decode, and stays put when authentication fails.
TEST(SecureChannel, ReceivingRulesAndTheCounter) {
    channel_pair::Pair pair = channel_pair::open();
    const Key& key = pair.host.receiver.key;
    Bytes damaged = seal(key, 0, encode_message(Message::CtrlAltDel{}));
    // One changed bit is enough, since the tag covers the whole ciphertext.
    damaged[3] ^= 0x01;
    struct Case {
        const char* name;
        Bytes body;
        IoError expected;
        std::uint64_t counter_after;
    };
    // 27000000 is 39 as a little-endian number, one past the last valid message index, and it is
    // sealed correctly, so the fault lies in decoding. The frame under another key uses the host's
    // own sending key, as if the host's traffic were sent back to it. The 15-byte frame is one
    // byte too short for a tag and must be refused before any attempt to open it.
    const Case cases[] = {
        {"tag only: opens empty, then fails to decode", seal(key, 0, {}),
         {ErrorKind::InvalidData, "io error: unexpected end of file"}, 1},
        {"sealed plaintext that is not a message", seal(key, 0, from_hex("27000000")),
         {ErrorKind::InvalidData, "invalid value: integer `39`, expected variant index 0 <= i < 39"}, 1},
        {"damaged ciphertext", damaged, decryption_failed, 0},
        {"sealed for the next counter", seal(key, 1, encode_message(Message::CtrlAltDel{})), decryption_failed, 0},
        {"sealed under another key", seal(pair.host.sender.key, 0, encode_message(Message::CtrlAltDel{})),
         decryption_failed, 0},
        {"shorter than a tag", Bytes(15, 0), decryption_failed, 0},
        {"empty frame", {}, decryption_failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Apart from the case for the next counter, the bodies were sealed for counter 0
        // beforehand, and the first two cases advance it, so it goes back before each case.
        pair.host.receiver.counter = 0;
        ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), c.body));
        auto got = recv_message_encrypted(pair.host.receiver);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.expected);
        EXPECT_EQ(pair.host.receiver.counter, c.counter_after);
    }
}

TEST(SecureChannel, OpeningInPlaceKeepsEveryReceivingRule) {
    // recv_opened refuses and counts as recv_message_encrypted does (the same cases), and gives a
    // good frame's message bytes undecoded: decoding is read_message's part.
    channel_pair::Pair pair = channel_pair::open();
    const Key& key = pair.host.receiver.key;
    const Bytes plain = encode_message(Message::CtrlAltDel{});
    Bytes damaged = seal(key, 0, plain);
    damaged[3] ^= 0x01;
    struct Case {
        const char* name;
        Bytes body;
        std::optional<IoError> expected;  // absent: opens to `opened`
        Bytes opened;
        std::uint64_t counter_after;
    };
    // The second and third cases are where this differs from recv_message_encrypted: an empty
    // plaintext and an unknown message index both count as opened here, because nothing looks
    // inside yet.
    const Case cases[] = {
        {"a message", seal(key, 0, plain), std::nullopt, plain, 1},
        {"tag only: opens empty", seal(key, 0, {}), std::nullopt, {}, 1},
        {"sealed plaintext that is not a message", seal(key, 0, from_hex("27000000")), std::nullopt,
         from_hex("27000000"), 1},
        {"damaged ciphertext", damaged, decryption_failed, {}, 0},
        {"sealed for the next counter", seal(key, 1, plain), decryption_failed, {}, 0},
        {"sealed under another key", seal(pair.host.sender.key, 0, plain), decryption_failed, {}, 0},
        {"shorter than a tag", Bytes(15, 0), decryption_failed, {}, 0},
        {"empty frame", {}, decryption_failed, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair.host.receiver.counter = 0;
        ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), c.body));
        auto opened = recv_opened(pair.host.receiver);
        if (c.expected) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), *c.expected);
        } else {
            ASSERT_TRUE(opened) << opened.error().text;
            EXPECT_EQ(Bytes(opened->begin(), opened->end()), c.opened);
        }
        EXPECT_EQ(pair.host.receiver.counter, c.counter_after);
    }
    // The header comes alone, announcing 33,554,433 bytes. Since no body follows, the stream
    // stands at a frame boundary after the refusal, and the cases below can go on using it.
    ASSERT_TRUE(write_all(pair.viewer_socket(), Bytes{0x01, 0x00, 0x00, 0x02}));
    auto too_large = recv_opened(pair.host.receiver);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), (IoError{ErrorKind::InvalidData, "frame too large"}));
    // recv_in_place then decodes as recv_message_encrypted does, with its errors, a piece too.
    const struct {
        const char* hex;
        const char* text;
    } undecodable[] = {
        {"", "io error: unexpected end of file"},
        {"27000000", "invalid value: integer `39`, expected variant index 0 <= i < 39"},
        {"0d000000 07000000 0a00000000000000 010203", "io error: unexpected end of file"},
    };
    for (const auto& c : undecodable) {
        SCOPED_TRACE(c.hex);
        // Both ways of reading get the same frame and must report the same error and advance the
        // counter alike.
        for (const bool in_place : {false, true}) {
            pair.host.receiver.counter = 0;
            ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), seal(key, 0, from_hex(c.hex))));
            // Stays empty if the read succeeds, and an empty optional doesn't equal the expected
            // error, so an unexpected success fails the comparison too.
            std::optional<IoError> error;
            if (in_place) {
                if (auto got = recv_in_place(pair.host.receiver); !got) error = got.error();
            } else if (auto got = recv_message_encrypted(pair.host.receiver); !got) {
                error = got.error();
            }
            EXPECT_EQ(error, (IoError{ErrorKind::InvalidData, c.text}));
            EXPECT_EQ(pair.host.receiver.counter, 1u);
        }
    }
    ::shutdown(pair.viewer_socket(), SHUT_WR);
    // Comes last because nothing more can be written from the viewer's end once its sending
    // direction is shut down.
    auto ended = recv_opened(pair.host.receiver);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
}

TEST(SecureChannel, FramesOfEverySizeOpenInPlaceAndPiecesAreReadAsViews) {
    // recv_in_place gives a file piece as a view into the half's storage, valid until the next
    // read, and any other message decoded; storage that a frame of more than 1 MiB grew is given
    // back at that next read.
    auto chunk = [](std::size_t size, std::uint8_t seed) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
        return Message::FileChunk{seed, std::move(data)};
    };
    // Each chunk that outgrows the limit is followed by a smaller message, whose read is the
    // moment the large storage has to go. The empty chunk checks that a piece without data still
    // arrives as a piece.
    const Message cases[] = {
        chunk(65'536, 1), Message::Key{"a", true}, chunk(0, 2),         chunk(3u << 20, 4),
        Message::FileEnd{4}, chunk(1'048'576, 5), chunk(65'536, 6), Message::KeyframeRequest{},
    };
    constexpr std::size_t max_kept_storage = 1024 * 1024;
    channel_pair::Pair pair = channel_pair::open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Message& message = cases[i];
        SCOPED_TRACE(encoded_size(message));
        std::thread viewer = spawn("", [&] { ASSERT_TRUE(send_message(pair.viewer.sender, message)); });
        // The result may point into the receiver's storage, so everything below must be done with
        // it before the loop reads again.
        auto received = recv_in_place(pair.host.receiver);
        viewer.join();
        ASSERT_TRUE(received) << received.error().text;
        // The storage of a large frame before is gone; a small one's is kept for the next.
        if (encoded_size(message) < max_kept_storage) {
            // Right after a large frame this shows that its storage was released: without that,
            // the FileEnd that follows the 3 MiB chunk would still find more than 3 MiB of
            // capacity here.
            EXPECT_LE(pair.host.receiver.storage.bytes.capacity(), max_kept_storage);
            // 65,552 is the encoded size of a 65,536-byte chunk with its 16 bytes of fields. The
            // storage kept must hold that and the tag, 65,568 bytes, so the next piece of the same
            // size needs no new allocation.
            if (i > 0 && encoded_size(cases[i - 1]) <= 65'552) {
                EXPECT_GE(pair.host.receiver.storage.bytes.capacity(), encoded_size(cases[i - 1]) + 16);
            }
        }
        if (const auto* expected = message.get<Message::FileChunk>()) {
            const auto* piece = std::get_if<FileChunkView>(&*received);
            ASSERT_TRUE(piece);
            EXPECT_EQ(piece->id, expected->id);
            EXPECT_TRUE(std::equal(piece->data.begin(), piece->data.end(), expected->data.begin(), expected->data.end()));
            const auto& storage = pair.host.receiver.storage.bytes;
            // The view must lie wholly within the receiver's storage, which shows that the piece
            // was not copied elsewhere. An empty piece passes as well, with both ends at the same
            // address.
            EXPECT_GE(piece->data.data(), storage.data());
            EXPECT_LE(piece->data.data() + piece->data.size(), storage.data() + storage.size());
        } else {
            const auto* decoded = std::get_if<Message>(&*received);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, message);
        }
    }
    EXPECT_EQ(pair.host.receiver.counter, std::size(cases));
}

TEST(SecureChannel, AFileChunkReadIntoItsFrameIsTheFrameOfTheMessage) {
    // Laid out with file_chunk_room in fresh storage, in storage of a larger frame written before
    // (its old bytes left where the piece doesn't reach) or of a smaller one, and filled with any
    // count up to the room: the frame encode_for_sealing gives for the FileChunk, and it opens.
    constexpr std::size_t capacity = 65'536;
    // 70,000 characters make this frame longer than that of a full piece, and its bytes differ
    // from the test pattern, so any that survive in the result show up in the comparison.
    Bytes written_before = encode_for_sealing(Message::Chat{"x", std::string(70'000, 'y')}).frame;
    struct Case {
        const char* name;
        Bytes storage;
        std::size_t count;
    };
    const Case cases[] = {
        {"fresh storage, a whole piece", {}, capacity},
        {"fresh storage, the last piece", {}, 3'392},
        {"fresh storage, one byte", {}, 1},
        {"no byte", {}, 0},
        {"storage of a larger frame", written_before, capacity},
        {"storage of a larger frame, a short piece", written_before, 100},
        {"storage of a smaller frame", Bytes(40, 0xee), capacity - 1},
    };
    channel_pair::Pair pair = channel_pair::open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, because the storage is moved from below while the case itself is const.
        Bytes storage = c.storage;
        // The room is a view into `storage`: it has to be filled before the storage is moved away,
        // and the storage must not be resized in between.
        const std::span<std::uint8_t> room = file_chunk_room(storage, capacity);
        ASSERT_EQ(room.size(), capacity);
        Bytes data(c.count);
        // Writes the same bytes to the room and to a separate vector, from which the expected
        // message is built. The count enters the pattern so that cases differ in content too.
        for (std::size_t i = 0; i < c.count; ++i) data[i] = room[i] = static_cast<std::uint8_t>(i * 31 + c.count);
        // The room is laid out for the full capacity, and the real count is known only now, as
        // when a file's last read comes up short. With a count of 100 the frame must shrink to
        // that of a 100-byte piece and carry 100 in its length field.
        EncodedMessage encoded = file_chunk_for_sealing(std::move(storage), 9, c.count);
        const Message message = Message::FileChunk{9, data};
        // Compared in its unsealed form, before send_encoded gets it, so a difference points to
        // the layout and not to the encryption.
        EXPECT_EQ(encoded.frame, encode_for_sealing(message).frame);
        std::thread viewer = spawn("", [&] { ASSERT_TRUE(send_encoded(pair.viewer.sender, encoded)); });
        auto got = recv_message_encrypted(pair.host.receiver);
        viewer.join();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, message);
    }
}

// The counter is never sent: the receiver supplies its own value as the nonce. A frame opens only
// when its turn comes, so swapped frames are refused without any explicit sequence check.
TEST(SecureChannel, FramesOpenOnlyInTheOrderSealed) {
    channel_pair::Pair pair = channel_pair::open();
    const Message first = Message::Chat{"You", "one"};
    const Message second = Message::Chat{"You", "two"};
    ASSERT_TRUE(send_message(pair.viewer.sender, first));
    ASSERT_TRUE(send_message(pair.viewer.sender, second));
    // Taken off the socket unopened, which leaves the host's counter at 0 and lets the test
    // deliver the frames again in another order.
    auto frame_one = read_frame(pair.host_socket());
    auto frame_two = read_frame(pair.host_socket());
    ASSERT_TRUE(frame_one && frame_two);

    // Delivered second frame first: refused without advancing; then the first one opens.
    ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), *frame_two));
    ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), *frame_one));
    ASSERT_TRUE(write_frame_bytes(pair.viewer_socket(), *frame_two));
    auto out_of_order = recv_message_encrypted(pair.host.receiver);
    ASSERT_FALSE(out_of_order);
    // Frame two was sealed with counter 1, and the host tries it with 0.
    EXPECT_EQ(out_of_order.error(), decryption_failed);
    EXPECT_EQ(pair.host.receiver.counter, 0u);
    auto one = recv_message_encrypted(pair.host.receiver);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, first);
    // The same bytes that were refused before open now that the counter is 1. They had to be
    // written a second time, because the refused frame was already consumed from the stream.
    auto two = recv_message_encrypted(pair.host.receiver);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, second);
    EXPECT_EQ(pair.host.receiver.counter, 2u);
}

TEST(SecureChannel, FrameLimitAndStreamErrors) {
    channel_pair::Pair pair = channel_pair::open();
    // A header alone, so the refusal must come from the announced length. A receiver that waited
    // for the body first would hang here.
    ASSERT_TRUE(write_all(pair.viewer_socket(), Bytes{0x01, 0x00, 0x00, 0x02}));
    auto too_large = recv_message_encrypted(pair.host.receiver);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), (IoError{ErrorKind::InvalidData, "frame too large"}));
    EXPECT_EQ(pair.host.receiver.counter, 0u);

    ::shutdown(pair.viewer_socket(), SHUT_WR);
    auto ended = recv_message_encrypted(pair.host.receiver);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), (IoError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"}));
}

// With the other end closed, the write fails after the frame has been sealed. The failure has to
// come back as EPIPE; it must not reach the process as a SIGPIPE, which would end the whole test
// run.
TEST(SecureChannel, WriteErrorKeepsTheCounterAdvanced) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    // The half takes charge of ends[0], so the test itself closes only the other end. Any key will
    // do, as nobody opens the frame.
    ChannelHalf half(ends[0], Key{7});
    auto sent = send_message(half, Message::KeyframeRequest{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), IoError::os(EPIPE));
    // The counter stays advanced although sending failed. Part of a frame may have left before an
    // error, and another message sealed with the same key and nonce would break the cipher's
    // guarantees.
    EXPECT_EQ(half.counter, 1u);
}

// ---- against an independent SPAKE2 host --------------------------------------------------------

struct PythonHost {
    pid_t pid = -1;
    int output = -1;
};

// Starts the script with its standard output on a pipe; port, secret, host ID and the reply in hex
// go as arguments. Failures are reported with EXPECT, because the ASSERT macros can't be used in a
// function that returns a value.
PythonHost start_python_host(int port, const std::string& secret, const std::string& host_id,
                             const std::string& reply_hex) {
    int pipe_ends[2];
    // Close-on-exec removes both pipe ends from the child when the interpreter starts. The copy
    // that dup2 makes at descriptor 1 doesn't carry the flag and stays open as its output.
    EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    const std::string script = std::string(VARNHOLT_SOURCE_DIR) + "/protocol/tests/spake2_host.py";
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{"/usr/bin/python3", script, port_text, secret, host_id, reply_hex};
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, so that vector must not change or go away
    // before posix_spawn returns. The list has to end with a null pointer.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    PythonHost host;
    // posix_spawn returns the error number itself and does not report through errno, so 0 is the
    // success value.
    EXPECT_EQ(::posix_spawn(&host.pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    host.output = pipe_ends[0];
    return host;
}

// Reads until the pipe ends and then waits for the child. That order matters: a child blocked on a
// full pipe would never exit if the wait came first. The end is seen because start_python_host
// closed this process's copy of the write end. Trailing newlines are removed so that callers can
// compare the bare text.
std::string finish_python_host(PythonHost& host) {
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(host.output, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(host.output);
    int status = 0;
    ::waitpid(host.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python host status " << status;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Tests of our two roles against each other would pass even if both made the same mistake. Here
// the other side is a separate implementation, which must reach the same keys and open our frames.
TEST(KeyExchange, AgainstAnIndependentSpake2Host) {
    struct Case {
        const char* name;
        // The viewer uses "739204" in both cases, so "739205" is the wrong secret by its last
        // digit.
        const char* host_secret;
        bool same;
    };
    const Case cases[] = {
        {"same secret", "739204", true},
        {"different secret", "739205", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        // The port stays 0, which lets the system choose a free one; getsockname below reads back
        // which it was. Tests running side by side then don't compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The socket listens before the script is started, so however early the script connects,
        // the connection is queued and not refused.
        ASSERT_EQ(::listen(listener, 1), 0);
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

        const Message reply = Message::HelloReply{true, "welcome"};
        PythonHost python = start_python_host(ntohs(address.sin_port), c.host_secret, "123456789",
                                              to_hex(encode_message(reply)));
        // Bounded waits, so that a host that never starts fails the test instead of hanging it.
        pollfd waiting{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 60'000), 1) << "the python host did not connect";
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(socket, 0);
        // Limits each receive on this socket to 60 seconds. The setting belongs to the socket, so
        // it also holds for the duplicates that key_exchange makes of it.
        timeval limit{60, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

        auto channel = key_exchange(socket, 0, bytes_of("739204"), "123456789");
        ASSERT_TRUE(channel) << channel.error().text;
        // The result is kept and not checked yet. The script still expects a frame from the viewer
        // in the case of a wrong secret, and an assertion that left the test here would leave the
        // child process unreaped.
        auto answer = recv_message_encrypted(channel->receiver);
        const Message hello = Message::Hello{protocol_version, "VIEWER-PC"};
        ASSERT_TRUE(send_message(channel->sender, hello));
        const std::string output = finish_python_host(python);
        ::close(socket);
        if (c.same) {
            ASSERT_TRUE(answer) << answer.error().text;
            EXPECT_EQ(*answer, reply);
            // The script prints the plaintext it opened, in hex, which proves the viewer's
            // direction; the reply above proves the other.
            EXPECT_EQ(output, "opened " + to_hex(encode_message(hello)));
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), decryption_failed);
            // With a wrong secret both ends find out on their own: the viewer through its error,
            // the script through its failure to open the hello. The script still exits with status
            // 0, which finish_python_host checks.
            EXPECT_EQ(output, "failed");
        }
    }
}

}  // namespace
}  // namespace protocol
