/*
 * Builds a recording in memory and writes it to disk in one go. The constructor lays down the
 * magic and header line, then video(), audio() and chat() each form a payload and pass it to
 * raw(), which appends the record, so records stand in the order of the calls.
 */
#include "recording_file.h"

#include <fstream>
#include <system_error>

namespace recording_file {

namespace {

// Least significant byte first, whatever the machine's own order: 0x01020304 is written as 04 03
// 02 01.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value);
    out += static_cast<char>(value >> 8);
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Builder::Builder(const recording::Header& header) {
    bytes_ = std::string(recording::magic) + header.write_json() + "\n";
}

// Nine bytes come before the payload: kind, time and length. An override of `len` changes only the
// length field; the whole payload still follows.
Builder& Builder::raw(std::uint8_t kind, std::uint32_t t_ms, std::string_view payload, std::optional<std::uint32_t> len) {
    bytes_ += static_cast<char>(kind);
    put_u32(bytes_, t_ms);
    put_u32(bytes_, len.value_or(static_cast<std::uint32_t>(payload.size())));
    bytes_ += payload;
    return *this;
}

Builder& Builder::video(std::uint32_t t_ms, bool key, std::uint16_t width, std::uint16_t height,
                        std::span<const std::uint8_t> unit) {
    std::string payload(1, key ? '\x01' : '\x00');
    put_u16(payload, width);
    put_u16(payload, height);
    payload += text_of(unit);
    return raw(static_cast<std::uint8_t>(recording::RecordKind::Video), t_ms, payload);
}

Builder& Builder::audio(std::uint32_t t_ms, std::uint32_t source, std::span<const std::uint8_t> chunk) {
    std::string payload;
    put_u32(payload, source);
    payload += text_of(chunk);
    return raw(static_cast<std::uint8_t>(recording::RecordKind::Audio), t_ms, payload);
}

Builder& Builder::chat(std::uint32_t t_ms, const protocol::ChatLine& line) {
    return raw(static_cast<std::uint8_t>(recording::RecordKind::Chat), t_ms, line.write_json());
}

bool Builder::write(const std::filesystem::path& path) const {
    std::error_code ignored;
    // An error here needs no handling of its own, because opening the file then fails and the
    // result is false.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    // Flushing before the test makes errors in writing buffered data count too.
    return static_cast<bool>(file.flush());
}

recording::Header header(std::string computer, std::uint64_t started) {
    return recording::Header{1, std::move(computer), "123 456 789", started, std::string(recording::app_version)};
}

}  // namespace recording_file
