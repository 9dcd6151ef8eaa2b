/*
 * Drives the real recorder against files in temporary folders, then reads those files back with a
 * small parser of its own and compares the records byte by byte. Most recorder tests go through a
 * fixture whose clocks stand still until a test moves them, so file names and record times are
 * exact. A recording runs from start to stop, and its file is parsed after it has ended because
 * records are buffered until then. Other tests cover file names and folders, failing writes,
 * feeding from several threads, and the JSON header in both directions.
 */
#include "recording/recorder.h"

#include <csignal>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog.h"
#include "log_capture.h"
#include "small_disk.h"
#include "temp_folder.h"
#include "threads.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) { return testing_support::read_bytes(path).value_or(""); }

// The comparison goes over all fields, which lets ElementsAre check whole records at once.
struct Record {
    std::uint8_t kind;
    std::uint32_t t_ms;
    std::string payload;
    bool operator==(const Record&) const = default;
};

// GoogleTest uses this to print a record when a check fails. It gives the payload's size instead
// of its bytes, which may be thousands and not printable.
std::ostream& operator<<(std::ostream& out, const Record& record) {
    return out << "{kind " << int(record.kind) << ", t_ms " << record.t_ms << ", " << record.payload.size() << " bytes}";
}

// What a recording file holds: the header line (without its line feed) and every complete record.
struct Parsed {
    bool magic_ok = false;
    std::string header;
    std::vector<Record> records;
    std::size_t tail = 0;  // bytes of an incomplete last record
};

// Reads a little-endian number from its highest byte down: E8 03 00 00 gives 0, 0, 3 and then
// 0x3E8, which is 1000. The cast to uint8_t matters where char is signed, as a byte of 0x80 or
// more would otherwise set all the higher bits. The caller makes sure that four bytes are there.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

// Expects at least the 7 bytes of the magic and a header that ends with a line feed. The search
// for that line feed starts behind the magic, which ends with one too. A wrong magic is only noted
// in magic_ok, and parsing goes on.
Parsed parse(const std::string& file) {
    Parsed parsed;
    parsed.magic_ok = file.starts_with("VHREC1\n");
    const std::size_t line_end = file.find('\n', 7);
    parsed.header = file.substr(7, line_end - 7);
    std::size_t at = line_end + 1;
    while (at + 9 <= file.size()) {
        const std::uint32_t length = u32_at(file, at + 5);
        // The length field can claim more than the file holds. Leaving the loop here keeps `at` on
        // the record's head, so the tail counts the head as well as the part of the payload that
        // follows.
        if (at + 9 + length > file.size()) {
            break;
        }
        parsed.records.push_back({static_cast<std::uint8_t>(file[at]), u32_at(file, at + 1), file.substr(at + 9, length)});
        at += 9 + length;
    }
    parsed.tail = file.size() - at;
    return parsed;
}

