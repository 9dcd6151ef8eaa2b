// Messages of the rendezvous server protocol (one enum in both directions).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "message.h"

namespace protocol {

// The credentials by which a device proves its identity to the server.
struct DeviceAuth {
    std::string device_id;
    std::string device_secret;
    std::string fingerprint;
    VH_FIELDS(DeviceAuth, device_id, device_secret, fingerprint);
};

// The variants of ServerMsg (declared outside it for the same reason as Message's).
namespace server_msg_variants {

// Index 0: host registration (host side).
struct RegisterHost {
    std::uint32_t version = 0;
    std::string device_id;
    std::string device_secret;
    VH_FIELDS(RegisterHost, version, device_id, device_secret);
};
// Indexes 1 to 4 and 7: host-side variants the viewer never builds nor reads.
struct HostSide1 {
    VH_FIELDS(HostSide1);
};
struct HostSide2 {
    std::string text;
    VH_FIELDS(HostSide2, text);
};
struct HostSide3 {
    VH_FIELDS(HostSide3);
};
struct HostSide4 {
    VH_FIELDS(HostSide4);
};
// Index 5: the host's concern; its payload is not read by the viewer.
struct IncomingSession {
    VH_FIELDS(IncomingSession);
};
// Index 6.
struct DeclineSession {
    std::string token;
    std::string reason;
    VH_FIELDS(DeclineSession, token, reason);
};
struct HostSide7 {
    std::string text;
    VH_FIELDS(HostSide7, text);
};
// Index 8: viewer to server.
struct ConnectTo {
    std::uint32_t version = 0;
    std::string device_id;
    DeviceAuth viewer;
    bool with_password = false;
    VH_FIELDS(ConnectTo, version, device_id, viewer, with_password);
};
// Index 9: the go-ahead.
struct HostJoined {
    VH_FIELDS(HostJoined);
};
// Index 10: the connect is refused, with the text to show.
struct Error {
    std::string text;
    VH_FIELDS(Error, text);
};

}  // namespace server_msg_variants

struct ServerMsg {
    using RegisterHost = server_msg_variants::RegisterHost;
    using HostSide1 = server_msg_variants::HostSide1;
    using HostSide2 = server_msg_variants::HostSide2;
    using HostSide3 = server_msg_variants::HostSide3;
    using HostSide4 = server_msg_variants::HostSide4;
    using IncomingSession = server_msg_variants::IncomingSession;
    using DeclineSession = server_msg_variants::DeclineSession;
    using HostSide7 = server_msg_variants::HostSide7;
    using ConnectTo = server_msg_variants::ConnectTo;
    using HostJoined = server_msg_variants::HostJoined;
    using Error = server_msg_variants::Error;

    using Variant = std::variant<RegisterHost, HostSide1, HostSide2, HostSide3, HostSide4, IncomingSession,
                                 DeclineSession, HostSide7, ConnectTo, HostJoined, Error>;
    Variant value;

    ServerMsg() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, ServerMsg>)
    ServerMsg(T&& v) : value(std::forward<T>(v)) {}

    std::size_t index() const { return value.index(); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }

    bool operator==(const ServerMsg&) const = default;
};

inline constexpr std::uint32_t protocol_version = 17;

}  // namespace protocol
