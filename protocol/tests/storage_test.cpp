/*
 * Runs the storage functions on real files, links, pipes and folders, and checks what is left on
 * disk as well as what is returned. Tests that touch the disk build their own TempFolder, so none
 * depends on another's files. Expected failures are compared by error kind and, where the wording
 * matters, by the exact text. Tests that expect warnings create a LogCapture before the call they
 * check, and it gathers lines until the test ends. Two helpers turn a folder's content and a
 * path's permissions into plain values to compare.
 */
#include "storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "temp_folder.h"

namespace {

using protocol::ErrorKind;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Sorted because directory_iterator gives entries in no fixed order. Names starting with a dot are
// listed too, so a leftover temporary file makes a comparison fail.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links, so for a link this is the target's mode. The mask drops the file type and
// keeps the permission, set-id and sticky bits. If stat fails, the check reports it and the zeroed
// struct gives mode 0 instead of garbage.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(WriteFileAtomic, CreatesFoldersAndWritesExactBytesWithTheMode) {
    TempFolder folder;
    // The mask belongs to the whole process, so it is fixed here and put back below. Under 022 a
    // folder made with the usual 0777 would come out as 0755, so the 0700 checks show that the
    // writer asks for the narrower mode itself.
    mode_t old_mask = ::umask(022);
    // The length is given because the constructor would otherwise stop at the NUL and keep only
    // "a". The last byte, 0xff, is not valid UTF-8: the writer must take bytes, not text.
    const std::string bytes("a\0b\n\xff", 5);
    auto target = folder / "one" / "two" / "store.json";
    ASSERT_TRUE(protocol::write_file_atomic(target, bytes, 0644));
    EXPECT_EQ(read_bytes(target), bytes);
    EXPECT_EQ(mode_of(target), 0644u);
    // By default a file is its owner's alone, and so is every folder made for it.
    ASSERT_TRUE(protocol::write_file_atomic(folder / "plain.json", "{}"));
    EXPECT_EQ(mode_of(folder / "plain.json"), 0600u);
    EXPECT_EQ(mode_of(folder / "one"), 0700u);
    EXPECT_EQ(mode_of(folder / "one" / "two"), 0700u);
    ::umask(old_mask);
    // The whole listing is compared, so a temporary file left beside the target would show.
    EXPECT_EQ(names_in(folder / "one" / "two"), std::vector<std::string>{"store.json"});
}

TEST(WriteFileAtomic, ReplacesTheOldFileWhole) {
    TempFolder folder;
    // Much longer than what replaces it: writing "new" over it in place without truncating would
    // leave 99997 old bytes behind.
    write_bytes(folder / "s.json", std::string(100000, 'o'));
    ASSERT_TRUE(protocol::write_file_atomic(folder / "s.json", "new"));
    EXPECT_EQ(read_bytes(folder / "s.json"), "new");
    // Empty content is a normal write: the file stays and has no bytes, it isn't removed or
    // refused.
    ASSERT_TRUE(protocol::write_file_atomic(folder / "s.json", ""));
    EXPECT_EQ(read_bytes(folder / "s.json"), "");
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"s.json"});
}

TEST(WriteFileAtomic, FailuresLeaveTheOldStateAndNoTemporaryFile) {
    TempFolder folder;
    write_bytes(folder / "file", "x");
    // The parent "folder" is a file.
    auto under_file = protocol::write_file_atomic(folder / "file" / "s.json", "y");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind, ErrorKind::NotADirectory);
    // The target is a non-empty folder: the rename fails, nothing else changes.
    write_bytes(folder / "dir" / "inside", "z");
    auto over_folder = protocol::write_file_atomic(folder / "dir", "y");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().kind, ErrorKind::IsADirectory);
    // A temporary file left by either failed call would appear here as a third name.
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"dir", "file"}));
    EXPECT_EQ(read_bytes(folder / "file"), "x");
}

