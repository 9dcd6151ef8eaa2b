#include "channel.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include "codec.h"
#include "crash.h"
#include "frame.h"
#include "hkdf.h"

namespace protocol {

namespace {

constexpr std::uint8_t hex_value(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

constexpr Point point_from_hex(std::string_view hex) {
    Point point{};
    for (std::size_t i = 0; i < point.size(); ++i)
        point[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return point;
}

// The standard SPAKE2 blinding points of the Ed25519 group (side A's M, side B's N, the
// symmetric S), all in the prime-order subgroup.
constexpr Point blinding_a = point_from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
constexpr Point blinding_b = point_from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");
constexpr Point blinding_s = point_from_hex("6f00dae87c1be1a73b5922ef431cd8f57879569c222d22b1cd71e8546ab8e6f1");

// The group's neutral element in compressed form.
constexpr Point identity_point = {1};

constexpr std::uint8_t side_byte(Spake2Side side) {
    switch (side) {
    case Spake2Side::A: return 'A';
    case Spake2Side::B: return 'B';
    case Spake2Side::Symmetric: return 'S';
    }
    return 0;
}

const Point& blinding_point(Spake2Side side) {
    switch (side) {
    case Spake2Side::A: return blinding_a;
    case Spake2Side::B: return blinding_b;
    case Spake2Side::Symmetric: return blinding_s;
    }
    return blinding_s;
}

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) applog::panic("libsodium could not be initialised");
}

template <class T>
void wipe(T& value) {
    sodium_memzero(value.data(), value.size() * sizeof(value[0]));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A duplicated socket handle, closed when it goes out of scope unless released.
struct OwnedSocket {
    int fd = -1;
    OwnedSocket() = default;
    explicit OwnedSocket(int fd) : fd(fd) {}
    OwnedSocket(OwnedSocket&& other) noexcept : fd(other.release()) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket& operator=(OwnedSocket&&) = delete;
    ~OwnedSocket() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

Result<OwnedSocket> duplicate(int socket) {
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail_last_os();
    return Result<OwnedSocket>(std::in_place, fd);
}

// Reduces a little-endian number of up to 64 bytes modulo the group order.
Scalar reduce(std::span<const std::uint8_t> little_endian) {
    std::uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::copy(little_endian.begin(), little_endian.end(), wide);
    Scalar scalar;
    crypto_core_ed25519_scalar_reduce(scalar.data(), wide);
    sodium_memzero(wide, sizeof wide);
    return scalar;
}

// The secret mapped to a scalar: 48 bytes of HKDF("SPAKE2 pw"), read big-endian, modulo the order.
Scalar password_scalar(std::span<const std::uint8_t> secret) {
    auto okm = hkdf_sha256({}, secret, as_bytes("SPAKE2 pw"), 48);
    Bytes little_endian(okm->rbegin(), okm->rend());
    Scalar w = reduce(little_endian);
    wipe(*okm);
    wipe(little_endian);
    return w;
}

// scalar * point; the neutral element for a zero scalar. False when the point is not a valid
// element of the prime-order group.
bool multiply(Point& out, const Scalar& scalar, const Point& point) {
    if (sodium_is_zero(scalar.data(), scalar.size())) {
        out = identity_point;
        return true;
    }
    return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) == 0;
}

std::unexpected<IoError> exchange_failed() {
    return fail(ErrorKind::InvalidData, "key exchange failed");
}

// The 12-byte nonce of frame number `counter`: four zero bytes, then the counter big-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce_for(std::uint64_t counter) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
    return nonce;
}

}  // namespace

// ---- ChannelHalf -------------------------------------------------------------------------------

ChannelHalf::ChannelHalf(ChannelHalf&& other) noexcept
    : socket(std::exchange(other.socket, -1)),
      key(other.key),
      counter(std::exchange(other.counter, 0)),
      storage(std::exchange(other.storage, {})) {
    sodium_memzero(other.key.data(), other.key.size());
}

ChannelHalf& ChannelHalf::operator=(ChannelHalf&& other) noexcept {
    if (this != &other) {
        if (socket >= 0) ::close(socket);
        socket = std::exchange(other.socket, -1);
        key = other.key;
        counter = std::exchange(other.counter, 0);
        wipe(storage.bytes);
        storage = std::exchange(other.storage, {});
        sodium_memzero(other.key.data(), other.key.size());
    }
    return *this;
}

ChannelHalf::~ChannelHalf() {
    if (socket >= 0) ::close(socket);
    socket = -1;
    sodium_memzero(key.data(), key.size());
    wipe(storage.bytes);
}

// ---- SPAKE2 ------------------------------------------------------------------------------------

Spake2State::~Spake2State() {
    wipe(secret);
    sodium_memzero(x.data(), x.size());
    sodium_memzero(w.data(), w.size());
}

Scalar random_scalar() {
    ensure_sodium();
    std::uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES];
    randombytes_buf(wide, sizeof wide);
    Scalar x = reduce(wide);
    sodium_memzero(wide, sizeof wide);
    return x;
}

