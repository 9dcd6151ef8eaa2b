// The password-authenticated key exchange and the encrypted channel built on it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "message.h"

namespace protocol {

using Key = std::array<std::uint8_t, 32>;

// One direction of an encrypted connection: its own duplicate of the socket, the key of its
// direction and the count of frames sealed or opened so far. Move-only; releasing it closes the
// duplicate and wipes the key.
struct ChannelHalf {
    int socket = -1;
    Key key{};
    std::uint64_t counter = 0;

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

}  // namespace protocol
