/*
 * Checks how the recording setting is read from and written to its JSON file. Tables of file
 * contents go through both load(), which falls back to false on a missing or bad file, and
 * read_json(), which gives the exact error text. Saving is checked by the bytes on disk and by
 * loading them again. The tests work in temporary folders, and the default path is steered there
 * through an environment variable.
 */
#include "recording/settings.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace recording {
namespace {

using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

TEST(RecordSettings, LoadsTheSettingStrictly) {
    struct Case {
        std::optional<std::string> bytes;  // absent: no file
        bool auto_record;
        std::string_view error;  // of read_json; empty when it reads
    };
    // Columns count from 1: in {"auto":"yes"} the value fills columns 9 to 13, and the error names
    // its last character. A repeated "auto" is an error, while a repeated unknown key is skipped.
    // The array form takes the setting by position, and an empty array gives false.
    const Case cases[] = {
        {std::nullopt, false, ""},
        {"{}", false, ""},
        {"{\n  \"auto\": true\n}", true, ""},
        {"{\n  \"auto\": false\n}", false, ""},
        {R"({"other":[1,2],"auto":true,"other":{}})", true, ""},
        {"[true]", true, ""},
        {"[]", false, ""},
        {" \t\r\n{\"auto\":true}\n\n", true, ""},
        {R"({"auto":"yes"})", false, R"(invalid type: string "yes", expected a boolean at line 1 column 13)"},
        {R"({"auto":null})", false, "invalid type: null, expected a boolean at line 1 column 12"},
        {R"({"auto":true,"auto":true})", false, "duplicate field `auto` at line 1 column 19"},
        {"[true,false]", false, "trailing characters at line 1 column 7"},
        {"true", false, "invalid type: boolean `true`, expected struct RecordSettings at line 1 column 4"},
        {R"({"auto":true}x)", false, "trailing characters at line 1 column 14"},
        {R"({"auto":tru})", false, "expected ident at line 1 column 12"},
        {"", false, "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.value_or("(no file)"));
        TempFolder folder;
        const auto path = folder / "recording.json";
        if (c.bytes) write_bytes(path, *c.bytes);
        EXPECT_EQ(RecordSettings::load(path).auto_record, c.auto_record);
        // A bad file is left as it is.
        EXPECT_EQ(read_bytes(path), c.bytes);
        if (c.bytes) {
            const auto read = RecordSettings::read_json(*c.bytes);
            EXPECT_EQ(read ? std::string() : read.error().text(), c.error);
        }
    }
}

TEST(RecordSettings, SavesTheThreeLines) {
    struct Case {
        bool auto_record;
        std::string_view bytes;
    };
    const Case cases[] = {
        {true, "{\n  \"auto\": true\n}"},
        {false, "{\n  \"auto\": false\n}"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const auto path = folder / "recording.json";
        // The old content is 43 bytes and the new one 18 or 19, so a save that didn't cut the file
        // off would leave a tail.
        write_bytes(path, "old content that is longer than the new one");
        ASSERT_TRUE(RecordSettings{c.auto_record}.save(path).has_value());
        EXPECT_EQ(read_bytes(path), std::string(c.bytes));
        EXPECT_EQ(RecordSettings::load(path).auto_record, c.auto_record);
    }
}

TEST(RecordSettings, SavingDoesntMakeTheDataFolder) {
    TempFolder folder;
    const auto path = folder / "missing" / "recording.json";
    const auto saved = RecordSettings{true}.save(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, protocol::ErrorKind::NotFound);
    EXPECT_EQ(saved.error().text, "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(RecordSettings, UsesTheDataFolder) {
    TempFolder folder;
    // Set before the calls without a path, which look the folder up through this variable.
    testing_support::ScopedEnv data("VARNHOLT_DATA_DIR", folder.path().string());
    EXPECT_EQ(RecordSettings::default_path(), folder / "recording.json");
    ASSERT_TRUE(RecordSettings{true}.save().has_value());
    EXPECT_TRUE(RecordSettings::load().auto_record);
}

}  // namespace
}  // namespace recording