Spake2Start spake2_start(Spake2Side side, std::span<const std::uint8_t> secret, std::string_view identity_a,
                         std::string_view identity_b, const Scalar& x) {
    ensure_sodium();
    Spake2Start start;
    Spake2State& state = start.state;
    state.side = side;
    state.secret.assign(secret.begin(), secret.end());
    state.identity_a = identity_a;
    state.identity_b = identity_b;
    state.x = reduce(x);
    state.w = password_scalar(secret);

    // X = x*G + w*P. Both products lie in the prime-order group, so neither step can fail for
    // a non-zero scalar; a zero one gives the neutral element.
    Point xg = identity_point;
    if (!sodium_is_zero(state.x.data(), state.x.size()))
        crypto_scalarmult_ed25519_base_noclamp(xg.data(), state.x.data());
    Point wp;
    multiply(wp, state.w, blinding_point(side));
    crypto_core_ed25519_add(state.element.data(), xg.data(), wp.data());

    start.message[0] = side_byte(side);
    std::copy(state.element.begin(), state.element.end(), start.message.begin() + 1);
    return start;
}

Result<Key> spake2_finish(const Spake2State& state, std::span<const std::uint8_t> peer_message) {
    ensure_sodium();
    if (state.side == Spake2Side::Symmetric) return exchange_failed();
    const Spake2Side peer = state.side == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
    if (peer_message.size() != 33 || peer_message[0] != side_byte(peer)) return exchange_failed();
    Point y;
    std::copy(peer_message.begin() + 1, peer_message.end(), y.begin());
    // Only elements of the prime-order group are accepted (no small-order or mixed points).
    if (crypto_core_ed25519_is_valid_point(y.data()) != 1) return exchange_failed();

    // K = x * (Y - w*Q), Q being the peer side's blinding point.
    Point wq;
    if (!multiply(wq, state.w, blinding_point(peer))) return exchange_failed();
    Point unblinded;
    if (crypto_core_ed25519_sub(unblinded.data(), y.data(), wq.data()) != 0) return exchange_failed();
    Point k;
    if (!multiply(k, state.x, unblinded) || k == identity_point) {
        sodium_memzero(k.data(), k.size());
        return exchange_failed();
    }

    const Point& element_a = state.side == Spake2Side::A ? state.element : y;
    const Point& element_b = state.side == Spake2Side::A ? y : state.element;
    std::uint8_t transcript[192];
    crypto_hash_sha256(transcript, state.secret.data(), state.secret.size());
    crypto_hash_sha256(transcript + 32, as_bytes(state.identity_a).data(), state.identity_a.size());
    crypto_hash_sha256(transcript + 64, as_bytes(state.identity_b).data(), state.identity_b.size());
    std::copy(element_a.begin(), element_a.end(), transcript + 96);
    std::copy(element_b.begin(), element_b.end(), transcript + 128);
    std::copy(k.begin(), k.end(), transcript + 160);
    Key key;
    crypto_hash_sha256(key.data(), transcript, sizeof transcript);
    sodium_memzero(transcript, sizeof transcript);
    sodium_memzero(k.data(), k.size());
    return key;
}

// ---- key exchange ------------------------------------------------------------------------------

