// The compact binary encoding of Message and ServerMsg.
//
// Numbers are fixed-width little-endian; texts, byte strings and lists carry a u64 count; an
// optional is a tag byte 0 or 1; an enumeration is a u32 index followed by its variant's fields.
// Records are walked through their VH_FIELDS lists, so one description of a record drives its
// size pass, its writer and its reader.
//
// Decoding errors come back as IoError of kind InvalidData carrying the decoder's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "message.h"
#include "server_msg.h"

namespace protocol {

// Writing primitives; each appends to `out`.
void write_u8(Bytes& out, std::uint8_t value);
void write_bool(Bytes& out, bool value);  // the byte 0 or 1
void write_u16(Bytes& out, std::uint16_t value);
void write_u32(Bytes& out, std::uint32_t value);
void write_i32(Bytes& out, std::int32_t value);
void write_u64(Bytes& out, std::uint64_t value);
void write_f32(Bytes& out, float value);
// The u64 byte count, then the bytes.
void write_string(Bytes& out, std::string_view text);
void write_string(Bytes& out, std::span<const std::uint8_t> bytes);
// The tag byte 0 of an absent optional.
void write_none(Bytes& out);

// Exact encoded size of a message.
std::size_t encoded_size(const Message& message);
// Appends the encoding of `message` to `out`.
void write_message(Bytes& out, const Message& message);
// Encodes into a buffer reserved once at the exact size.
Bytes encode_message(const Message& message);
// Decodes one Message from the start of `body`; bytes after it are ignored.
Result<Message> read_message(std::span<const std::uint8_t> body);

// The lean forms of a FileChunk, with FileChunk's wire form. encoded_size and write_message give
// the bytes of the FileChunk message with the same id and bytes. write_file_chunk_head writes that
// message without its bytes (file_chunk_head_size bytes: index, id, byte count), for a frame whose
// `count` bytes are put in place after it.
inline constexpr std::size_t file_chunk_head_size = 16;
std::size_t encoded_size(const FileChunkView& chunk);
void write_message(Bytes& out, const FileChunkView& chunk);
void write_file_chunk_head(Bytes& out, std::uint32_t id, std::size_t count);
// The FileChunk in `body` as a view into it (bytes after it are ignored, as by read_message); absent
// when the body holds another message or no valid index, which read_message then decodes or
// refuses. A FileChunk that doesn't decode fails with read_message's error.
Result<std::optional<FileChunkView>> read_file_chunk(std::span<const std::uint8_t> body);

std::size_t encoded_size(const ServerMsg& message);
void write_server_msg(Bytes& out, const ServerMsg& message);
Bytes encode_server_msg(const ServerMsg& message);
// The viewer's decoder: reads the index; 9 is HostJoined, 10 is Error with its text; 0 to 8 are
// returned as that variant with default fields, their payloads unread; above 10 is an error.
Result<ServerMsg> decode_server_msg(std::span<const std::uint8_t> body);
// Reads every variant's fields in full (for peers that act as the server or the host).
Result<ServerMsg> decode_server_msg_full(std::span<const std::uint8_t> body);

// Checks that `bytes` are UTF-8; empty when they are, else the decoder's description of the fault
// ("invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from
// index {}").
std::string utf8_error(std::string_view bytes);

}  // namespace protocol
