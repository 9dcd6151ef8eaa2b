// The session messages exchanged with the host, and the records they carry.
//
// Every record lists its fields once, in wire order, with VH_FIELDS; the binary encoder, its size
// pass and the decoder all walk that one list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

// Declares the record's fields in wire order, and field-wise equality.
#define VH_FIELDS(Type, ...)                                               \
    auto fields() { return std::tie(__VA_ARGS__); }                        \
    auto fields() const { return std::tie(__VA_ARGS__); }                  \
    bool operator==(const Type&) const = default

// Wire enumeration of pointer buttons (u32 index).
enum class MouseButton : std::uint32_t { Primary = 0, Secondary = 1, Middle = 2 };
inline constexpr std::uint32_t mouse_button_count = 3;

struct DirEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    VH_FIELDS(DirEntry, name, path, is_dir, size);
};

struct MonitorInfo {
    std::uint8_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    VH_FIELDS(MonitorInfo, index, name, width, height, primary);
};

// Screen area of a guide step: left, top, right, bottom in 1/1000 of the picture (a fixed group).
using GuideBox = std::array<std::uint16_t, 4>;

struct GuideStep {
    std::uint8_t step_number = 0;
    std::uint8_t step_count = 0;
    std::string instruction;
    std::string type_text;
    std::optional<GuideBox> box;
    VH_FIELDS(GuideStep, step_number, step_count, instruction, type_text, box);
};

// The variants of Message, one record each (declared outside Message so that each is complete,
// with its default member initializers, before the variant over them is formed).
namespace message_variants {

struct Hello {
    std::uint32_t version = 0;
    std::string computer_name;
    VH_FIELDS(Hello, version, computer_name);
};
struct HelloReply {
    bool accepted = false;
    std::string reason;
    VH_FIELDS(HelloReply, accepted, reason);
};
struct Video {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
    Bytes data;
    VH_FIELDS(Video, width, height, keyframe, data);
};
struct KeyframeRequest {
    VH_FIELDS(KeyframeRequest);
};
struct SessionEnded {
    std::string reason;
    VH_FIELDS(SessionEnded, reason);
};
struct MouseMove {
    float x = 0;
    float y = 0;
    VH_FIELDS(MouseMove, x, y);
};
struct MouseButton {
    ::protocol::MouseButton button = ::protocol::MouseButton::Primary;
    bool pressed = false;
    VH_FIELDS(MouseButton, button, pressed);
};
struct Scroll {
    std::int32_t steps = 0;
    VH_FIELDS(Scroll, steps);
};
struct Key {
    std::string key;
    bool pressed = false;
    VH_FIELDS(Key, key, pressed);
};
struct Clipboard {
    std::string text;
    VH_FIELDS(Clipboard, text);
};
struct ListDir {
    std::string path;
    VH_FIELDS(ListDir, path);
};
struct DirListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<DirEntry> entries;
    std::optional<std::string> error;
    VH_FIELDS(DirListing, path, parent, entries, error);
};
struct FileStart {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> dest_dir;
    VH_FIELDS(FileStart, id, name, size, dest_dir);
};
struct FileChunk {
    std::uint32_t id = 0;
    Bytes data;
    VH_FIELDS(FileChunk, id, data);
};
struct FileEnd {
    std::uint32_t id = 0;
    VH_FIELDS(FileEnd, id);
};
struct FileStatus {
    std::uint32_t id = 0;
    bool ok = false;
    std::string text;
    VH_FIELDS(FileStatus, id, ok, text);
};
struct FileRequest {
    std::uint32_t id = 0;
    std::string path;
    VH_FIELDS(FileRequest, id, path);
};
struct RemoteNotice {
    std::optional<std::string> notice;
    VH_FIELDS(RemoteNotice, notice);
};
struct ControlState {
    bool you_control = false;
    std::optional<std::string> controller;
    std::uint32_t viewers = 0;
    VH_FIELDS(ControlState, you_control, controller, viewers);
};
struct RequestControl {
    VH_FIELDS(RequestControl);
};
struct ReleaseControl {
    VH_FIELDS(ReleaseControl);
};
struct ControlRequest {
    std::uint32_t id = 0;
    std::string name;
    VH_FIELDS(ControlRequest, id, name);
};
struct ControlAnswer {
    std::uint32_t id = 0;
    bool allow = false;
    VH_FIELDS(ControlAnswer, id, allow);
};
struct ControlDeclined {
    std::string name;
    VH_FIELDS(ControlDeclined, name);
};
struct WithdrawControlRequest {
    VH_FIELDS(WithdrawControlRequest);
};
struct ControlRequestWithdrawn {
    std::uint32_t id = 0;
    VH_FIELDS(ControlRequestWithdrawn, id);
};
struct Audio {
    std::uint32_t source = 0;
    Bytes data;
    VH_FIELDS(Audio, source, data);
};
struct Chat {
    std::string from;
    std::string text;
    VH_FIELDS(Chat, from, text);
};
struct AiStatus {
    bool active = false;
    std::string provider;
    std::vector<std::string> uses;
    VH_FIELDS(AiStatus, active, provider, uses);
};
struct AiPermission {
    bool allowed = false;
    std::string text;
    VH_FIELDS(AiPermission, allowed, text);
};
struct Guide {
    std::optional<GuideStep> step;
    VH_FIELDS(Guide, step);
};
struct GuideHidden {
    VH_FIELDS(GuideHidden);
};
struct Monitors {
    std::vector<MonitorInfo> list;
    std::uint8_t current = 0;
    VH_FIELDS(Monitors, list, current);
};
struct SelectMonitor {
    std::uint8_t index = 0;
    VH_FIELDS(SelectMonitor, index);
};
struct HostInfo {
    bool service = false;
    std::string text;
    VH_FIELDS(HostInfo, service, text);
};
struct CtrlAltDel {
    VH_FIELDS(CtrlAltDel);
};
struct SetPrivacy {
    bool blackout = false;
    bool block_input = false;
    VH_FIELDS(SetPrivacy, blackout, block_input);
};
struct PrivacyState {
    bool black = false;
    bool block_input = false;
    std::optional<std::string> error;
    VH_FIELDS(PrivacyState, black, block_input, error);
};
struct RecordingState {
    bool recording = false;
    VH_FIELDS(RecordingState, recording);
};

}  // namespace message_variants