std::string le32(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// The span only points into the text, so the text must outlive it. A temporary such as
// bytes_of(le32(7)) lasts until the end of the full expression, which covers the recorder call it
// is passed to but nothing after it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 2024-03-05 14:07:30 UTC.
constexpr std::int64_t march_fifth = 1709647650;

// A recorder writing into its own folder, with clocks the test moves.
struct Fixture {
    testing_support::TempFolder dir;
    // The clocks are shared with the lambdas in the recorder's environment, which hold their own
    // pointers to them. They are atomic because the recorder may read them on the threads that
    // feed it.
    std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(march_fifth);
    std::shared_ptr<std::atomic<std::int64_t>> mono_ns = std::make_shared<std::atomic<std::int64_t>>(5'000'000'000);
    std::unique_ptr<recording::Recorder> recorder;

    // Must stay below `dir`, since members are initialized in the order of their declaration and
    // this one reads the folder's path.
    fs::path base = dir.path();  // where the recordings folder lies

    // `on` puts the recordings folder somewhere other than the temporary folder, as the test on
    // the small disk does. The offset is in seconds and affects the local time in the file name,
    // not the start time in the header.
    explicit Fixture(std::int64_t utc_offset = 0, std::optional<fs::path> on = std::nullopt) {
        if (on) base = *on;
        recording::RecorderEnv env;
        env.folder = [folder = base / "Varnholt Recordings"] { return folder; };
        env.wall_clock = [w = wall] { return std::chrono::system_clock::time_point(std::chrono::seconds(w->load())); };
        env.clock = [m = mono_ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m->load())); };
        env.utc_offset = [utc_offset] { return utc_offset; };
        recorder = std::make_unique<recording::Recorder>(std::move(env));
    }
    fs::path folder() const { return base / "Varnholt Recordings"; }
    // Moves only the clock that record times and elapsed seconds come from. The wall clock stays
    // at 14:07:30, so recordings started one after the other fall into the same minute and ask for
    // the same name.
    void advance(std::chrono::nanoseconds by) { *mono_ns += by.count(); }

    fs::path start(std::string_view computer = "Front desk", std::string_view host_id = "123 456 789") {
        auto path = recording::start(*recorder, computer, host_id);
        // The error text is read only when the check fails, because GoogleTest skips the streamed
        // part otherwise. The test then goes on with an empty path.
        EXPECT_TRUE(path.has_value()) << path.error();
        return path.value_or(fs::path());
    }
};

// ---- names, folder, local time ----

TEST(RecordingNames, LocalDateTime) {
    struct Case {
        std::uint64_t secs;
        std::int64_t offset;
        const char* date;
        const char* time;
    };
    // Seconds are cut off, not rounded: 23:59:59 shows as 23:59. At 0 with an offset of -3600 the
    // sum is negative and must round down to the day before, leaving 82,800 seconds, which is
    // 23:00. 2000 has a 29 February and 2100 has none, so the second after 28 February 2100 is 1
    // March.
    const Case cases[] = {
        {0, 0, "1970-01-01", "00:00"},
        {0, -3600, "1969-12-31", "23:00"},
        {1709647650, 0, "2024-03-05", "14:07"},
        {1709647650, 5 * 3600 + 1800, "2024-03-05", "19:37"},
        {1709164800, 0, "2024-02-29", "00:00"},
        {951868799, 0, "2000-02-29", "23:59"},
        {951868800, 0, "2000-03-01", "00:00"},
        {4107542399, 0, "2100-02-28", "23:59"},
        {4107542400, 0, "2100-03-01", "00:00"},
        {1704067199, 3600, "2024-01-01", "00:59"},
        {253402300799, 0, "9999-12-31", "23:59"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording::local_date_time(c.secs, c.offset), std::make_pair(std::string(c.date), std::string(c.time)))
            << c.secs << " " << c.offset;
    }
}

TEST(RecordingNames, RecordedTimesUseTheOffsetOfTheirOwnMoment) {
    // Central European time: UTC+2 in summer, UTC+1 in winter, whatever the season is today.
    testing_support::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(recording::recorded_date_time(1719835200), std::make_pair(std::string("2024-07-01"), std::string("14:00")));
    EXPECT_EQ(recording::recorded_date_time(1705320000), std::make_pair(std::string("2024-01-15"), std::string("13:00")));
    // This second and the next lie on either side of the change to summer time at 01:00 UTC on 31
    // March 2024, so local time jumps from 01:59 to 03:00.
    EXPECT_EQ(recording::recorded_date_time(1711846799), std::make_pair(std::string("2024-03-31"), std::string("01:59")));
    EXPECT_EQ(recording::recorded_date_time(1711846800), std::make_pair(std::string("2024-03-31"), std::string("03:00")));
}