Result<SecureChannel> key_exchange(int socket, std::uint8_t role, std::span<const std::uint8_t> secret,
                                   std::string_view host_id) {
    ensure_sodium();
    const bool viewer = role == 0;
    std::string identity_b(spake2_identity_b_prefix);
    identity_b += host_id;
    Scalar x = random_scalar();
    Spake2Start start = spake2_start(viewer ? Spake2Side::A : Spake2Side::B, secret, spake2_identity_a,
                                     identity_b, x);
    sodium_memzero(x.data(), x.size());

    Key shared;
    {
        auto exchange_socket = duplicate(socket);
        if (!exchange_socket) return std::unexpected(std::move(exchange_socket.error()));
        if (auto sent = write_frame_bytes(exchange_socket->fd, start.message); !sent)
            return std::unexpected(std::move(sent.error()));
        auto peer = read_frame(exchange_socket->fd);
        if (!peer) return std::unexpected(std::move(peer.error()));
        auto key = spake2_finish(start.state, *peer);
        if (!key) return std::unexpected(std::move(key.error()));
        shared = *key;
        sodium_memzero(key->data(), key->size());
    }

    Prk prk = hkdf_extract({}, shared);
    sodium_memzero(shared.data(), shared.size());
    auto to_host = hkdf_expand(prk, as_bytes(viewer_to_host_info), 32);
    auto to_viewer = hkdf_expand(prk, as_bytes(host_to_viewer_info), 32);
    sodium_memzero(prk.data(), prk.size());
    if (!to_host || !to_viewer || to_host->size() != 32 || to_viewer->size() != 32) {
        if (to_host) wipe(*to_host);
        if (to_viewer) wipe(*to_viewer);
        return fail(ErrorKind::Other, "hkdf");
    }
    // The keys go straight into the halves, which wipe them when released (also when a
    // duplication below fails).
    SecureChannel channel;
    std::copy(to_host->begin(), to_host->end(), (viewer ? channel.sender : channel.receiver).key.begin());
    std::copy(to_viewer->begin(), to_viewer->end(), (viewer ? channel.receiver : channel.sender).key.begin());
    wipe(*to_host);
    wipe(*to_viewer);

    auto first = duplicate(socket);
    if (!first) return std::unexpected(std::move(first.error()));
    auto second = duplicate(socket);
    if (!second) return std::unexpected(std::move(second.error()));
    channel.sender.socket = first->release();
    channel.receiver.socket = second->release();
    return channel;
}

// ---- encrypted frames --------------------------------------------------------------------------

namespace {

constexpr std::size_t tag_size = crypto_aead_chacha20poly1305_ietf_ABYTES;

// Lays the message out in `frame` for sealing in place (its earlier content is replaced; its
// storage is kept): room for the length field, the message, room for the tag.
void encode_into(Bytes& frame, const Message& message) {
    const std::size_t size = encoded_size(message);
    frame.clear();
    frame.reserve(4 + size + tag_size);
    frame.resize(4);
    write_message(frame, message);
    frame.resize(4 + size + tag_size);
}

// Seals a frame laid out by encode_into where it lies: the length field, then the message turned
// into its ciphertext and tag.
Result<void> seal_in_place(ChannelHalf& half, Bytes& frame) {
    ensure_sodium();
    const std::size_t sealed = frame.size() - 4;
    const std::size_t size = sealed - tag_size;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(sealed >> (8 * i));
    const auto nonce = nonce_for(half.counter);
    unsigned long long sealed_length = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(frame.data() + 4, &sealed_length, frame.data() + 4, size,
                                                  nullptr, 0, nullptr, nonce.data(), half.key.data()) != 0 ||
        sealed_length != sealed)
        return fail(ErrorKind::Other, "encryption failed");
    ++half.counter;
    return {};
}

Result<void> seal_into(ChannelHalf& half, const Message& message, Bytes& frame) {
    encode_into(frame, message);
    return seal_in_place(half, frame);
}

// A half's storage grown past this by one large frame is given back after that frame, so that a
// burst of large frames doesn't stay resident for the rest of the session.
constexpr std::size_t max_kept_storage = 1024 * 1024;

void keep_storage_small(FrameStorage& storage) {
    if (storage.bytes.capacity() <= max_kept_storage) return;
    // The bytes of the next frames that came with the last one are kept.
    Bytes pending(storage.bytes.begin() + static_cast<std::ptrdiff_t>(storage.next),
                  storage.bytes.begin() + static_cast<std::ptrdiff_t>(storage.end));
    wipe(storage.bytes);
    const std::size_t end = pending.size();
    storage = FrameStorage{std::move(pending), 0, end};
}

