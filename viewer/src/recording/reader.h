// Reading a recording file: the magic, the header line and an index of every complete record,
// built in one pass over the record heads; payloads are read one at a time when they are needed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "message.h"
#include "recording/recorder.h"

namespace recording {

// One complete record of the file.
struct RecordEntry {
    std::uint64_t offset = 0;  // file position of the payload's first byte (the head's + 9)
    std::uint32_t t_ms = 0;
    std::uint32_t len = 0;
    std::uint8_t kind = 0;     // as stored, whatever its value
    bool keyframe = false;     // a video record whose first payload byte is 1

    bool operator==(const RecordEntry&) const = default;
};

// The `t_ms` of the last entry; 0 for an empty index.
std::uint32_t duration_ms(const std::vector<RecordEntry>& index);

// One opened recording file. The index holds the records complete when the file was opened;
// records appended later are seen only by opening the file again. One thread at a time.
class Recording {
public:
    // "Couldn't open {}: {}", "Not a Varnholt recording.", the system's text when the header line
    // can't be read, "stream did not contain valid UTF-8" or "Damaged recording header: {}".
    static std::expected<Recording, std::string> open(const std::filesystem::path& path);

    Recording(Recording&& other) noexcept;
    Recording& operator=(Recording&& other) noexcept;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    // The payload of one entry; empty when it can't be read (the file shrank, a read failed).
    protocol::Bytes read_payload(const RecordEntry& entry) const;

    std::uint32_t duration_ms() const { return recording::duration_ms(index); }

    Header header;
    std::vector<RecordEntry> index;

private:
    explicit Recording(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace recording