TEST(RecordingNames, SanitizeKeepsLettersDigitsDashesAndBlanksOfAnyScript) {
    // One underscore stands for one character, not for one byte: the four bytes of the smiley give
    // a single one, and so does a byte that isn't valid UTF-8. Dots are replaced as well, so a
    // computer named ".." can't turn into a path to the parent folder. Tabs and line feeds don't
    // count as blanks.
    const std::pair<std::string, std::string> cases[] = {
        {"Front/Desk: 2", "Front_Desk_ 2"},
        {"Müller-PC", "Müller-PC"},
        {"東京 オフィス 3", "東京 オフィス 3"},
        {"a.b\\c", "a_b_c"},
        {"tab\there\n", "tab_here_"},
        {"x² Ⅻ", "x² Ⅻ"},
        {"bad\xff byte", "bad_ byte"},
        {"smile 😀", "smile _"},
        {"..", "__"},
        {"", ""},
    };
    for (const auto& [name, cleaned] : cases) {
        EXPECT_EQ(recording::sanitize_name(name), cleaned) << name;
    }
}

TEST(RecordingNames, FileName) {
    // Blanks around the name are trimmed, and the one before the date is added afterwards, so a
    // name of blanks alone leaves a file name that starts with a blank. The time is written with a
    // dash, 14-07.
    const std::pair<std::string, std::string> cases[] = {
        {"Front desk", "Front desk 2024-03-05 14-07.vhrec"},
        {"Front/Desk: 2", "Front_Desk_ 2 2024-03-05 14-07.vhrec"},
        {"  padded  ", "padded 2024-03-05 14-07.vhrec"},
        {"   ", " 2024-03-05 14-07.vhrec"},
    };
    for (const auto& [computer, name] : cases) {
        EXPECT_EQ(recording::file_name(computer, march_fifth, 0), name) << computer;
    }
}

