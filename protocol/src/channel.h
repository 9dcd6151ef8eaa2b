// The password-authenticated key exchange and the encrypted channel built on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "frame.h"
#include "message.h"

namespace protocol {

using Key = std::array<std::uint8_t, 32>;

// Labels both ends of the key exchange use.
inline constexpr std::string_view spake2_identity_a = "varnholt-viewer";
inline constexpr std::string_view spake2_identity_b_prefix = "varnholt-host:";
inline constexpr std::string_view viewer_to_host_info = "varnholt viewer->host";
inline constexpr std::string_view host_to_viewer_info = "varnholt host->viewer";

// SPAKE2 over the Ed25519 group.
enum class Spake2Side : std::uint8_t { A, B, Symmetric };

// A scalar modulo the group order, or a point in compressed Edwards form (32 bytes each).
using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

// What one side keeps between its outgoing message and the peer's. Wiped on release.
struct Spake2State {
    Spake2Side side = Spake2Side::A;
    Bytes secret;
    std::string identity_a;
    std::string identity_b;
    Scalar x{};        // the private scalar
    Scalar w{};        // the secret mapped to a scalar
    Point element{};   // this side's outgoing element x*G + w*P

    Spake2State() = default;
    Spake2State(Spake2State&&) = default;
    Spake2State& operator=(Spake2State&&) = default;
    ~Spake2State();
};

struct Spake2Start {
    Spake2State state;
    std::array<std::uint8_t, 33> message{};  // side byte, then the element
};

// A scalar drawn from 64 random bytes reduced modulo the group order.
Scalar random_scalar();

// Computes the outgoing element x*G + w*P for the side's blinding point P and forms the message.
Spake2Start spake2_start(Spake2Side side, std::span<const std::uint8_t> secret, std::string_view identity_a,
                         std::string_view identity_b, const Scalar& x);

// Checks the peer's 33-byte message and computes the 32-byte shared key; any fault gives
// InvalidData "key exchange failed". Only sides A and B finish (the symmetric form is not used).
Result<Key> spake2_finish(const Spake2State& state, std::span<const std::uint8_t> peer_message);

// One direction of an encrypted connection: its own duplicate of the socket, the key of its
// direction, the count of frames sealed or opened so far and the storage of the last frame, which
// the next one reuses. Move-only; releasing it closes the duplicate and wipes the key and the
// storage.
struct ChannelHalf {
    int socket = -1;
    Key key{};
    std::uint64_t counter = 0;
    FrameStorage storage;  // a sending half seals into storage.bytes

    ChannelHalf() = default;
    ChannelHalf(int socket, const Key& key) : socket(socket), key(key) {}
    ChannelHalf(ChannelHalf&& other) noexcept;
    ChannelHalf& operator=(ChannelHalf&& other) noexcept;
    ChannelHalf(const ChannelHalf&) = delete;
    ChannelHalf& operator=(const ChannelHalf&) = delete;
    ~ChannelHalf();
};

struct SecureChannel {
    ChannelHalf sender;
    ChannelHalf receiver;
};

// Runs SPAKE2 on the connected socket (role 0: viewer, side A; any other role: host, side B) with
// `secret` and the host's ID, and returns the two halves. The caller keeps its own socket.
Result<SecureChannel> key_exchange(int socket, std::uint8_t role, std::span<const std::uint8_t> secret,
                                   std::string_view host_id);

// Encodes, seals and writes one message as one encrypted frame.
Result<void> send_message(ChannelHalf& half, const Message& message);

// Reads, opens and decodes the next encrypted frame.
Result<Message> recv_message_encrypted(ChannelHalf& half);

// Reads and opens the next encrypted frame where it lies, with every check and the counter rules
// of recv_message_encrypted, and gives the opened message's bytes without decoding them (for
// read_file_chunk and read_message): a file piece is then handed on without being copied into a
// message of its own. The bytes lie in the half's storage, valid until the next read from the half.
Result<ByteView> recv_opened(ChannelHalf& half);

// recv_message_encrypted with a file piece left where it was opened: a FileChunk comes as a view
// into the half's storage (valid until the next read from the half), any other message decoded;
// the errors are recv_message_encrypted's.
using Received = std::variant<FileChunkView, Message>;
Result<Received> recv_in_place(ChannelHalf& half);

// A message encoded ahead of its sealing, in one buffer with room for the length field before it
// and for the tag after it, so that it is sealed where it lies. Encoding it on the producer's
// thread spares the thread that seals and writes the copy of the message into a frame.
struct EncodedMessage {
    Bytes frame;
};

// `storage` is reused for the frame when given (its content is replaced).
EncodedMessage encode_for_sealing(const Message& message, Bytes storage = {});

// A FileChunk read straight into its frame, which spares the piece a buffer of its own, its zero
// filling and its copy into the frame: file_chunk_room lays `storage` out for a chunk of up to
// `capacity` bytes and gives the place of its bytes (storage whose size already fits is not
// written to); file_chunk_for_sealing then completes it for the first `count` of them into the
// message encode_for_sealing gives for the FileChunk.
std::span<std::uint8_t> file_chunk_room(Bytes& storage, std::size_t capacity);
EncodedMessage file_chunk_for_sealing(Bytes storage, std::uint32_t id, std::size_t count);

// Seals the encoded message in place into the frame that send_message would write for the
// message, advancing the counter; send_encoded also writes it.
Result<void> seal_encoded(ChannelHalf& half, EncodedMessage& message);
Result<void> send_encoded(ChannelHalf& half, EncodedMessage& message);

// The two steps of send_message and recv_message_encrypted without the socket. seal_message
// gives the whole frame (length field and ciphertext) and advances the counter; open_message
// opens one frame body in place and decodes it, with the counter rules of the receiver.
Result<Bytes> seal_message(ChannelHalf& half, const Message& message);
Result<Message> open_message(ChannelHalf& half, std::span<std::uint8_t> sealed);

}  // namespace protocol
