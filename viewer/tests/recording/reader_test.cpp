// The recording reader and the recordings list over small files made in the test, and files
// written by the real recorder.
#include "recording/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording/list.h"
#include "recording/recorder.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using recording::RecordEntry;
using testing_support::TempFolder;

std::string le32(std::uint32_t value) {
    // The number goes out lowest byte first: each cast to char keeps only the low 8 bits of the
    // shifted value. 1000 (0x3E8) becomes E8 03 00 00. The braces build the string from four
    // characters, so zero bytes stay in it.
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// The computer name goes into the JSON as it is given, so a caller that wants quotes in it has to
// pass them already escaped.
std::string header_line(std::string_view computer = "Desk", std::uint64_t started = 1709647650) {
    return fmt::format(R"({{"version":1,"computer":"{}","host_id":"123 456 789","started":{},"app_version":"0.18.2"}})",
                       computer, started) +
           "\n";
}

// One record; `len` overrides the length field (a head that claims more than follows).
std::string record(std::uint8_t kind, std::uint32_t t_ms, const std::string& payload,
                   std::optional<std::uint32_t> len = std::nullopt) {
    // A record is a 9-byte head (kind, time and payload length, the last two as 4 little-endian
    // bytes) and then the payload. Overriding the length changes only the head, never the bytes
    // that follow.
    return std::string(1, static_cast<char>(kind)) + le32(t_ms) + le32(len.value_or(static_cast<std::uint32_t>(payload.size()))) +
           payload;
}

const std::string magic(recording::magic);
// Holds only for files that begin with the default header line. 7 is the length of the magic, its
// line feed included.
const std::size_t body = 7 + header_line().size();  // where the first record starts

TEST(RecordingReader, SmallFiles) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;                // empty: the file opens
        // Each entry gives the payload's offset in the file, the time, the payload length, the
        // kind and whether it is a keyframe. The offset points past the record's 9-byte head,
        // hence the "+ 9" in the cases.
        std::vector<RecordEntry> index;
    };
    // The explicit lengths are needed because these literals hold zero bytes, at which a plain
    // conversion to std::string would stop. The first payload byte marks a keyframe (1) or not
    // (0), and width and height follow with two bytes each, here 16 by 16.
    const std::string key = "\x01" + std::string("\x10\x00\x10\x00", 4) + "unit";
    const std::string delta = std::string("\x00", 1) + std::string("\x10\x00\x10\x00", 4) + "d";
    const std::string audio = le32(0xFFFFFFFF) + "adpcm";
    // In "every kind" the payloads are 9, 9, 6 and 53 bytes long, so the records take 18, 18, 15
    // and 62 bytes and start at body, body + 18, body + 36 and body + 51. The index ends at the
    // first record that doesn't fit in the file, without an error: behind the length of 1,000,000
    // two good records follow, yet neither is listed. An unknown kind is listed like the others.
    // The keyframe flag needs both kind 1 and a first payload byte of 1, so empty video and audio
    // starting with 1 don't get it.
    const Case cases[] = {
        {"empty", "", "Not a Varnholt recording.", {}},
        {"six bytes", "VHREC1", "Not a Varnholt recording.", {}},
        {"another magic", "VHREC2\n" + header_line(), "Not a Varnholt recording.", {}},
        {"magic alone", magic, "Damaged recording header: EOF while parsing a value at line 1 column 0", {}},
        {"magic and header", magic + header_line(), "", {}},
        {"header without its line feed", magic + header_line().substr(0, header_line().size() - 1), "", {}},
        {"header with white space around it", magic + "  \t" + header_line().substr(0, header_line().size() - 1) + " \r\n", "", {}},
        {"header missing started", magic + R"({"version":1,"computer":"a","host_id":"b","app_version":"c"})" + "\n",
         "Damaged recording header: missing field `started` at line 1 column 60", {}},
        {"header of another version with an unknown key",
         magic + R"({"version":2,"computer":"a","host_id":"b","started":0,"app_version":"c","extra":[1]})" + "\n", "", {}},
        {"header in array form", magic + R"([1,"a","b",0,"c"])" + "\n", "", {}},
        {"header that isn't UTF-8", magic + "{\"computer\":\"\xff\"}\n", "stream did not contain valid UTF-8", {}},
        {"every kind",
         magic + header_line() + record(2, 0, audio) + record(1, 20, key) + record(1, 40, delta) +
             record(3, 40, R"({"time":"14:07","from":"You","text":"hi","mine":true})"),
         "",
         {{body + 9, 0, 9, 2, false},
          {body + 18 + 9, 20, 9, 1, true},
          {body + 36 + 9, 40, 6, 1, false},
          {body + 51 + 9, 40, 53, 3, false}}},
        {"a truncated last record", magic + header_line() + record(1, 5, key) + record(2, 9, audio).substr(0, 12), "",
         {{body + 9, 5, 9, 1, true}}},
        {"a head cut short", magic + header_line() + record(1, 5, key) + std::string("\x02\x00\x00", 3), "",
         {{body + 9, 5, 9, 1, true}}},
        {"an oversized len followed by more data",
         magic + header_line() + record(2, 1, audio) + record(2, 2, audio, 1'000'000) + record(2, 3, audio) + record(2, 4, audio), "",
         {{body + 9, 1, 9, 2, false}}},
        {"kind 7", magic + header_line() + record(7, 3, "xyz"), "", {{body + 9, 3, 3, 7, false}}},
        {"video len 0", magic + header_line() + record(1, 8, ""), "", {{body + 9, 8, 0, 1, false}}},
        {"video whose first byte isn't 1", magic + header_line() + record(1, 8, "\x02" + key.substr(1)), "",
         {{body + 9, 8, 9, 1, false}}},
        {"audio whose first byte is 1", magic + header_line() + record(2, 8, "\x01" + audio.substr(1)), "",
         {{body + 9, 8, 9, 2, false}}},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        const fs::path path = dir / "case.vhrec";
        testing_support::write_bytes(path, c.bytes);
        auto opened = recording::Recording::open(path);
        if (!c.error.empty()) {
            ASSERT_FALSE(opened.has_value()) << c.what;
            EXPECT_EQ(opened.error(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << c.what << ": " << opened.error();
        EXPECT_EQ(opened->index, c.index) << c.what;
        // The duration is the time of the last listed record, so a file without records lasts 0
        // ms.
        EXPECT_EQ(opened->duration_ms(), c.index.empty() ? 0 : c.index.back().t_ms) << c.what;
    }
}

TEST(RecordingReader, HeaderFieldsAndPayloads) {
    TempFolder dir;
    const fs::path path = dir / "a.vhrec";
    const std::string video = "\x01\x80\x07\x38\x04" + std::string(20'000, 'v');  // longer than the read buffer
    // The backslashes that remain after C++ has read the literal are JSON escapes, so the header
    // must come back with plain quotes around desk. The empty video record in the middle checks
    // that a payload of length 0 doesn't shift the one after it.
    testing_support::write_bytes(path, magic + header_line("Front \\\"desk\\\"") + record(1, 0, video) + record(1, 33, "") +
                                           record(2, 40, le32(5) + "sound"));
    auto opened = recording::Recording::open(path);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->header, (recording::Header{1, "Front \"desk\"", "123 456 789", 1709647650, "0.18.2"}));
    ASSERT_EQ(opened->index.size(), 3u);
    EXPECT_EQ(opened->duration_ms(), 40u);
    // Payloads in any order, each as often as asked for.
    const auto as_text = [](const protocol::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    // The order is last, first, middle, last again, so a read must go by the entry's offset and
    // not by where the previous read ended.
    EXPECT_EQ(as_text(opened->read_payload(opened->index[2])), le32(5) + "sound");
    EXPECT_EQ(as_text(opened->read_payload(opened->index[0])), video);
    EXPECT_EQ(as_text(opened->read_payload(opened->index[1])), "");
    EXPECT_EQ(as_text(opened->read_payload(opened->index[2])), le32(5) + "sound");

    // Bytes removed after opening: the payloads that lay there read as empty, the others stay.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(opened->index[2].offset + 2)), 0);
    EXPECT_EQ(as_text(opened->read_payload(opened->index[2])), "");
    EXPECT_EQ(as_text(opened->read_payload(opened->index[0])), video);
}

TEST(RecordingReader, OpenErrorNamesThePath) {
    TempFolder dir;
    auto missing = recording::Recording::open(dir / "gone.vhrec");
    ASSERT_FALSE(missing);
    // The number is ENOENT, whose value and text are those of Linux.
    EXPECT_EQ(missing.error(), fmt::format("Couldn't open {}: No such file or directory (os error 2)", (dir / "gone.vhrec").string()));
    // A folder opens but can't be read.
    fs::create_directories(dir / "folder.vhrec");
    // The failed read gives the same message as a file with the wrong magic, and no system error
    // is reported.
    auto folder = recording::Recording::open(dir / "folder.vhrec");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Not a Varnholt recording.");
}

TEST(RecordingReader, AFileStillBeingWrittenShowsItsCompleteRecords) {
    TempFolder dir;
    recording::RecorderEnv env = recording::RecorderEnv::real();
    // Only the folder is replaced, the clocks stay the real ones. The lambda holds its own copy of
    // the path.
    env.folder = [folder = dir.path()] { return folder; };
    recording::Recorder recorder(env);
    auto path = recording::start(recorder, "Desk", "1");
    ASSERT_TRUE(path) << path.error();
    const std::string payload(1000, 'a');
    const auto bytes = [](const std::string& text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // 20 records of 1,009 bytes: only what filled the 8,192-byte buffer has reached the file.
    for (int i = 0; i < 20; ++i) recorder.write_record(2, {bytes(payload)});
    const std::string on_disk = testing_support::read_bytes(*path).value_or("");
    // The search starts at 7 to pass the line feed that ends the magic, so it finds the one that
    // ends the header.
    const std::size_t records_start = on_disk.find('\n', 7) + 1;
    // The division drops a record that is only partly on disk. The two asserts below make sure the
    // file really is in between: some records have arrived and some are still in the recorder's
    // buffer.
    const std::size_t complete = (on_disk.size() - records_start) / 1009;
    ASSERT_GT(complete, 0u);
    ASSERT_LT(complete, 20u);
    auto during = recording::Recording::open(*path);
    ASSERT_TRUE(during) << during.error();
    EXPECT_EQ(during->index.size(), complete);

    // What is appended later is seen only by opening again.
    recording::stop(recorder);
    // The index was built when the file was opened and doesn't grow, although stopping has now
    // written the rest.
    EXPECT_LT(during->index.size(), 20u);
    auto after = recording::Recording::open(*path);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->index.size(), 20u);
}

// ---- the list ----

TEST(RecordingsList, OnlyReadableVhrecFilesNewestFirst) {
    TempFolder dir;
    const fs::path folder = dir / "Varnholt Recordings";
    const auto write = [&](const std::string& name, const std::string& bytes) { testing_support::write_bytes(folder / name, bytes); };
    // The start times 300, 200, 100 and 0 set the expected order, and the files are written in a
    // different one. The single record at 75,000 ms gives this file its duration.
    write("old.vhrec", magic + header_line("Old", 100) + record(2, 75'000, le32(1) + "x"));
    write("new.vhrec", magic + header_line("New", 300));
    write("zero.vhrec", magic + header_line("Before 1970", 0));
    write("other.vhrec", magic + R"({"version":7,"computer":"Other","host_id":"h","started":200,"app_version":"9"})" + "\n");
    // The files from here to the dot file have good contents and are left out for their names
    // alone: the extension is compared with its case, ".bak" is the extension of the next one, and
    // a name that is only ".vhrec" has none. Their start time of 500 would put them first if they
    // got in.
    write("upper.VHREC", magic + header_line("Upper", 500));
    write("backup.vhrec.bak", magic + header_line("Backup", 500));
    write(".vhrec", magic + header_line("Dot", 500));
    write("notes.vhrec", "just some text\n");
    write("damaged.vhrec", magic + "{\"version\":1}\n");
    fs::create_directories(folder / "folder.vhrec");

    const std::vector<recording::RecordingSummary> list = recording::collect_recordings(folder);
    std::vector<std::string> computers;
    for (const auto& summary : list) computers.push_back(summary.computer);
    EXPECT_THAT(computers, ::testing::ElementsAre("New", "Other", "Old", "Before 1970"));
    ASSERT_EQ(list.size(), 4u);
    // The fields are path, computer, host id, app version, start time, format version, file size
    // and duration. A recording without records is listed too, with a duration of 0.
    EXPECT_EQ(list[0], (recording::RecordingSummary{folder / "new.vhrec", "New", "123 456 789", "0.18.2", 300, 1,
                                                     fs::file_size(folder / "new.vhrec"), 0}));
    EXPECT_EQ(list[1].version, 7u);
    EXPECT_EQ(list[1].app_version, "9");
    EXPECT_EQ(list[2].duration_ms, 75'000u);
    EXPECT_EQ(list[2].size, fs::file_size(folder / "old.vhrec"));
}

TEST(RecordingsList, EqualStartTimesKeepFolderOrder) {
    TempFolder dir;
    for (int i = 0; i < 6; ++i) {
        testing_support::write_bytes(dir / fmt::format("r{}.vhrec", i), magic + header_line(fmt::format("Desk {}", i), 1000));
    }
    // The order in which a folder is read is unspecified, so the expected order is read from the
    // folder itself and not assumed to be r0 to r5. Sorting by start time must leave equal entries
    // as they came.
    std::vector<fs::path> folder_order;
    for (const auto& entry : fs::directory_iterator(dir.path())) folder_order.push_back(entry.path());
    std::vector<fs::path> listed;
    for (const auto& summary : recording::collect_recordings(dir.path())) listed.push_back(summary.path);
    EXPECT_EQ(listed, folder_order);
}

TEST(RecordingsList, AMissingFolderGivesAnEmptyList) {
    TempFolder dir;
    EXPECT_TRUE(recording::collect_recordings(dir / "missing").empty());
    EXPECT_TRUE(recording::collect_recordings(dir.path()).empty());
    testing_support::write_bytes(dir / "file", "x");
    EXPECT_TRUE(recording::collect_recordings(dir / "file").empty());
    // The recordings folder of the user's files.
    testing_support::ScopedEnv home("HOME", dir.path().string());
    testing_support::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_TRUE(recording::list_recordings().empty());
    testing_support::write_bytes(dir / "Varnholt Recordings" / "a.vhrec", magic + header_line("Home"));
    ASSERT_EQ(recording::list_recordings().size(), 1u);
    EXPECT_EQ(recording::list_recordings()[0].computer, "Home");
}

}  // namespace