TEST(RecordingNames, RecordingsFolderIsInDocumentsElseHomeElseHere) {
    testing_support::TempFolder home;
    testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    {
        testing_support::ScopedEnv set_home("HOME", home.path().string());
        // The documents folder is taken from this file, with $HOME in it replaced. Once the file
        // is gone the recordings folder moves directly into HOME, and without HOME into the
        // current folder.
        testing_support::write_bytes(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
        EXPECT_EQ(recording::recordings_folder(), home / "Papers" / "Varnholt Recordings");
        fs::remove(home / ".config" / "user-dirs.dirs");
        EXPECT_EQ(recording::recordings_folder(), home / "Varnholt Recordings");
    }
    {
        testing_support::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(recording::recordings_folder(), fs::path(".") / "Varnholt Recordings");
    }
    // Nothing is created.
    EXPECT_FALSE(fs::exists(home / "Varnholt Recordings"));
}

// ---- the recorder ----

TEST(Recorder, WritesTheHeaderAndEveryKindOfRecord) {
    Fixture f;
    testing_support::LogCapture log;
    const fs::path path = f.start();
    EXPECT_EQ(path, f.folder() / "Front desk 2024-03-05 14-07.vhrec");
    EXPECT_TRUE(f.recorder->active);

    const std::string early(40, 'e');
    f.recorder->record_video(false, 1920, 1080, bytes_of(early));  // before the first keyframe: dropped
    f.advance(std::chrono::milliseconds(5));
    const std::string mic = std::string(163, 'm');
    // The parts of one call end up as a single payload: four bytes that name the source, then the
    // sound. Audio doesn't wait for a keyframe.
    f.recorder->write_record(2, {bytes_of(le32(recording::own_microphone_source)), bytes_of(mic)});
    // Brings the clock to 6.999 ms after the start. Times are cut to whole milliseconds, so both
    // video records get 6, and the ones three seconds later get 3006.
    f.advance(std::chrono::microseconds(1999));
    const std::string key(100, 'k');
    f.recorder->record_video(true, 1920, 1080, bytes_of(key));
    const std::string delta(30, 'd');
    f.recorder->record_video(false, 70000, 2, bytes_of(delta));  // sizes keep their low 16 bits
    f.advance(std::chrono::seconds(3));
    const std::string remote(163, 'r');
    f.recorder->write_record(2, {bytes_of(le32(7)), bytes_of(remote)});
    protocol::ChatLine line{"14:07", "You", "hello \"there\"", true};
    f.recorder->record_chat(line);

    const auto stopped = recording::stop(*f.recorder);
    ASSERT_EQ(stopped, path);
    EXPECT_FALSE(f.recorder->active);
    EXPECT_THAT(log.lines(), ElementsAre(testing_support::LoggedLine{"INFO ", "-", "recording started: " + path.string()},
                                         testing_support::LoggedLine{"INFO ", "-", "recording saved: " + path.string()}));

    const Parsed file = parse(read_file(path));
    EXPECT_TRUE(file.magic_ok);
    EXPECT_EQ(file.header, R"({"version":1,"computer":"Front desk","host_id":"123 456 789","started":1709647650,"app_version":"0.18.2"})");
    EXPECT_EQ(file.tail, 0u);
    // After the keyframe byte come width and height, low byte first: 1920 is 0x0780 and gives 80
    // 07, 1080 is 0x0438 and gives 38 04. In the next head 70000 is 0x11170, of which 0x1170 is
    // kept and written as 70 11.
    const std::string key_head = std::string("\x01\x80\x07\x38\x04", 5);
    const std::string delta_head = std::string("\x00\x70\x11\x02\x00", 5);
    EXPECT_THAT(file.records,
                ElementsAre(Record{2, 5, le32(0xFFFFFFFF) + mic}, Record{1, 6, key_head + key}, Record{1, 6, delta_head + delta},
                            Record{2, 3006, le32(7) + remote}, Record{3, 3006, R"({"time":"14:07","from":"You","text":"hello \"there\"","mine":true})"}));
}

TEST(Recorder, RecordKindsAreAsWritten) {
    Fixture f;
    f.start();
    // Unlike record_video, write_record holds nothing back for a keyframe and doesn't check the
    // kind. An empty list of parts still writes a record, a bare head with length 0.
    f.recorder->write_record(1, {bytes_of("a")});
    f.recorder->write_record(9, {bytes_of("b"), bytes_of("c")});
    f.recorder->write_record(3, {});
    const auto path = recording::stop(*f.recorder);
    ASSERT_TRUE(path);
    EXPECT_THAT(parse(read_file(*path)).records, ElementsAre(Record{1, 0, "a"}, Record{9, 0, "bc"}, Record{3, 0, ""}));
}

TEST(Recorder, TimesCountMillisecondsModulo2To32) {
    Fixture f;
    f.start();
    // 2^32 + 25 ms wraps to 25, and the 999 microseconds are dropped. The 1 has to be a 64-bit
    // number before the shift, as shifting a 32-bit int by 32 bits is undefined.
    f.advance(std::chrono::milliseconds((std::int64_t{1} << 32) + 25) + std::chrono::microseconds(999));
    f.recorder->write_record(2, {bytes_of("x")});
    const auto path = recording::stop(*f.recorder);
    ASSERT_TRUE(path);
    EXPECT_THAT(parse(read_file(*path)).records, ElementsAre(Record{2, 25, "x"}));
}

TEST(Recorder, AnIdleRecorderWritesNothingAndStopsQuietly) {
    Fixture f;
    testing_support::LogCapture idle;
    f.recorder->record_video(true, 10, 10, bytes_of("k"));
    f.recorder->write_record(2, {bytes_of("a")});
    f.recorder->record_chat({"12:00", "x", "y", false});
    EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);
    EXPECT_EQ(f.recorder->elapsed_secs(), 0u);

    EXPECT_EQ(idle.text(), "");
    // Not even the recordings folder is there: feeding an idle recorder leaves no trace on the
    // disk.
    EXPECT_FALSE(fs::exists(f.folder()));

    f.start();
    ASSERT_TRUE(recording::stop(*f.recorder));
    testing_support::LogCapture second_stop;
    EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);
    EXPECT_EQ(second_stop.text(), "");
}

TEST(Recorder, ElapsedSecondsAreWholeSeconds) {
    Fixture f;
    f.start();
    EXPECT_EQ(f.recorder->elapsed_secs(), 0u);
    f.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(f.recorder->elapsed_secs(), 2u);
    f.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.recorder->elapsed_secs(), 3u);
    recording::stop(*f.recorder);
    EXPECT_EQ(f.recorder->elapsed_secs(), 0u);
}

