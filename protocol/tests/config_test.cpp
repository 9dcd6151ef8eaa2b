/*
 * Checks how a configuration record is read from a JSON file, repaired when needed and saved
 * again. Each test first points VARNHOLT_DATA_DIR into a temporary folder, since load and save
 * take only a file name and find the folder through that variable. The load table pairs a file's
 * content with the record, the file, the set-aside copy and the log lines that must result. The
 * other tests cover loading without making an identity, folders that can't be created, and the
 * exact bytes and mode of a saved file.
 */
#include "config.h"

// libstdc++'s <regex> trips a false -Wmaybe-uninitialized in optimised sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_folder.h"

namespace {

using protocol::Config;
using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_bytes;

constexpr std::string_view valid_id = "123456789";
constexpr std::string_view valid_secret = "s3cr3t";

// The mask drops the file-type bits of st_mode, so a regular file with mode 0600 compares equal to
// 0600. When stat fails the test is marked as failed but goes on, and the zeroed struct gives mode
// 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Takes the record by value and returns the changed copy, so it can be used inside a table row.
// The default arguments form an identity that load keeps: an id of nine bytes and a secret that
// isn't empty.
Config with_identity(Config config, std::string_view id = valid_id, std::string_view secret = valid_secret) {
    config.device_id = id;
    config.device_secret = secret;
    return config;
}

// Serves both as input for load and as the exact output expected from save, so key order,
// indentation and the missing final newline all count. An unset audio_output is written as null.
const std::string full_file =
    "{\n"
    "  \"device_id\": \"123456789\",\n"
    "  \"device_secret\": \"s3cr3t\",\n"
    "  \"mic_on\": true,\n"
    "  \"speaker_on\": false,\n"
    "  \"audio_input\": \"Mic (USB)\",\n"
    "  \"audio_output\": null,\n"
    "  \"password_key\": \"abc\",\n"
    "  \"start_minimized\": false,\n"
    "  \"allow_ai\": false\n"
    "}";

// A made identity can't be known beforehand, so the placeholders are filled from the loaded record
// before the comparison. There is no password_key line: unlike the two audio texts, that key is
// left out when unset.
const std::string default_file_with_made_identity =
    "{\n"
    "  \"device_id\": \"{id}\",\n"
    "  \"device_secret\": \"{secret}\",\n"
    "  \"mic_on\": false,\n"
    "  \"speaker_on\": true,\n"
    "  \"audio_input\": null,\n"
    "  \"audio_output\": null,\n"
    "  \"start_minimized\": true,\n"
    "  \"allow_ai\": true\n"
    "}";

// Has to stay in step with full_file, so audio_output is left unset to match the null there. Each
// bool is the opposite of its default, so a field that load skipped would show up as a difference.
Config full_record() {
    Config config = with_identity(Config());
    config.mic_on = true;
    config.speaker_on = false;
    config.audio_input = "Mic (USB)";
    config.password_key = "abc";
    config.start_minimized = false;
    config.allow_ai = false;
    return config;
}

// What load leaves on disk. Kept: the bytes are untouched. Rewritten: a file with a made identity
// is saved without a warning. SetAside: the old bytes go to viewer.json.bad and a fresh default
// file takes their place.
enum class After { Kept, Rewritten, SetAside };

struct LoadCase {
    std::string name;
    std::optional<std::string> file;  // absent: no viewer.json
    bool identity_made;               // the loaded identity is a new one
    Config expected;                  // with the identity fields ignored when made
    After after;
    std::string expected_file;        // "{id}"/"{secret}" stand for the made identity
};

// A file that parses keeps its settings even when its identity is unusable: the row with the
// 8-digit id gets a new identity but still has speaker_on false. A file that doesn't parse, or has
// a wrong type, loses everything, a good identity included. The id's length is counted in bytes
// and digits aren't required: three two-byte characters and three letters make 9 and are kept.
std::vector<LoadCase> load_cases() {
    // Repeated keys and nulls are judged by key. The unknown x may occur twice, while a second
    // mic_on spoils the file even with the same value; null is fine for an optional text, but not
    // for a bool or the id.
    std::vector<LoadCase> cases = {
        {"missing", std::nullopt, true, Config(), After::Rewritten, default_file_with_made_identity},
        {"empty object", "{}", true, Config(), After::Rewritten, default_file_with_made_identity},
        {"empty object in white space", " \t\r\n{}\n\n", true, Config(), After::Rewritten,
         default_file_with_made_identity},
        {"full, valid identity", full_file, false, full_record(), After::Kept, full_file},
        {"unknown keys are skipped and stay until the next save",
         "{\"device_id\":\"123456789\",\"x\":{\"deep\":[1,2,{\"y\":null}]},\"device_secret\":\"s3cr3t\",\"x\":5}",
         false, with_identity(Config()), After::Kept, ""},
        {"null for optional texts", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\",\"audio_input\":null,"
         "\"audio_output\":null,\"password_key\":null}",
         false, with_identity(Config()), After::Kept, ""},
        {"8-digit id", "{\"device_id\":\"12345678\",\"device_secret\":\"s3cr3t\",\"speaker_on\":false}", true,
         [] { Config c; c.speaker_on = false; return c; }(), After::Rewritten,
         std::regex_replace(default_file_with_made_identity, std::regex("\"speaker_on\": true"), "\"speaker_on\": false")},
        {"9-letter id", "{\"device_id\":\"abcdefghi\",\"device_secret\":\"s\"}", false,
         with_identity(Config(), "abcdefghi", "s"), After::Kept, ""},
        {"9 bytes of UTF-8", "{\"device_id\":\"\xc3\xa9\xc3\xa9\xc3\xa9\x61\x62\x63\",\"device_secret\":\"s\"}", false,
         with_identity(Config(), "\xc3\xa9\xc3\xa9\xc3\xa9\x61\x62\x63", "s"), After::Kept, ""},
        {"empty secret", "{\"device_id\":\"123456789\",\"device_secret\":\"\"}", true, Config(), After::Rewritten,
         default_file_with_made_identity},
        {"wrong type", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\",\"mic_on\":\"yes\"}", true, Config(),
         After::SetAside, default_file_with_made_identity},
        {"number for a text", "{\"device_id\":123456789,\"device_secret\":\"s3cr3t\"}", true, Config(),
         After::SetAside, default_file_with_made_identity},
        {"null for a bool", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\",\"mic_on\":null}", true,
         Config(), After::SetAside, default_file_with_made_identity},
        {"null for the id", "{\"device_id\":null,\"device_secret\":\"s3cr3t\"}", true, Config(), After::SetAside,
         default_file_with_made_identity},
        {"duplicate known key", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\",\"mic_on\":true,\"mic_on\":true}",
         true, Config(), After::SetAside, default_file_with_made_identity},
        {"trailing text", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\"} x", true, Config(),
         After::SetAside, default_file_with_made_identity},
        {"two objects", "{}{}", true, Config(), After::SetAside, default_file_with_made_identity},
        {"array instead of object", "[\"123456789\",\"s3cr3t\"]", true, Config(), After::SetAside,
         default_file_with_made_identity},
        {"not JSON", "device_id=123456789", true, Config(), After::SetAside, default_file_with_made_identity},
        {"empty file", "", true, Config(), After::SetAside, default_file_with_made_identity},
        {"byte-order mark", "\xef\xbb\xbf{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\"}", true, Config(),
         After::SetAside, default_file_with_made_identity},
        {"not UTF-8", "{\"device_id\":\"123456789\",\"device_secret\":\"s3cr3t\",\"audio_input\":\"Mic \xe9\"}", true,
         Config(), After::SetAside, default_file_with_made_identity},
    };
    // Rows that leave expected_file empty must have an input file, because the optional is
    // dereferenced here without a check. The missing row gives its expected text itself.
    for (auto& c : cases)
        if (c.expected_file.empty()) c.expected_file = *c.file;  // kept as it was
    return cases;
}

// Every row gets a temporary folder of its own, so an identity or a viewer.json.bad from one row
// can't affect the next.
TEST(ConfigLoad, TableOfFiles) {
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The test doesn't create this nested folder itself, so in the missing row load has to
        // make both levels before it can write the file.
        ScopedEnv data("VARNHOLT_DATA_DIR", (folder / "data" / "dir").string());
        const auto path = folder / "data" / "dir" / "viewer.json";
        if (c.file) write_bytes(path, *c.file);
        testing_support::LogCapture log;

        Config loaded = Config::load("viewer.json", true);

        Config expected = c.expected;
        // None of the files has a server key, so the value has to come from the built-in default.
        EXPECT_EQ(loaded.server, protocol::default_server());
        // Only the form of a made identity can be checked: nine digits without a leading zero, and
        // 64 lower-case hex digits. Copying it into the expected record lets the comparison below
        // still cover all the other fields.
        if (c.identity_made) {
            EXPECT_TRUE(std::regex_match(loaded.device_id, std::regex("[1-9][0-9]{8}"))) << loaded.device_id;
            EXPECT_TRUE(std::regex_match(loaded.device_secret, std::regex("[0-9a-f]{64}"))) << loaded.device_secret;
            expected.device_id = loaded.device_id;
            expected.device_secret = loaded.device_secret;
        }
        EXPECT_EQ(loaded, expected);

        // In kept rows the patterns match nothing. A made id and secret consist of digits and the
        // letters a to f, so they hold no $, which regex_replace would treat specially in a
        // replacement.
        std::string expected_file = c.expected_file;
        expected_file = std::regex_replace(expected_file, std::regex("\\{id\\}"), loaded.device_id);
        expected_file = std::regex_replace(expected_file, std::regex("\\{secret\\}"), loaded.device_secret);
        EXPECT_EQ(read_bytes(path), expected_file);
        // A kept file still has the mode it was created with, so the mode says something about
        // load only when load wrote the file.
        if (c.after != After::Kept) {
            EXPECT_EQ(mode_of(path), 0600u);
        }

        const auto bad = folder / "data" / "dir" / "viewer.json.bad";
        if (c.after == After::SetAside) {
            EXPECT_EQ(read_bytes(bad), c.file);
            auto lines = log.lines();
            // Ends the test on a wrong count, since the checks below index the first line.
            ASSERT_EQ(lines.size(), 1u);
            // Level names are padded to five characters, hence the blank.
            EXPECT_EQ(lines[0].level, "WARN ");
            EXPECT_TRUE(lines[0].message.starts_with(fmt::format("couldn't read {}: ", path.string()))) << lines[0].message;
            EXPECT_TRUE(lines[0].message.ends_with(fmt::format("; kept it as {}", bad.string()))) << lines[0].message;
        } else {
            // A missing file and a replaced identity are ordinary events: load reports neither of
            // them.
            EXPECT_FALSE(std::filesystem::exists(bad));
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Passing false turns off the repairs together with the making of an identity, so of the three
// files tried here only the missing one is written.
TEST(ConfigLoad, WithoutMakingAnIdentity) {
    TempFolder folder;
    ScopedEnv data("VARNHOLT_DATA_DIR", folder.path().string());
    // No file: written at once, without identity keys.
    Config loaded = Config::load("viewer.json", false);
    EXPECT_EQ(loaded, Config());
    EXPECT_EQ(read_bytes(folder / "viewer.json"),
              "{\n  \"mic_on\": false,\n  \"speaker_on\": true,\n  \"audio_input\": null,\n  \"audio_output\": null,\n"
              "  \"start_minimized\": true,\n  \"allow_ai\": true\n}");
    // A damaged file that exists is neither rewritten nor set aside.
    write_bytes(folder / "viewer.json", "{broken");
    // The caller gets plain defaults, just as for a missing file; the record itself doesn't tell
    // the two apart.
    EXPECT_EQ(Config::load("viewer.json", false), Config());
    EXPECT_EQ(read_bytes(folder / "viewer.json"), "{broken");
    EXPECT_FALSE(std::filesystem::exists(folder / "viewer.json.bad"));
    // An invalid identity is kept as it is.
    write_bytes(folder / "viewer.json", "{\"device_id\":\"1\"}");
    EXPECT_EQ(Config::load("viewer.json", false).device_id, "1");
}

// The data folder would lie below a regular file, so it can't be created and nothing can be saved.
// load must still return a full identity, which then exists in memory only.
TEST(ConfigLoad, AnUnwritableFolderStillGivesTheRecord) {
    TempFolder folder;
    write_bytes(folder / "file", "x");
    ScopedEnv data("VARNHOLT_DATA_DIR", (folder / "file" / "data").string());
    Config loaded = Config::load("viewer.json", true);
    EXPECT_EQ(loaded.device_id.size(), 9u);
    EXPECT_EQ(loaded.device_secret.size(), 64u);
}

// Two folders are needed, because a second load in the same folder reads the saved identity
// instead of making another.
TEST(ConfigLoad, MadeIdentitiesDiffer) {
    TempFolder one, two;
    std::string first, second;
    {
        // Each setting has a block of its own, so the first is destroyed before the second is
        // made.
        ScopedEnv data("VARNHOLT_DATA_DIR", one.path().string());
        first = Config::load("viewer.json", true).device_secret;
        // The next load reads the made identity back.
        EXPECT_EQ(Config::load("viewer.json", true).device_secret, first);
    }
    {
        ScopedEnv data("VARNHOLT_DATA_DIR", two.path().string());
        second = Config::load("viewer.json", true).device_secret;
    }
    EXPECT_NE(first, second);
}

// Saves over an existing file with mode 0644, so the test shows that save replaces the content and
// also narrows the mode to 0600; the file holds the device secret.
TEST(ConfigSave, ExactBytesModeAndErrors) {
    TempFolder folder;
    ScopedEnv data("VARNHOLT_DATA_DIR", (folder / "new").string());
    write_bytes(folder / "new" / "viewer.json", "old");
    ::chmod((folder / "new" / "viewer.json").c_str(), 0644);
    Config config = full_record();
    ASSERT_TRUE(config.save("viewer.json"));
    EXPECT_EQ(read_bytes(folder / "new" / "viewer.json"), full_file);
    EXPECT_EQ(mode_of(folder / "new" / "viewer.json"), 0600u);

    Config texts;
    texts.audio_input = "quote \" backslash \\ tab \t line\n nul";
    // Appended separately, because assigning a string literal would stop at an embedded NUL.
    texts.audio_input->push_back('\0');
    texts.audio_output = "Lautsprecher (Realtek\xc2\xae Audio) \xe2\x9c\x93 \x7f \x1f";
    // Quotes, backslashes and control characters below 0x20 are escaped, the latter with a short
    // form where one exists. 0x7f and characters beyond ASCII are written as they are.
    EXPECT_EQ(texts.to_json(),
              "{\n  \"mic_on\": false,\n  \"speaker_on\": true,\n"
              "  \"audio_input\": \"quote \\\" backslash \\\\ tab \\t line\\n nul\\u0000\",\n"
              "  \"audio_output\": \"Lautsprecher (Realtek\xc2\xae Audio) \xe2\x9c\x93 \x7f \\u001f\",\n"
              "  \"start_minimized\": true,\n  \"allow_ai\": true\n}");

    // A byte that isn't UTF-8 (a device name may hold one) is written as U+FFFD: the file can
    // always be written.
    Config broken;
    broken.audio_input = "Mic \xff";
    auto text = broken.to_json();
    ASSERT_TRUE(text);
    // The closing quote in the pattern shows that the bad byte became exactly one replacement
    // character with nothing after it.
    EXPECT_NE(text->find("\"audio_input\": \"Mic \xef\xbf\xbd\""), std::string::npos) << *text;

    write_bytes(folder / "file", "x");
    // Replaces the setting from the top of the test. The parent of the data folder is now a
    // regular file, so save has to report NotADirectory.
    ScopedEnv under_file("VARNHOLT_DATA_DIR", (folder / "file" / "data").string());
    auto failed = config.save("viewer.json");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, protocol::ErrorKind::NotADirectory);
}

// The added text holds quotes and a three-byte character, so the escaping in save and the
// unescaping in load must cancel out. The identity is valid, so load has no reason to replace it
// although it is allowed to.
TEST(ConfigSave, RoundTripThroughLoad) {
    TempFolder folder;
    ScopedEnv data("VARNHOLT_DATA_DIR", folder.path().string());
    Config config = full_record();
    config.audio_output = "Speakers \xe2\x80\x94 \"main\"";
    ASSERT_TRUE(config.save("viewer.json"));
    EXPECT_EQ(Config::load("viewer.json", true), config);
}

}  // namespace