TEST(ReadFile, TextMustBeUtf8) {
    TempFolder folder;
    write_bytes(folder / "good", "h\xc3\xa9llo");
    // 0xe9 opens a three-byte sequence in UTF-8, and the "l" after it can't continue one. The good
    // file holds the same letter as the two bytes c3 a9.
    write_bytes(folder / "bad", "h\xe9llo");
    EXPECT_EQ(protocol::read_text_file(folder / "good"), "h\xc3\xa9llo");
    auto bad = protocol::read_text_file(folder / "bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), (protocol::IoError{ErrorKind::InvalidData, "stream did not contain valid UTF-8"}));
    // read_file doesn't look at the encoding, so the bytes that read_text_file refused come back
    // unchanged.
    EXPECT_EQ(protocol::read_file(folder / "bad"), "h\xe9llo");
    auto missing = protocol::read_file(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

TEST(ReadFile, OnlyRegularFilesUpToTheCapAreRead) {
    // None of these may block or fill memory: a pipe without a writer, a device that never ends,
    // a folder, a file over the cap.
    TempFolder folder;
    // Opening a pipe for reading normally waits for a writer, so a reader that lost its guard
    // would hang here instead of failing a check.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    // The reader is given a link, but the error expected is about what it leads to. A size check
    // alone wouldn't stop this one, since a device reports no useful size.
    std::filesystem::create_symlink("/dev/zero", folder / "zero");
    std::filesystem::create_directory(folder / "folder");
    write_bytes(folder / "huge", "");
    // resize_file extends the file without writing data, so on most file systems this takes hardly
    // any disk space. One byte over is the smallest size that must be refused.
    std::filesystem::resize_file(folder / "huge", protocol::max_store_bytes + 1);
    write_bytes(folder / "largest", "");
    // Exactly at the cap, which is still allowed: the limit is inclusive.
    std::filesystem::resize_file(folder / "largest", protocol::max_store_bytes);
    struct Case {
        const char* name;
        protocol::IoError error;
    };
    const Case cases[] = {
        {"pipe", {ErrorKind::InvalidData, "not a regular file"}},
        {"zero", {ErrorKind::InvalidData, "not a regular file"}},
        {"folder", protocol::IoError::os(EISDIR)},
        {"huge", {ErrorKind::InvalidData, "larger than 64 MiB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = protocol::read_file(folder / c.name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
    auto largest = protocol::read_file(folder / "largest");
    ASSERT_TRUE(largest) << largest.error().text;
    EXPECT_EQ(largest->size(), protocol::max_store_bytes);
    // A document the user chose is read up to a limit of its own, past the stores' one.
    auto document = protocol::read_file(folder / "huge", protocol::max_store_bytes + 1);
    ASSERT_TRUE(document) << document.error().text;
    EXPECT_EQ(document->size(), protocol::max_store_bytes + 1);
    // The message names the limit that was passed in, not the stores' cap. 1024 * 1024 is told as
    // "1 MiB", while 1000 is no whole number of MiB and is told in bytes.
    EXPECT_EQ(protocol::read_file(folder / "huge", 1024 * 1024).error(),
              (protocol::IoError{ErrorKind::InvalidData, "larger than 1 MiB"}));
    EXPECT_EQ(protocol::read_file(folder / "huge", 1000).error(),
              (protocol::IoError{ErrorKind::InvalidData, "larger than 1000 bytes"}));
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldTemporariesOfThatFile) {
    TempFolder folder;
    testing_support::LogCapture log;
    // Taken from the file clock because last_write_time accepts only that clock's time points. Age
    // is judged by modification time: five minutes must count as old, and a file written a moment
    // ago must not.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    struct Entry {
        const char* name;
        bool old;
        bool removed;
    };
    // A file goes only if it has the store's own name, sixteen lower-case hex digits and enough
    // age. Each row that stays breaks one of these: the second is fresh, the third has capitals,
    // the fourth has fifteen digits, the fifth names another store. The last is the store itself,
    // which must survive however old it is.
    const Entry entries[] = {
        {".store.json.0123456789abcdef.tmp", true, true},
        {".store.json.fedcba9876543210.tmp", false, false},   // a save in progress elsewhere
        {".store.json.0123456789ABCDEF.tmp", true, false},    // not a name the writer makes
        {".store.json.0123456789abcde.tmp", true, false},
        {".other.json.0123456789abcdef.tmp", true, false},    // another store's
        {"store.json", true, false},
    };
    for (const Entry& e : entries) {
        write_bytes(folder / e.name, "x");
        if (e.old) std::filesystem::last_write_time(folder / e.name, old_time);
    }
    protocol::remove_stale_temporaries(folder / "store.json");
    for (const Entry& e : entries) EXPECT_EQ(std::filesystem::exists(folder / e.name), !e.removed) << e.name;
    // One line for the one file removed; files passed over are not mentioned.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(log.has("WARN ", fmt::format("removed {}, left by an interrupted save",
                                             (folder / ".store.json.0123456789abcdef.tmp").string())));
}

TEST(ReadFile, Utf8Validation) {
    struct Case {
        // A std::string, so that a row can hold a NUL: std::string("\0", 1) is one byte, while the
        // bare literal would be empty.
        std::string bytes;
        bool valid;
    };
    // The rows sit on the edges of the encoding. f4 8f bf bf is U+10FFFF, the last code point, and
    // f4 90 80 80 would be the next number. c0 af would spell "/" in two bytes instead of one, and
    // ed a0 80 would be U+D800. In the last row 0x28 is "(", standing where a continuation byte is
    // due.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {std::string("\0", 1), true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"\x80", false},              // lone continuation
        {"\xe2\x28\xa1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(SetAsideBad, EachDamageGetsACopyOfItsOwnAndNoCopyIsReplaced) {
    TempFolder folder;
    testing_support::LogCapture log;
    const std::filesystem::path store = folder / "store.json";
    const std::string reason = "expected value at line 1 column 2";
    // The two warnings differ in one phrase: "kept it as" when a new copy was made, "already kept
    // as" when an equal one was there.
    auto kept = [&](std::string_view name) {
        return fmt::format("couldn't read {}: {}; kept it as {}", store.string(), reason, (folder / name).string());
    };
    auto already = [&](std::string_view name) {
        return fmt::format("couldn't read {}: {}; already kept as {}", store.string(), reason, (folder / name).string());
    };
    // What lies in the store's place each time it is found damaged, and where it must end up.
    struct Step {
        const char* name;
        // Called in the loop, not while the table is built: the steps all use the same path, and
        // each needs the one before it to have been cleared away.
        std::function<void()> damage;
        std::string copy;      // the copy that holds it afterwards
        std::string warning;
    };
    // The order matters, because copies pile up in one folder and each step is compared with those
    // before it. "{broken" takes the plain .bad name and "{also broken" takes .bad.2; when
    // "{broken" returns, it is matched to .bad and uses no new number. So the next new content,
    // "{broken}", gets .bad.3.
    const Step steps[] = {
        {"first damage", [&] { write_bytes(store, "{broken"); }, "store.json.bad", kept("store.json.bad")},
        {"another damage", [&] { write_bytes(store, "{also broken"); }, "store.json.bad.2", kept("store.json.bad.2")},
        {"the first again", [&] { write_bytes(store, "{broken"); }, "store.json.bad", already("store.json.bad")},
        {"the second again", [&] { write_bytes(store, "{also broken"); }, "store.json.bad.2", already("store.json.bad.2")},
        // The first bytes of a kept copy, or the same size, are not the same file.
        {"a longer one", [&] { write_bytes(store, "{broken}"); }, "store.json.bad.3", kept("store.json.bad.3")},
        {"the same size", [&] { write_bytes(store, "{BROKEN"); }, "store.json.bad.4", kept("store.json.bad.4")},
        {"a link", [&] { std::filesystem::create_symlink("/dev/zero", store); }, "store.json.bad.5", kept("store.json.bad.5")},
        {"a link to the same place", [&] { std::filesystem::create_symlink("/dev/zero", store); }, "store.json.bad.5",
         already("store.json.bad.5")},
        {"a folder", [&] { std::filesystem::create_directory(store); }, "store.json.bad.6", kept("store.json.bad.6")},
        // Two folders are never taken for one another, even when both are empty.
        {"another folder", [&] { std::filesystem::create_directory(store); }, "store.json.bad.7", kept("store.json.bad.7")},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.damage();
        auto aside = protocol::set_aside_bad(store, reason);
        ASSERT_TRUE(aside) << aside.error().text;
        EXPECT_EQ(*aside, folder / step.copy);
        // symlink_status looks at the link itself, so a link left behind counts even if its target
        // is gone. The path must be free here, or the next step's create_symlink would throw.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store)));
        // The log isn't cleared between steps, but no two steps expect the same warning, so an
        // earlier step can't satisfy a later one's check.
        EXPECT_TRUE(log.has("WARN ", step.warning)) << log.text();
    }
    // Every copy still holds what it was made from.
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"store.json.bad", "store.json.bad.2", "store.json.bad.3",
                                                          "store.json.bad.4", "store.json.bad.5", "store.json.bad.6",
                                                          "store.json.bad.7"}));
    EXPECT_EQ(read_bytes(folder / "store.json.bad"), "{broken");
    EXPECT_EQ(read_bytes(folder / "store.json.bad.2"), "{also broken");
    EXPECT_EQ(read_bytes(folder / "store.json.bad.3"), "{broken}");
    EXPECT_EQ(read_bytes(folder / "store.json.bad.4"), "{BROKEN");
    // The link itself was moved. Copying what it points to would never have ended.
    EXPECT_EQ(std::filesystem::read_symlink(folder / "store.json.bad.5"), "/dev/zero");
    EXPECT_EQ(log.count("WARN ", already("store.json.bad")), 1);

    // A name taken by something that can't be compared (a pipe) is passed over, not replaced.
    ASSERT_EQ(::mkfifo((folder / "other.json.bad").c_str(), 0600), 0);
    write_bytes(folder / "other.json", "x");
    // Numbers are counted for each store name: the seven copies of store.json in this folder don't
    // push this one past .2.
    auto past_pipe = protocol::set_aside_bad(folder / "other.json", "reason");
    ASSERT_TRUE(past_pipe);
    EXPECT_EQ(*past_pipe, folder / "other.json.bad.2");

    // With nothing to set aside the call returns the error, and still logs a warning that names
    // both the store and the copy it couldn't make.
    auto missing = protocol::set_aside_bad(folder / "gone.json", "reason");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(log.has("WARN ", fmt::format("couldn't read {}: reason; couldn't keep it as {}: No such file or "
                                             "directory (os error 2)",
                                             (folder / "gone.json").string(), (folder / "gone.json.bad").string())));
}

}  // namespace