TEST(Recorder, StartingWhileRecordingClosesTheOldFileSilently) {
    Fixture f;
    const fs::path first = f.start();
    f.recorder->record_video(true, 4, 4, bytes_of("first"));
    // The capture begins after the first start, so a "recording saved" line for the old file would
    // show up here.
    testing_support::LogCapture log;
    const fs::path second = f.start();
    EXPECT_EQ(second, f.folder() / "Front desk 2024-03-05 14-07 (1).vhrec");
    EXPECT_THAT(log.lines(), ElementsAre(testing_support::LoggedLine{"INFO ", "-", "recording started: " + second.string()}));

    // The old file was flushed with its record; the new one waits for its own first keyframe.
    EXPECT_THAT(parse(read_file(first)).records, ElementsAre(Record{1, 0, std::string("\x01\x04\x00\x04\x00", 5) + "first"}));
    // Dropped, although the recorder has already seen a keyframe: that one belonged to the first
    // file, and a delta without its keyframe in the same file couldn't be shown.
    f.recorder->record_video(false, 4, 4, bytes_of("delta"));
    f.recorder->record_video(true, 4, 4, bytes_of("key"));
    ASSERT_EQ(recording::stop(*f.recorder), second);
    EXPECT_THAT(parse(read_file(second)).records, ElementsAre(Record{1, 0, std::string("\x01\x04\x00\x04\x00", 5) + "key"}));
}

TEST(Recorder, RecordingsOfOneMinuteGetNumberedNames) {
    Fixture f;
    std::vector<fs::path> paths;
    // The wall clock doesn't move between the rounds, so from the second one on the plain name is
    // taken and a number is added, counting up from 1.
    for (int i = 0; i < 3; ++i) {
        paths.push_back(f.start("Desk"));
        recording::stop(*f.recorder);
    }
    EXPECT_THAT(paths, ElementsAre(f.folder() / "Desk 2024-03-05 14-07.vhrec", f.folder() / "Desk 2024-03-05 14-07 (1).vhrec",
                                   f.folder() / "Desk 2024-03-05 14-07 (2).vhrec"));
}

TEST(Recorder, TheHeaderKeepsNamesUnchangedOnOneLine) {
    // The offset of one hour turns 14:07 into 15-07 in the file name, while the header keeps the
    // start time in UTC.
    Fixture f(3600);
    const std::string computer = "Front/Desk: \"2\"\\\n\x01\t";
    const fs::path path = f.start(computer, "  98 7\n");
    EXPECT_EQ(path.filename().string(), "Front_Desk_ _2_____ 2024-03-05 15-07.vhrec");
    recording::stop(*f.recorder);
    const std::string file = read_file(path);
    const Parsed parsed = parse(file);
    EXPECT_EQ(parsed.header,
              R"({"version":1,"computer":"Front/Desk: \"2\"\\\n\u0001\t","host_id":"  98 7\n","started":1709647650,"app_version":"0.18.2"})");
    // A reader takes the first line feed after the magic as the end of the header, so one inside a
    // name has to be written as an escape. There are no records in this file whose bytes could add
    // to the count.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);  // the magic's and the header's
    EXPECT_THAT(parsed.records, ::testing::IsEmpty());
}

TEST(Recorder, StartErrors) {
    {
        // The recordings folder lies under a file.
        Fixture f;
        { std::ofstream(f.dir.path() / "blocker") << "x"; }
        recording::RecorderEnv env = recording::RecorderEnv::real();
        env.folder = [p = f.dir.path() / "blocker" / "Varnholt Recordings"] { return p; };
        recording::Recorder recorder(env);
        const auto result = recording::start(recorder, "Desk", "1");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  fmt::format("Couldn't create {}: Not a directory (os error 20)", (f.dir.path() / "blocker" / "Varnholt Recordings").string()));
        EXPECT_FALSE(recorder.active);
    }
    {
        // A file name longer than the file system allows.
        Fixture f;
        // Common Linux file systems allow 255 bytes in one name. Here the folder can be made and
        // only opening the file fails, after which the recorder must be as idle as before.
        const auto result = recording::start(*f.recorder, std::string(300, 'n'), "1");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Couldn't create the recording: File name too long (os error 36)");
        EXPECT_FALSE(f.recorder->active);
        EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);
    }
}

