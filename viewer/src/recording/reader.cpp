#include "recording/reader.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "error.h"
#include "unicode.h"

namespace recording {

namespace {

constexpr std::size_t read_buffer_size = 8192;

// Reads `length` bytes at `offset`, retrying short reads; the bytes read before the end of the
// file or an error.
protocol::Result<std::size_t> read_at(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(protocol::IoError::last_os());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The file read forward through an 8,192-byte buffer. A skip inside the buffered bytes moves
// within the buffer; a longer one only moves the file position, so payloads are never read.
class ScanReader {
public:
    explicit ScanReader(int fd) : fd_(fd) {}

    // One byte, or absent at the end of the file; an error when the read fails.
    protocol::Result<std::optional<std::uint8_t>> next_byte() {
        if (begin_ == end_) {
            if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
            if (begin_ == end_) return std::optional<std::uint8_t>();
        }
        return std::optional<std::uint8_t>(buffer_[begin_++]);
    }

    // Exactly `length` bytes; false at the end of the file or on an error.
    bool read_exact(std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            if (begin_ == end_) {
                if (!fill() || begin_ == end_) return false;
            }
            const std::size_t take = std::min(length, end_ - begin_);
            std::memcpy(out, buffer_ + begin_, take);
            begin_ += take;
            out += take;
            length -= take;
        }
        return true;
    }

    void skip(std::uint64_t length) {
        const std::size_t buffered = end_ - begin_;
        if (length <= buffered) {
            begin_ += static_cast<std::size_t>(length);
            return;
        }
        file_pos_ += length - buffered;
        begin_ = end_ = 0;
    }

private:
    protocol::Result<void> fill() {
        auto got = read_at(fd_, buffer_, read_buffer_size, file_pos_);
        if (!got) return std::unexpected(std::move(got.error()));
        begin_ = 0;
        end_ = *got;
        file_pos_ += *got;
        return {};
    }

    int fd_;
    std::uint8_t buffer_[read_buffer_size];
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t file_pos_ = 0;  // the position just after the buffered bytes
};

std::uint32_t u32_le(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Every complete record from `pos` on, within `size` bytes. A record that runs past the size,
// or a read that fails, ends the index there.
std::vector<RecordEntry> scan(ScanReader& reader, std::uint64_t pos, std::uint64_t size) {
    std::vector<RecordEntry> index;
    std::uint8_t head[record_head_size];
    while (pos + record_head_size <= size) {
        if (!reader.read_exact(head, record_head_size)) break;
        RecordEntry entry;
        entry.kind = head[0];
        entry.t_ms = u32_le(head + 1);
        entry.len = u32_le(head + 5);
        entry.offset = pos + record_head_size;
        const std::uint64_t end = entry.offset + entry.len;
        if (end > size) break;
        if (entry.kind == static_cast<std::uint8_t>(RecordKind::Video) && entry.len > 0) {
            std::uint8_t key = 0;
            if (!reader.read_exact(&key, 1)) break;
            entry.keyframe = key == 1;
            reader.skip(entry.len - 1);
        } else {
            reader.skip(entry.len);
        }
        index.push_back(entry);
        pos = end;
    }
    return index;
}

}  // namespace

std::uint32_t duration_ms(const std::vector<RecordEntry>& index) { return index.empty() ? 0 : index.back().t_ms; }

std::expected<Recording, std::string> Recording::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(fmt::format("Couldn't open {}: {}", path.string(), protocol::IoError::last_os().text));
    }
    Recording recording(fd);

    struct stat status {};
    const std::uint64_t size = ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;

    auto reader = std::make_unique<ScanReader>(fd);
    std::uint8_t start[magic.size()];
    if (!reader->read_exact(start, magic.size()) || std::memcmp(start, magic.data(), magic.size()) != 0) {
        return std::unexpected(std::string("Not a Varnholt recording."));
    }

    std::string line;
    for (;;) {
        auto byte = reader->next_byte();
        if (!byte) return std::unexpected(std::move(byte.error().text));
        if (!*byte) break;
        line += static_cast<char>(**byte);
        if (**byte == '\n') break;
    }
    if (!unicode::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto header = Header::read_json(unicode::trim(line));
    if (!header) return std::unexpected(fmt::format("Damaged recording header: {}", header.error()));
    recording.header = std::move(*header);

    recording.index = scan(*reader, magic.size() + line.size(), size);
    return recording;
}

Recording::Recording(Recording&& other) noexcept
    : header(std::move(other.header)), index(std::move(other.index)), fd_(std::exchange(other.fd_, -1)) {}

Recording& Recording::operator=(Recording&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        header = std::move(other.header);
        index = std::move(other.index);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Recording::~Recording() {
    if (fd_ >= 0) ::close(fd_);
}

protocol::Bytes Recording::read_payload(const RecordEntry& entry) const {
    protocol::Bytes payload(entry.len);
    auto got = read_at(fd_, payload.data(), payload.size(), entry.offset);
    if (!got || *got != payload.size()) return {};
    return payload;
}

}  // namespace recording