namespace {

// What others could open is made the owner's alone: the folder and each regular file directly in
// it, modes otherwise kept; links, subfolders' contents and other users' files are left alone.
TEST(MakePrivate, TakesTheGroupAndOthersBitsOffTheFolderAndItsFiles) {
    TempFolder root;
    const std::filesystem::path folder = root / "data";
    // The mode afterwards is the old one with the group and others bits cleared, and nothing is
    // added: 0755 & ~077 is 0700, and 0444 becomes 0400, not 0600.
    struct Entry {
        const char* name;
        mode_t mode;
        mode_t after;
    };
    const Entry files[] = {
        {"ai.json", 0644, 0600},        // readable by all
        {"viewer.json", 0660, 0600},    // by the group
        {"user.key", 0600, 0600},       // already private
        {"readme", 0444, 0400},         // read-only stays read-only
        {"tool", 0755, 0700},           // executable stays executable
    };
    // Comes first because neither "data" nor "sub" exists yet: write_bytes makes the missing
    // folders.
    write_bytes(folder / "sub" / "inner.json", "{}");
    for (const Entry& file : files) {
        write_bytes(folder / file.name, "x");
        // Set explicitly, since the mode a new file gets depends on the process's mask.
        ASSERT_EQ(::chmod((folder / file.name).c_str(), file.mode), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder / "sub" / "inner.json").c_str(), 0644), 0);
    write_bytes(root / "outside", "x");
    ASSERT_EQ(::chmod((root / "outside").c_str(), 0644), 0);
    // chmod follows links, so a pass that didn't skip this one would change "outside" to 0600,
    // which the check on that file below would catch.
    std::filesystem::create_symlink(root / "outside", folder / "link");
    // Another user's file, where the test may give one away.
    const bool foreign = ::geteuid() == 0;
    if (foreign) {
        write_bytes(folder / "theirs", "x");
        ASSERT_EQ(::chmod((folder / "theirs").c_str(), 0644), 0);
        // Root could change this file's mode without an error, so it stays 0644 only if
        // make_private compares owners and doesn't just rely on being refused.
        ASSERT_EQ(::chown((folder / "theirs").c_str(), 65534, 65534), 0);
    }