// Limits the size of files this process writes; a write past it fails with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default this signal ends the process. It has to be ignored before the limit is
        // lowered, so that a write past the limit returns an error instead.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        // Only the soft limit is lowered. The hard one stays, which lets the destructor raise the
        // limit again without special rights.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // Comes after the limit is restored, so there is no moment in which the low limit meets
        // the default action of the signal.
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(Recorder, AWriteErrorStopsTheRecordingAndKeepsEveryCompleteRecord) {
    Fixture f;
    const fs::path path = f.start();
    const std::string payload(1000, 'p');
    int written = 0;
    testing_support::LogCapture log;
    // The log file lives under the same limit: leave it room for the two lines.
    const std::uintmax_t limit_bytes = std::max<std::uintmax_t>(20000, fs::file_size(*applog::log_path()) + 4096);
    // Each record takes 1,013 bytes (head 9, number 4, payload 1,000), so this many would pass the
    // limit by far. At 20,000 bytes it makes 120 attempts, or 121,560 bytes, and a loop that uses
    // them all shows that the error went unnoticed.
    const int attempts = static_cast<int>(limit_bytes / 1000) + 100;
    {
        // The limit holds for the whole process, so it is kept to the loop and is gone before the
        // checks below run.
        FileSizeLimit limit(limit_bytes);
        for (int i = 0; i < attempts && f.recorder->active; ++i) {
            f.recorder->write_record(2, {bytes_of(le32(static_cast<std::uint32_t>(i))), bytes_of(payload)});
            ++written;
        }
    }
    EXPECT_FALSE(f.recorder->active);
    EXPECT_LT(written, attempts);
    EXPECT_THAT(log.lines(),
                ElementsAre(testing_support::LoggedLine{"WARN ", "-", "recording: couldn't write (disk full?); recording stopped"},
                            testing_support::LoggedLine{"INFO ", "-", "recording saved: " + path.string()}));

    // Stopped already: feeding and stopping do nothing more.
    f.recorder->write_record(2, {bytes_of("late")});
    EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);

    const std::string file = read_file(path);
    EXPECT_LE(file.size(), limit_bytes);
    const Parsed parsed = parse(file);
    ASSERT_GE(parsed.records.size(), 10u);
    for (std::size_t i = 0; i < parsed.records.size(); ++i) {
        // The payload begins with the number of its attempt, so this shows that the records run
        // from 0 without a gap and none was written twice or in part.
        EXPECT_EQ(parsed.records[i].payload, le32(static_cast<std::uint32_t>(i)) + payload) << i;
    }
}