struct Message {
    using Hello = message_variants::Hello;
    using HelloReply = message_variants::HelloReply;
    using Video = message_variants::Video;
    using KeyframeRequest = message_variants::KeyframeRequest;
    using SessionEnded = message_variants::SessionEnded;
    using MouseMove = message_variants::MouseMove;
    using MouseButton = message_variants::MouseButton;
    using Scroll = message_variants::Scroll;
    using Key = message_variants::Key;
    using Clipboard = message_variants::Clipboard;
    using ListDir = message_variants::ListDir;
    using DirListing = message_variants::DirListing;
    using FileStart = message_variants::FileStart;
    using FileChunk = message_variants::FileChunk;
    using FileEnd = message_variants::FileEnd;
    using FileStatus = message_variants::FileStatus;
    using FileRequest = message_variants::FileRequest;
    using RemoteNotice = message_variants::RemoteNotice;
    using ControlState = message_variants::ControlState;
    using RequestControl = message_variants::RequestControl;
    using ReleaseControl = message_variants::ReleaseControl;
    using ControlRequest = message_variants::ControlRequest;
    using ControlAnswer = message_variants::ControlAnswer;
    using ControlDeclined = message_variants::ControlDeclined;
    using WithdrawControlRequest = message_variants::WithdrawControlRequest;
    using ControlRequestWithdrawn = message_variants::ControlRequestWithdrawn;
    using Audio = message_variants::Audio;
    using Chat = message_variants::Chat;
    using AiStatus = message_variants::AiStatus;
    using AiPermission = message_variants::AiPermission;
    using Guide = message_variants::Guide;
    using GuideHidden = message_variants::GuideHidden;
    using Monitors = message_variants::Monitors;
    using SelectMonitor = message_variants::SelectMonitor;
    using HostInfo = message_variants::HostInfo;
    using CtrlAltDel = message_variants::CtrlAltDel;
    using SetPrivacy = message_variants::SetPrivacy;
    using PrivacyState = message_variants::PrivacyState;
    using RecordingState = message_variants::RecordingState;