// Opens one frame body in place and gives the message's bytes, advancing the counter.
Result<std::span<std::uint8_t>> open_in_place(ChannelHalf& half, std::span<std::uint8_t> sealed) {
    ensure_sodium();
    const auto nonce = nonce_for(half.counter);
    unsigned long long opened_length = 0;
    if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES ||
        crypto_aead_chacha20poly1305_ietf_decrypt(sealed.data(), &opened_length, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce.data(), half.key.data()) != 0)
        return fail(ErrorKind::PermissionDenied, "decryption failed (wrong access code?)");
    ++half.counter;
    return sealed.first(static_cast<std::size_t>(opened_length));
}

Result<std::span<std::uint8_t>> read_and_open(ChannelHalf& half) {
    auto body = read_frame_ahead(half.socket, half.storage);
    if (!body) return std::unexpected(std::move(body.error()));
    return open_in_place(half, *body);
}

// Where a FileChunk's bytes begin in its frame: after the length field and the message's head.
constexpr std::size_t chunk_bytes_at = 4 + file_chunk_head_size;

}  // namespace

Result<Bytes> seal_message(ChannelHalf& half, const Message& message) {
    Bytes frame;
    if (auto sealed = seal_into(half, message, frame); !sealed) return std::unexpected(std::move(sealed.error()));
    return frame;
}

Result<Message> open_message(ChannelHalf& half, std::span<std::uint8_t> sealed) {
    auto opened = open_in_place(half, sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return read_message(*opened);
}

EncodedMessage encode_for_sealing(const Message& message, Bytes storage) {
    EncodedMessage encoded{std::move(storage)};
    encode_into(encoded.frame, message);
    return encoded;
}

std::span<std::uint8_t> file_chunk_room(Bytes& storage, std::size_t capacity) {
    storage.resize(chunk_bytes_at + capacity + tag_size);
    return std::span(storage).subspan(chunk_bytes_at, capacity);
}

EncodedMessage file_chunk_for_sealing(Bytes storage, std::uint32_t id, std::size_t count) {
    // The frame ends with room for the tag after the bytes (laid out by file_chunk_room, it only
    // shrinks), and the head goes into the room left for it before them; the length field's and
    // the tag's places are cleared as encode_into leaves them.
    storage.resize(chunk_bytes_at + count + tag_size);
    Bytes head;
    head.reserve(file_chunk_head_size);
    write_file_chunk_head(head, id, count);
    std::fill(storage.begin(), storage.begin() + 4, 0);
    std::copy(head.begin(), head.end(), storage.begin() + 4);
    std::fill(storage.end() - static_cast<std::ptrdiff_t>(tag_size), storage.end(), 0);
    return EncodedMessage{std::move(storage)};
}

Result<void> seal_encoded(ChannelHalf& half, EncodedMessage& message) { return seal_in_place(half, message.frame); }

Result<void> send_encoded(ChannelHalf& half, EncodedMessage& message) {
    auto sent = seal_in_place(half, message.frame);
    if (!sent) return sent;
    return write_all(half.socket, message.frame);
}

// Both reuse the half's storage for the frame.
Result<void> send_message(ChannelHalf& half, const Message& message) {
    auto sent = seal_into(half, message, half.storage.bytes);
    if (sent) sent = write_all(half.socket, half.storage.bytes);
    keep_storage_small(half.storage);
    return sent;
}

Result<Message> recv_message_encrypted(ChannelHalf& half) {
    auto opened = read_and_open(half);
    Result<Message> message = opened ? read_message(*opened) : std::unexpected(std::move(opened.error()));
    keep_storage_small(half.storage);
    return message;
}

Result<ByteView> recv_opened(ChannelHalf& half) {
    // The last frame's bytes were the caller's until now: the storage a large one grew is given
    // back here instead of after it.
    keep_storage_small(half.storage);
    auto opened = read_and_open(half);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return ByteView(*opened);
}

Result<Received> recv_in_place(ChannelHalf& half) {
    auto opened = recv_opened(half);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto piece = read_file_chunk(*opened);
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (*piece) return Received(**piece);
    auto message = read_message(*opened);
    if (!message) return std::unexpected(std::move(message.error()));
    return Received(std::move(*message));
}

}  // namespace protocol