// A recording that a write on a full disk ends: the handler learns the file, the system's text
// and whether the file was removed, which it is when it holds no complete record.
TEST(Recorder, AFailedWriteKeepsOnlyAFileThatHoldsARecordAndTellsItsHandler) {
    enum class When { FirstRecord, AfterARecordReachedTheFile, AtTheStop };
    struct Case {
        const char* what;
        When when;
        bool removed;
    };
    const Case cases[] = {
        {"the first record doesn't fit", When::FirstRecord, true},
        {"a record is on the disk", When::AfterARecordReachedTheFile, false},
        {"the stop's last bytes don't fit", When::AtTheStop, true},
    };
    const std::string big(10000, 'b');  // more than the write buffer: written at once
    const std::string error = testing_support::SmallDisk::run(testing_support::SmallDisk::default_bytes, [&](testing_support::SmallDisk& disk) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Fixture f(0, disk.path());
            std::vector<recording::WriteFailure> told;
            f.recorder->on_write_failure([&told](const recording::WriteFailure& failure) { told.push_back(failure); });
            const fs::path path = f.start();
            if (c.when == When::AfterARecordReachedTheFile) f.recorder->write_record(2, {bytes_of(big)});
            // This record is small enough to stay in the write buffer. It is still there when the
            // disk fills up, and the stop's flush is the first write to fail. None of it counts as
            // a complete record in the file, so the file goes.
            if (c.when == When::AtTheStop) f.recorder->write_record(2, {bytes_of("small")});
            disk.fill();
            testing_support::LogCapture log;
            if (c.when == When::AtTheStop) {
                // Nothing is returned although a recording was running, since there is no file
                // left to name. The failure reaches the caller through the handler.
                EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);
            } else {
                f.recorder->write_record(2, {bytes_of(big)});
            }
            EXPECT_FALSE(f.recorder->active);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].path, path);
            EXPECT_EQ(told[0].error, testing_support::SmallDisk::full_text);
            EXPECT_EQ(told[0].removed, c.removed);
            EXPECT_EQ(fs::exists(path), !c.removed);
            const std::string ending = c.removed
                                           ? fmt::format("recording: {} held no complete record; removed it", path.string())
                                           : "recording saved: " + path.string();
            EXPECT_THAT(log.lines(),
                        ElementsAre(testing_support::LoggedLine{"WARN ", "-", "recording: couldn't write (disk full?); recording stopped"},
                                    testing_support::LoggedLine{c.removed ? "WARN " : "INFO ", "-", ending}));
            if (!c.removed) {
                EXPECT_THAT(parse(read_file(path)).records, ElementsAre(Record{2, 0, big}));
            }
            // Ended already: a stop finds nothing, and the handler hears nothing more.
            EXPECT_EQ(recording::stop(*f.recorder), std::nullopt);
            EXPECT_EQ(told.size(), 1u);
            disk.make_room();
            // The clock stands still, so a file kept by one case would give the next recording a
            // numbered name.
            fs::remove_all(f.folder());
        }
    });
    // A message means that the small disk couldn't be set up on this system. The test is then
    // skipped and not failed.
    if (!error.empty()) GTEST_SKIP() << testing_support::SmallDisk::skip_text(error);
}

TEST(Recorder, RecordsFromSeveralThreadsNeverInterleave) {
    Fixture f;
    const fs::path path = f.start();
    constexpr int per_thread = 500;
    auto feed = [&](std::uint8_t kind, char fill) {
        // `kind` and `fill` are copied because they are parameters of `feed`, which has returned
        // by the time the thread uses them. The recorder is shared by reference, so the fixture
        // must outlive the threads, and the joins below see to that.
        return protocol::spawn("", [&, kind, fill] {
            for (int i = 0; i < per_thread; ++i) {
                // The sizes vary from 1 to at most 3,000 bytes: i = 81 gives 2,998 and i = 82
                // starts over at 35. Records of the three kinds therefore meet the end of the
                // buffer at many different points.
                const std::string payload(static_cast<std::size_t>(1 + (i * 37) % 3000), fill);
                if (kind == 1) {
                    // Each frame is a keyframe, so none is dropped and the count at the end can be
                    // exact.
                    f.recorder->record_video(true, 8, 8, bytes_of(payload));
                } else {
                    f.recorder->write_record(kind, {bytes_of(payload)});
                }
            }
        });
    };
    auto video = feed(1, 'v');
    auto audio = feed(2, 'a');
    auto chat = feed(3, 'c');
    video.join();
    audio.join();
    chat.join();
    ASSERT_EQ(recording::stop(*f.recorder), path);
    const Parsed parsed = parse(read_file(path));
    EXPECT_EQ(parsed.tail, 0u);
    ASSERT_EQ(parsed.records.size(), 3u * per_thread);
    int counts[4] = {};
    for (const Record& record : parsed.records) {
        // Must come before the kind is used as an index below, because a mixed-up head could hold
        // any value.
        ASSERT_TRUE(record.kind >= 1 && record.kind <= 3);
        // The kind picks the letter its thread wrote: 1 is v, 2 is a, 3 is c. A single foreign
        // byte in a payload means that two records were mixed. Video payloads start with a 5-byte
        // head that isn't made of the letter, so those bytes are skipped.
        const char fill = "?vac"[record.kind];
        const std::size_t skip = record.kind == 1 ? 5 : 0;
        ASSERT_EQ(record.payload.find_first_not_of(fill, skip), std::string::npos);
        ++counts[record.kind];
    }
    EXPECT_EQ(counts[1], per_thread);
    EXPECT_EQ(counts[2], per_thread);
    EXPECT_EQ(counts[3], per_thread);
}

}  // namespace