    // Declaration order is the wire index (0 to 38).
    using Variant = std::variant<Hello, HelloReply, Video, KeyframeRequest, SessionEnded, MouseMove,
                                 MouseButton, Scroll, Key, Clipboard, ListDir, DirListing, FileStart,
                                 FileChunk, FileEnd, FileStatus, FileRequest, RemoteNotice, ControlState,
                                 RequestControl, ReleaseControl, ControlRequest, ControlAnswer,
                                 ControlDeclined, WithdrawControlRequest, ControlRequestWithdrawn, Audio,
                                 Chat, AiStatus, AiPermission, Guide, GuideHidden, Monitors, SelectMonitor,
                                 HostInfo, CtrlAltDel, SetPrivacy, PrivacyState, RecordingState>;

    Variant value;

    Message() = default;
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Message>)
    Message(T&& v) : value(std::forward<T>(v)) {}

    std::size_t index() const { return value.index(); }
    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
    template <class T>
    T* get() { return std::get_if<T>(&value); }

    bool operator==(const Message&) const = default;
};

inline constexpr std::uint32_t message_variant_count = 39;
static_assert(std::variant_size_v<Message::Variant> == message_variant_count);

// Bytes that stay where they were read (a view into a decoded or encoded body).
using ByteView = std::span<const std::uint8_t>;

// A FileChunk whose bytes are a view: decoded in place from an opened frame, so that a receiver
// can hand a file piece on without copying it into a message of its own. Its fields mirror
// FileChunk's one for one (checked in codec.cpp), so it has FileChunk's wire form. It has no
// field-wise equality (VH_FIELDS): a view's bytes are compared by whoever holds them.
struct FileChunkView {
    std::uint32_t id = 0;
    ByteView data;
    auto fields() { return std::tie(id, data); }
    auto fields() const { return std::tie(id, data); }
};

// One chat or event line as the session keeps it and recordings store it.
struct ChatLine {
    std::string time;  // local "HH:MM"
    std::string from;
    std::string text;
    bool mine = false;

    // A line stamped with the current local hours and minutes.
    static ChatLine make(std::string from, std::string text, bool mine);

    // The compact JSON form {"time":..,"from":..,"text":..,"mine":..} and its reader; the reader's
    // error text names the expected shape "struct ChatLine".
    std::string write_json() const;
    static std::expected<ChatLine, std::string> read_json(std::string_view json);

    bool operator==(const ChatLine&) const = default;
};

// The longest text from the host or the server that the viewer keeps to show, in characters.
inline constexpr std::size_t max_peer_text_chars = 1000;
// The longest chat sender name the viewer keeps, in characters.
inline constexpr std::size_t max_chat_name_chars = 64;

// A text the host or the server sent, as the viewer keeps it to show: at most
// max_peer_text_chars characters with "…" appended when cut (unicode::shorten).
std::string peer_text(std::string_view text);

// Trims Unicode white space at both ends, then cleans and cuts to 2000 characters; absent when
// nothing is left.
std::optional<std::string> limit_text(std::string_view text);

// Keeps line feeds and every character outside U+0000..U+001F and U+007F..U+009F, up to `max`
// kept characters (Unicode scalar values).
std::string truncate_chars(std::string_view text, std::size_t max);

}  // namespace protocol
