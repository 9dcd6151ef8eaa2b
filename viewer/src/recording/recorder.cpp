/*
 * Writes a running session to a recording file: a start text and a one-line JSON header, then
 * records of kind, time, length and payload. The free function start builds the file and puts it
 * into the recorder's state_; record_video and record_chat append to it, and stop takes it out and
 * closes it. The mutex guards state_ and the appends, while the atomic flag only lets callers
 * leave early when nothing is recorded. A write that fails takes the recording out under the lock,
 * and end_failed then closes or removes the file and tells the handler with the lock released.
 */
#include "recording/recorder.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "applog.h"
#include "error.h"
#include "files.h"
#include "json_read.h"
#include "known_folders.h"
#include "storage.h"
#include "viewer.h"

namespace recording {

namespace {

constexpr std::size_t write_buffer_size = 8192;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point when) {
    // A wall clock set before 1970 gives 0 here, where a plain conversion to unsigned would give a
    // huge number.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string two_digits(std::int64_t value) { return fmt::format("{:02}", value); }

// Lowest byte first, whatever the machine's own order, as the reader's u32_le puts it together:
// 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

// A file written through an 8,192-byte buffer. The buffer reaches the file when it is full, on
// flush and on destruction. After a failed write the bytes not yet written stay buffered.
class BufferedFile {
public:
    // Takes over the descriptor, which the destructor closes; copying is ruled out because two
    // owners would close it twice.
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(write_buffer_size); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    ~BufferedFile() {
        (void)flush();
        ::close(fd_);
    }

    protocol::Result<void> write(std::span<const std::uint8_t> bytes) {
        // What is buffered goes out first, so bytes reach the file in the order given. With 8,000
        // bytes buffered, 300 more cause a flush and then wait in the buffer; if that flush fails,
        // the 300 aren't taken.
        if (buffer_.size() + bytes.size() > write_buffer_size) {
            if (auto flushed = flush(); !flushed) {
                return flushed;
            }
        }
        // The buffer is empty whenever this branch is taken: anything in it plus 8,192 bytes or
        // more would have been flushed above. Writing directly therefore can't overtake older
        // bytes.
        if (bytes.size() >= write_buffer_size) {
            return write_through(bytes);
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    protocol::Result<void> flush() {
        std::size_t written = 0;
        auto result = write_through(buffer_, &written);
        // Only the part that was written is dropped, so a later flush goes on at the exact byte
        // where this one stopped, with nothing repeated or left out.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
        return result;
    }

    // The bytes that reached the file so far.
    std::uint64_t on_disk() const { return on_disk_; }

private:
    protocol::Result<void> write_through(std::span<const std::uint8_t> bytes, std::size_t* written_out = nullptr) {
        std::size_t written = 0;
        protocol::Result<void> result;
        // One write call may take only some of the bytes, so the loop goes on from the first byte
        // not taken. A call interrupted by a signal is simply repeated.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result = std::unexpected(protocol::IoError::last_os());
                break;
            }
            // Taking no bytes is treated as an error, since trying again could loop forever.
            if (n == 0) {
                result = protocol::fail(protocol::ErrorKind::WriteZero, "failed to write whole buffer");
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // Counted after a failure as well: the bytes of a partly successful write are in the file,
        // and holds_a_record depends on the exact number.
        on_disk_ += written;
        if (written_out != nullptr) {
            *written_out = written;
        }
        return result;
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t on_disk_ = 0;
};

// Everything that belongs to one recording. While it sits in state_ it is used under the
// recorder's mutex; once moved out, the function holding the pointer is its only owner and can
// flush and close it without the lock.
struct Recorder::ActiveRecording {
    std::unique_ptr<BufferedFile> writer;
    std::filesystem::path path;
    std::chrono::steady_clock::time_point started;
    bool seen_keyframe = false;
    std::uint64_t written = 0;             // bytes handed to the writer: the magic, the header, whole records
    std::uint64_t first_record_end = 0;    // where the first complete record ends; 0 before it

    // Whether the file holds a record a reader can take: the first one reached the disk whole.
    bool holds_a_record() const { return first_record_end > 0 && writer->on_disk() >= first_record_end; }
};

// ---- header ----

std::string Header::write_json() const {
    // The ordered type keeps the keys in the order they are set here. The dump has no indentation
    // and escapes line breaks inside strings, so the header stays on one line, which the reader
    // needs to find its end. Invalid UTF-8 in a name is replaced, where the default would throw.
    nlohmann::ordered_json json;
    json["version"] = version;
    json["computer"] = computer;
    json["host_id"] = host_id;
    json["started"] = started;
    json["app_version"] = app_version;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Header, std::string> Header::read_json(std::string_view text) {
    auto header = json_read::read<Header>(text, [](Header& h) {
        using json_read::Need;
        return json_read::record("Header", {
            {"version", Need::Required, [&h] { return json_read::u32(h.version); }},
            {"computer", Need::Required, [&h] { return json_read::string(h.computer); }},
            {"host_id", Need::Required, [&h] { return json_read::string(h.host_id); }},
            {"started", Need::Required, [&h] { return json_read::u64(h.started); }},
            {"app_version", Need::Required, [&h] { return json_read::string(h.app_version); }},
        });
    });
    if (!header) {
        return std::unexpected(header.error().text());
    }
    return std::move(*header);
}

// ---- folder, names, local time ----

std::filesystem::path recordings_folder() {
    // The documents folder is preferred, then the home folder; with neither, recordings go below
    // the current working directory.
    std::filesystem::path base = ".";
    if (auto documents = platform::documents_folder()) {
        base = *documents;
    } else if (auto home = platform::home_folder()) {
        base = *home;
    }
    return base / "Varnholt Recordings";
}

// Goes through the name by code point, copying the bytes of each kept character unchanged and
// putting one underscore for any other, so "Office/PC" becomes "Office_PC" and can't lead into
// another folder.
std::string sanitize_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t begin = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it reads and sets c negative when that sequence is
        // malformed, so the loop gets on even in broken text.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += '_';
            continue;
        }
        const bool keep = c == '-' || c == ' ' || viewer::is_letter_or_digit(static_cast<char32_t>(c));
        if (keep) {
            out.append(name.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
        } else {
            out += '_';
        }
    }
    return out;
}

std::pair<std::string, std::string> local_date_time(std::uint64_t unix_secs) {
    return local_date_time(unix_secs, applog::local_utc_offset());
}

// Uses the offset for the moment of the recording, while the two-step form above uses the present
// one; the two can differ by an hour across a daylight saving change.
std::pair<std::string, std::string> recorded_date_time(std::uint64_t unix_secs) {
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(INT64_MAX) / 2;
    return local_date_time(unix_secs, applog::utc_offset_at(static_cast<std::int64_t>(std::min(unix_secs, largest))));
}

std::pair<std::string, std::string> local_date_time(std::uint64_t unix_secs, std::int64_t utc_offset) {
    // Capping at half the range leaves room to add the offset without signed overflow, even for a
    // nonsense time from a damaged header.
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(INT64_MAX) / 2;
    const std::int64_t local = static_cast<std::int64_t>(std::min(unix_secs, largest)) + utc_offset;
    std::int64_t days = local / 86400;
    std::int64_t seconds_of_day = local % 86400;
    // Division rounds toward zero, so times before 1970 need a step back. Time 0 with an offset of
    // -3600 gives day 0 and -3600 seconds, corrected to day -1 and 82800 seconds: 1969-12-31
    // 23:00.
    if (seconds_of_day < 0) {
        seconds_of_day += 86400;
        days -= 1;
    }
    // Days since 1970-01-01 to the proleptic Gregorian date, over 400-year eras with March-based years.
    const std::int64_t z = days + 719468;
    // An era is 146,097 days; the other branch for negative z makes the division round down, which
    // keeps day_of_era from 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    // Taking out the leap days first makes the division by 365 exact. For 1970-01-01, z is 719468,
    // era 4, day_of_era 135080 and year_of_era 369, which leaves day_of_year 306.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // With March as month 0 the month lengths repeat in groups of five that hold 153 days, and the
    // leap day falls at the year's end. Day 306 gives month_index 10 and day 1, so January.
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    // January and February belong to the March-based year before, so they get one added: 369 +
    // 1600 + 1 is 1970.
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    return {fmt::format("{:04}-{}-{}", year, two_digits(month), two_digits(day)),
            fmt::format("{}:{}", two_digits(seconds_of_day / 3600), two_digits((seconds_of_day / 60) % 60))};
}

// Joins the cleaned and trimmed name, the date and the time: "Lab" at time 0 with an offset of
// 3600 gives "Lab 1970-01-01 01-00" and the extension. A name of nothing but blanks becomes empty.
std::string file_name(std::string_view computer, std::uint64_t unix_secs, std::int64_t utc_offset) {
    std::string name = sanitize_name(computer);
    // Only blanks can remain as white space after the cleaning.
    const auto first = name.find_first_not_of(' ');
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    auto [date, time] = local_date_time(unix_secs, utc_offset);
    // The colon in the time isn't allowed in file names on some systems.
    for (char& c : time) {
        if (c == ':') {
            c = '-';
        }
    }
    return fmt::format("{} {} {}{}", name, date, time, file_extension);
}

// ---- recorder ----

RecorderEnv RecorderEnv::real() {
    // Two clocks with separate uses: the wall clock dates the file and its header, the steady
    // clock times the records, so setting the system time during a recording doesn't shift them.
    return RecorderEnv{
        .folder = recordings_folder,
        .wall_clock = [] { return std::chrono::system_clock::now(); },
        .clock = [] { return std::chrono::steady_clock::now(); },
        .utc_offset = [] { return applog::local_utc_offset(); },
    };
}

Recorder::Recorder(RecorderEnv env) : env_(std::move(env)) {}

// Defined here because destroying state_ needs the complete ActiveRecording. A recording still
// running is flushed and closed by its writer's destructor, without a log line.
Recorder::~Recorder() = default;

// Writes one record, a 9-byte head and then the parts in order as a single payload, which spares
// the caller from joining them. Callers hold the mutex, so records from different threads can't
// mix.
protocol::Result<void> Recorder::append(ActiveRecording& recording, std::uint8_t kind,
                                        std::initializer_list<std::span<const std::uint8_t>> parts) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock() - recording.started).count();
    const std::uint64_t ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed) / 1'000'000;
    std::uint64_t length = 0;
    for (const auto& part : parts) {
        // The head comes before the payload in the file, so the total length must be known before
        // anything is written.
        length += part.size();
    }
    std::uint8_t head[record_head_size];
    head[0] = kind;
    put_u32(head + 1, static_cast<std::uint32_t>(ms));
    put_u32(head + 5, static_cast<std::uint32_t>(length));
    if (auto written = recording.writer->write(head); !written) {
        return written;
    }
    for (const auto& part : parts) {
        if (auto written = recording.writer->write(part); !written) {
            return written;
        }
    }
    // Reached only when the writer took the whole record. After a 200-byte start, a first payload
    // of 100 bytes makes both values 309, and holds_a_record turns true once 309 bytes are in the
    // file.
    recording.written += record_head_size + length;
    if (recording.first_record_end == 0) {
        recording.first_record_end = recording.written;
    }
    return {};
}

// Must be called with the mutex held. It only detaches the recording; the caller passes it to
// end_failed after letting go of the lock.
std::unique_ptr<Recorder::ActiveRecording> Recorder::fail_locked() {
    active.store(false, std::memory_order_relaxed);
    return std::move(state_);
}

void Recorder::close(std::unique_ptr<ActiveRecording> recording) {
    (void)recording->writer->flush();
    applog::info("recording saved: {}", recording->path.string());
    recording.reset();
}

// Must be called without the mutex, which it takes itself further down to fetch the handler.
void Recorder::end_failed(std::unique_ptr<ActiveRecording> recording, std::string error) {
    applog::warn("recording: couldn't write (disk full?); recording stopped");
    // What is still buffered may fit now; it is tried once.
    (void)recording->writer->flush();
    // Settled after the last flush and before the writer goes, since holds_a_record asks the
    // writer how much reached the file.
    WriteFailure failure{recording->path, std::move(error), !recording->holds_a_record()};
    recording->writer.reset();
    if (failure.removed) {
        // Nothing in it could be played: no file is better than an empty recording in the list.
        std::error_code ignored;
        std::filesystem::remove(failure.path, ignored);
        applog::warn("recording: {} held no complete record; removed it", failure.path.string());
    } else {
        applog::info("recording saved: {}", failure.path.string());
    }
    // The handler is copied under the lock and called after it, so it may call back into the
    // recorder or be replaced meanwhile.
    WriteFailureHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = failure_handler_;
    }
    if (handler) handler(failure);
}