namespace {

TEST(RecordingHeader, WrittenHeadersReadBack) {
    // Covers empty names, the largest 64-bit start time, and characters that JSON must escape. The
    // JSON itself may not contain a line feed, since that is what ends the header in a file.
    const recording::Header headers[] = {
        {1, "Front desk", "123 456 789", 1709647650, "0.18.2"},
        {1, "", "", 0, "0.18.2"},
        {1, "quote \" backslash \\ line\nfeed \x01 ünï", "98\t7", UINT64_MAX, "x"},
    };
    for (const auto& header : headers) {
        const std::string json = header.write_json();
        EXPECT_EQ(json.find('\n'), std::string::npos) << json;
        EXPECT_EQ(recording::Header::read_json(json), header) << json;
    }
}

TEST(RecordingHeader, ReadingRules) {
    struct Case {
        const char* what;
        const char* text;
        std::optional<recording::Header> header;
        const char* error_start;  // the error text before " at line"
    };
    const recording::Header desk{1, "Desk", "1", 5, "0.18.2"};
    const recording::Header desk_v2{2, "Desk", "1", 5, "0.18.2"};
    // Keys may come in any order and unknown ones are passed over, while a repeated key is an
    // error even with the same value. When several keys are missing, the one named is the first in
    // the header's own order: with only host_id given, that is version. The array form needs all
    // five values in that order. 4294967296 is 2^32, one more than the version field can hold.
    const Case cases[] = {
        {"object", R"({"version":1,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"})", desk, nullptr},
        {"any order, white space", " { \"started\" : 5, \"app_version\":\"0.18.2\",\"host_id\":\"1\",\"computer\":\"Desk\",\"version\":1 } ",
         desk, nullptr},
        {"another version", R"({"version":2,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"})", desk_v2, nullptr},
        {"unknown key", R"({"version":1,"extra":[1,{"a":2}],"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"})", desk,
         nullptr},
        {"array form", R"([1,"Desk","1",5,"0.18.2"])", desk, nullptr},
        {"missing started", R"({"version":1,"computer":"Desk","host_id":"1","app_version":"0.18.2"})", std::nullopt,
         "missing field `started`"},
        {"the first missing key is named", R"({"host_id":"1"})", std::nullopt, "missing field `version`"},
        {"duplicate", R"({"version":1,"version":1,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"})",
         std::nullopt, "duplicate field `version`"},
        {"short array", R"([1,"Desk","1",5])", std::nullopt, "invalid length 4, expected struct Header with 5 elements"},
        {"negative started", R"({"version":1,"computer":"Desk","host_id":"1","started":-5,"app_version":"0.18.2"})", std::nullopt,
         "invalid value: integer `-5`, expected u64"},
        {"version too large", R"({"version":4294967296,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"})",
         std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"computer not a string", R"({"version":1,"computer":7,"host_id":"1","started":5,"app_version":"0.18.2"})", std::nullopt,
         "invalid type: integer `7`, expected a string"},
        {"trailing characters", R"({"version":1,"computer":"Desk","host_id":"1","started":5,"app_version":"0.18.2"} x)",
         std::nullopt, "trailing characters"},
        {"empty", "", std::nullopt, "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        const auto result = recording::Header::read_json(c.text);
        if (c.header) {
            // The error may be read only if there is one. This check also fails when a header was
            // read but differs, hence the choice between the two.
            EXPECT_EQ(result, *c.header) << c.what << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_THAT(result.error(), ::testing::StartsWith(std::string(c.error_start) + " at line 1 column ")) << c.what;
        }
    }
}

}  // namespace
