// Session recordings: the ".vhrec" file format and the recorder that writes a running session
// into one, plus the recordings folder, the file-name cleaning and local date and time texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "message.h"

namespace recording {

// The file starts with these 7 bytes, then one line of compact JSON (the Header), then records.
inline constexpr std::string_view magic = "VHREC1\n";
inline constexpr std::string_view app_version = "0.18.2";
inline constexpr std::string_view file_extension = ".vhrec";

// A record: kind u8, t_ms u32 little-endian, payload length u32 little-endian, payload.
enum class RecordKind : std::uint8_t { Video = 1, Audio = 2, Chat = 3 };
inline constexpr std::size_t record_head_size = 9;
// The audio source of the supporter's own microphone.
inline constexpr std::uint32_t own_microphone_source = 0xFFFFFFFF;

// The header line of a recording.
struct Header {
    std::uint32_t version = 1;
    std::string computer;
    std::string host_id;
    std::uint64_t started = 0;  // Unix seconds
    std::string app_version;

    // Compact JSON, keys in the order version, computer, host_id, started, app_version; no line feed.
    std::string write_json() const;
    // Reads a header line (without its line feed): all five keys required, unknown keys skipped,
    // the array form of the five values accepted; errors end with their line and column.
    static std::expected<Header, std::string> read_json(std::string_view text);
    bool operator==(const Header&) const = default;
};

// What the recorder reads from the outside world; tests replace parts of it.
struct RecorderEnv {
    std::function<std::filesystem::path()> folder;                    // where recordings go
    std::function<std::chrono::system_clock::time_point()> wall_clock;  // file name and header
    std::function<std::chrono::steady_clock::time_point()> clock;       // record times
    std::function<std::int64_t()> utc_offset;                         // local time of the file name

    // recordings_folder(), the system clock, the monotonic clock and the current UTC offset.
    static RecorderEnv real();
};

class BufferedFile;

// A recording that a failed write ended: its file, the system's error text, and whether the file
// was removed because it held no complete record (nothing that could be played).
struct WriteFailure {
    std::filesystem::path path;
    std::string error;
    bool removed = false;
};
// Told of a recording that a failed write ended, on the thread whose write failed (the receive
// thread, the microphone's, or the UI thread at a stop), with no lock of the recorder held.
using WriteFailureHandler = std::function<void(const WriteFailure&)>;

// The recorder of one session, shared by the session, the receive thread, the microphone
// callback and the session window. Idle until `start`; feeding an idle recorder costs one atomic
// read.
class Recorder {
public:
    explicit Recorder(RecorderEnv env = RecorderEnv::real());
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // True while a recording is open; read without the lock.
    std::atomic<bool> active{false};

    // Records one received video frame; frames before the recording's first keyframe are dropped.
    void record_video(bool keyframe, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> data);
    // Appends one record whose payload is the parts one after the other (audio: the source as 4
    // bytes little-endian, then the chunk). A write error logs a WARN line and stops the recording.
    void write_record(std::uint8_t kind, std::initializer_list<std::span<const std::uint8_t>> parts);
    // Records one chat line as its compact JSON.
    void record_chat(const protocol::ChatLine& line);
    // Whole seconds since the running recording started; 0 while idle.
    std::uint64_t elapsed_secs() const;
    // Who is told when a failed write ends a recording (the session window, which tells the host
    // and the supporter); replaces the one before.
    void on_write_failure(WriteFailureHandler handler);

private:
    struct ActiveRecording;

    friend std::expected<std::filesystem::path, std::string> start(Recorder&, std::string_view, std::string_view);
    friend std::optional<std::filesystem::path> stop(Recorder&);

    // Writes one record into `recording`; the error of a failed write.
    protocol::Result<void> append(ActiveRecording& recording, std::uint8_t kind,
                                  std::initializer_list<std::span<const std::uint8_t>> parts);
    // Called with the lock held after a write error: takes the recording out to be saved.
    std::unique_ptr<ActiveRecording> fail_locked();
    // Ends a recording that a write failed in: logged, its file kept as far as it holds complete
    // records (removed when it holds none), and the handler told. Called without the lock.
    void end_failed(std::unique_ptr<ActiveRecording> recording, std::string error);
    static void close(std::unique_ptr<ActiveRecording> recording);

    RecorderEnv env_;
    mutable std::mutex mutex_;
    std::unique_ptr<ActiveRecording> state_;  // under mutex_
    WriteFailureHandler failure_handler_;     // under mutex_
};

// Starts a new recording file for `computer` (the display name) and `host_id`; a recording that
// runs is closed first, silently. Gives the new file's path or the error text (a file whose header
// couldn't be written is removed).
std::expected<std::filesystem::path, std::string> start(Recorder& recorder, std::string_view computer, std::string_view host_id);
// Ends the running recording and gives its path; nothing when none ran, or when its last bytes
// couldn't be written (the recording then ends as a failed write does: its handler is told).
std::optional<std::filesystem::path> stop(Recorder& recorder);

// Documents, else the home folder, else "."; joined with "Varnholt Recordings". Creates nothing.
std::filesystem::path recordings_folder();
// Letters and digits of any script, "-" and " " stay; every other character becomes "_".
std::string sanitize_name(std::string_view name);
// ("YYYY-MM-DD", "HH:MM") of Unix seconds in local time, with the UTC offset in force now or the
// one given.
std::pair<std::string, std::string> local_date_time(std::uint64_t unix_secs);
std::pair<std::string, std::string> local_date_time(std::uint64_t unix_secs, std::int64_t utc_offset);
// The same for the start of a recording made earlier, with the UTC offset in force at that moment,
// so that a summer recording keeps its hour in winter.
std::pair<std::string, std::string> recorded_date_time(std::uint64_t unix_secs);
// "<cleaned name> <date> <time with '-' for ':'>.vhrec".
std::string file_name(std::string_view computer, std::uint64_t unix_secs, std::int64_t utc_offset);

}  // namespace recording