    const std::vector<protocol::Loosened> changed = protocol::make_private(folder);
    // The folder comes first, then its files by name, whatever order the directory gives them in.
    // user.key is missing from the list because its mode didn't change.
    EXPECT_EQ(protocol::describe(changed),
              fmt::format("{0} (0755, now 0700), {0}/ai.json (0644, now 0600), {0}/readme (0444, now 0400), {0}/tool (0755, now "
                          "0700), {0}/viewer.json (0660, now 0600)",
                          folder.string()));
    EXPECT_EQ(mode_of(folder), 0700u);
    for (const Entry& file : files) EXPECT_EQ(mode_of(folder / file.name), file.after) << file.name;
    // The subfolder keeps its own mode too, not just its contents: only regular files are changed
    // inside the folder.
    EXPECT_EQ(mode_of(folder / "sub"), 0755u);
    EXPECT_EQ(mode_of(folder / "sub" / "inner.json"), 0644u);
    EXPECT_EQ(mode_of(root / "outside"), 0644u);
    if (foreign) {
        EXPECT_EQ(mode_of(folder / "theirs"), 0644u);
    }

    // Private already: nothing to change, nothing to tell.
    EXPECT_TRUE(protocol::make_private(folder).empty());
    // A folder that doesn't exist gives an empty list, the same result as one with nothing to
    // change.
    EXPECT_TRUE(protocol::make_private(root / "missing").empty());
}

}  // namespace
