// Recording files made in tests and benchmarks: the magic, a header line and records of any kind,
// written byte for byte as the recorder lays them out (or deliberately not).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "message.h"
#include "recording/recorder.h"

namespace recording_file {

class Builder {
public:
    // The magic and `header` as one compact JSON line.
    explicit Builder(const recording::Header& header);

    // A video record: the 5-byte head (key, width, height as u16) and the access unit.
    Builder& video(std::uint32_t t_ms, bool key, std::uint16_t width, std::uint16_t height,
                   std::span<const std::uint8_t> unit);
    // An audio record: the source as 4 bytes little-endian, then the chunk.
    Builder& audio(std::uint32_t t_ms, std::uint32_t source, std::span<const std::uint8_t> chunk);
    // A chat record holding the line's compact JSON.
    Builder& chat(std::uint32_t t_ms, const protocol::ChatLine& line);
    // Any record; `len` overrides the length field.
    Builder& raw(std::uint8_t kind, std::uint32_t t_ms, std::string_view payload,
                 std::optional<std::uint32_t> len = std::nullopt);

    const std::string& bytes() const { return bytes_; }
    // Writes the file whole, creating missing folders; false on failure.
    bool write(const std::filesystem::path& path) const;

private:
    std::string bytes_;
};

// A header for `computer` started at `started`, with the other fields as the recorder writes them.
recording::Header header(std::string computer, std::uint64_t started = 1709647650);

}  // namespace recording_file