void Recorder::on_write_failure(WriteFailureHandler handler) {
    std::lock_guard lock(mutex_);
    failure_handler_ = std::move(handler);
}

void Recorder::write_record(std::uint8_t kind, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::unique_ptr<ActiveRecording> failed;
    std::string error;
    {
        std::lock_guard lock(mutex_);
        // A stop can come between a caller's look at the flag and this lock, so state_ decides and
        // the record is dropped.
        if (!state_) {
            return;
        }
        auto written = append(*state_, kind, parts);
        if (written) {
            return;
        }
        // The failed recording is taken out within the same hold of the lock, so a recording
        // started meanwhile on another thread is never the one stopped.
        error = std::move(written.error().text);
        failed = fail_locked();
    }
    end_failed(std::move(failed), std::move(error));
}

void Recorder::record_video(bool keyframe, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data) {
    // A cheap way out for each frame while nothing is recorded. Relaxed order is enough, because
    // state_ is looked at again under the mutex.
    if (!active.load(std::memory_order_relaxed)) {
        return;
    }
    std::unique_ptr<ActiveRecording> failed;
    std::string error;
    {
        // The keyframe test and the write share one hold of the lock: a recording started in
        // between can never begin with a frame that isn't a keyframe.
        std::lock_guard lock(mutex_);
        if (!state_) {
            return;
        }
        // Frames before the first keyframe are dropped, as a decoder can't start from them; after
        // it every frame is kept.
        if (!state_->seen_keyframe) {
            if (!keyframe) {
                return;
            }
            state_->seen_keyframe = true;
        }
        // Five bytes go before the picture data: the keyframe flag, which the reader's scan checks
        // for 1, then width and height, low byte first. A width of 1920 is stored as 80 07.
        std::uint8_t head[5];
        head[0] = keyframe ? 1 : 0;
        put_u16(head + 1, static_cast<std::uint16_t>(width));
        put_u16(head + 3, static_cast<std::uint16_t>(height));
        auto written = append(*state_, static_cast<std::uint8_t>(RecordKind::Video), {head, data});
        if (written) {
            return;
        }
        error = std::move(written.error().text);
        failed = fail_locked();
    }
    end_failed(std::move(failed), std::move(error));
}

void Recorder::record_chat(const protocol::ChatLine& line) {
    if (!active.load(std::memory_order_relaxed)) {
        return;
    }
    // The line is turned into JSON before the lock is taken. Chat doesn't wait for a keyframe, so
    // it can be the first record of a file.
    const std::string json = line.write_json();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
    write_record(static_cast<std::uint8_t>(RecordKind::Chat), {std::span<const std::uint8_t>(bytes, json.size())});
}

std::uint64_t Recorder::elapsed_secs() const {
    std::lock_guard lock(mutex_);
    if (!state_) {
        return 0;
    }
    // Whole seconds, rounded down: 59.9 seconds give 59.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env_.clock() - state_->started).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// Prepares the new file completely before touching the recorder, so a failure on the way leaves a
// recording already running as it was. The new one replaces it only at the exchange under the
// lock.
std::expected<std::filesystem::path, std::string> start(Recorder& recorder, std::string_view computer, std::string_view host_id) {
    const std::filesystem::path folder = recorder.env_.folder();
    // Recordings hold the remote screen and the chat: the folder and the files are the user's alone.
    if (auto made = protocol::create_folders(folder); !made) {
        return std::unexpected(fmt::format("Couldn't create {}: {}", folder.string(), made.error().text));
    }

    const std::uint64_t now = unix_seconds(recorder.env_.wall_clock());
    // File names are exact only to the minute, so two recordings of one computer can ask for the
    // same name.
    const std::filesystem::path path = files::unique_path(folder, file_name(computer, now, recorder.env_.utc_offset()));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(fmt::format("Couldn't create the recording: {}", protocol::IoError::last_os().text));
    }
    auto writer = std::make_unique<BufferedFile>(fd);

    Header header;
    header.version = 1;
    header.computer = std::string(computer);
    header.host_id = std::string(host_id);
    header.started = unix_seconds(recorder.env_.wall_clock());
    header.app_version = std::string(app_version);
    // The newline ends the header for the reader, and the records begin right after it.
    std::string head(magic);
    head += header.write_json();
    head += '\n';
    if (auto written = writer->write({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}); !written) {
        // Without its header nothing of the file can be read.
        writer.reset();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return std::unexpected(written.error().text);
    }

    auto recording = std::make_unique<Recorder::ActiveRecording>();
    recording->writer = std::move(writer);
    recording->path = path;
    // The zero point for the time of each record and for elapsed_secs.
    recording->started = recorder.env_.clock();
    recording->written = head.size();

    // Declared outside the locked block so that the old file is flushed and closed after the mutex
    // is released.
    std::unique_ptr<Recorder::ActiveRecording> previous;
    {
        std::lock_guard lock(recorder.mutex_);
        previous = std::exchange(recorder.state_, std::move(recording));
    }
    if (previous) {
        // Replaced silently: flushed and closed without a "recording saved" line.
        (void)previous->writer->flush();
        previous.reset();
    }
    // Set only once state_ is filled; a frame that comes just before this is skipped.
    recorder.active.store(true, std::memory_order_relaxed);
    applog::info("recording started: {}", path.string());
    return path;
}

// Gives the path only when the last bytes were written. It is absent both when nothing was being
// recorded and when the final flush failed, which the write failure handler hears about.
std::optional<std::filesystem::path> stop(Recorder& recorder) {
    recorder.active.store(false, std::memory_order_relaxed);
    std::unique_ptr<Recorder::ActiveRecording> recording;
    {
        std::lock_guard lock(recorder.mutex_);
        recording = std::move(recorder.state_);
    }
    if (!recording) {
        return std::nullopt;
    }
    // The last bytes must reach the file too: if they can't, the recording ends as a failed
    // write does.
    if (auto flushed = recording->writer->flush(); !flushed) {
        recorder.end_failed(std::move(recording), std::move(flushed.error().text));
        return std::nullopt;
    }
    // Copied first, because close takes over the recording and destroys it.
    std::filesystem::path path = recording->path;
    Recorder::close(std::move(recording));
    return path;
}

}  // namespace recording
