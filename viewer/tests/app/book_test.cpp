/*
 * Each test drives the stored book of computers through a real file in a fresh temporary folder
 * and compares both the entries in memory and the bytes on disk. The larger tests are tables of
 * cases: build or load a book, run the operations, then check the result and usually load the file
 * again to prove the round trip. A book built by hand needs its path set before an operation can
 * save, and its clock set wherever a time is checked. The last two tests leave files alone and
 * check the label and the display order of plain entries.
 */
#include "app/book.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "log_capture.h"
#include "temp_folder.h"

namespace app {

// GoogleTest finds this printer through the namespace of Entry, so it has to stay in app and
// outside the unnamed namespace. Strings go through PrintToString, which quotes and escapes them,
// so stray blanks and control bytes are visible in a failure. "no key" without quotes tells an
// absent key from an empty one.
void PrintTo(const Entry& e, std::ostream* out) {
    *out << "{" << testing::PrintToString(e.id) << ", " << testing::PrintToString(e.name) << ", "
         << (e.favorite ? "favourite" : "-") << ", " << e.last_used << ", "
         << (e.saved_key ? testing::PrintToString(*e.saved_key) : "no key") << "}";
}

namespace {

using testing_support::LogCapture;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Leaving out the key gives an entry with no saved key, which is not the same as one with an empty
// key.
Entry entry(std::string id, std::string name, bool favorite, std::uint64_t last_used,
            std::optional<std::string> key = std::nullopt) {
    // The values are positional, so this order has to follow the order of the fields in Entry.
    return Entry{std::move(id), std::move(name), favorite, last_used, std::move(key)};
}

// A clock the test sets.
struct FakeClock {
    // The time is held by shared pointer because clock() copies the pointer into its lambda. A
    // test can therefore change the time after handing the clock to a book, and a temporary
    // FakeClock{} may die while its clock lives on. Tests that never set it expect 1000 in new
    // entries.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    Clock clock() const {
        return [now = now] { return *now; };
    }
};

// Loading has two outcomes: the file is accepted and left untouched without a log line, or the
// book comes back empty and the file is renamed with one warning. A missing file counts as
// accepted.
TEST(Book, LoadsEveryFileShapeExactlyAndKeepsDamagedFilesAside) {
    struct Case {
        std::string name;
        // An empty string is different from nullopt: it writes a file of zero bytes, which counts
        // as damaged.
        std::optional<std::string> bytes;  // absent: no file
        std::vector<Entry> entries;
        bool set_aside;
    };
    // One bad entry condemns the whole file: in "entry without id" the valid entry "1" is dropped
    // too. Unknown keys may even repeat, as "x" does, but a repeated "id" is damage. Times run up
    // to 18446744073709551615, the largest 64-bit value; one more is refused instead of wrapping
    // to 0.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {}, false},
        {"empty list", R"({"entries":[]})", {}, false},
        {"every field",
         "{\n  \"entries\": [\n    {\n      \"id\": \"123456789\",\n      \"name\": \"Front desk\",\n"
         "      \"favorite\": true,\n      \"last_used\": 1700000000,\n      \"saved_key\": \"dpapi:0a1b\"\n    }\n  ]\n}",
         {entry("123456789", "Front desk", true, 1700000000, "dpapi:0a1b")},
         false},
        {"defaults and null key",
         R"({"entries":[{"id":"1"},{"id":"2","saved_key":null,"last_used":18446744073709551615}]})",
         {entry("1", "", false, 0), entry("2", "", false, 18446744073709551615ull)},
         false},
        {"unknown keys skipped",
         R"({"version":3,"entries":[{"x":[1,{"y":null}],"id":"9","name":"\u00e9t\u00e9","x":2}],"entries2":{}})",
         {entry("9", "\xc3\xa9t\xc3\xa9", false, 0)},
         false},
        {"stored order and repeated IDs kept", R"({"entries":[{"id":"2"},{"id":"1"},{"id":"2"}]})",
         {entry("2", "", false, 0), entry("1", "", false, 0), entry("2", "", false, 0)},
         false},
        {"entry without id", R"({"entries":[{"id":"1"},{"name":"x"}]})", {}, true},
        {"no entries", R"({"computers":[]})", {}, true},
        {"duplicate key", R"({"entries":[{"id":"1","id":"2"}]})", {}, true},
        {"wrong type", R"({"entries":[{"id":"1","favorite":"yes"}]})", {}, true},
        {"negative time", R"({"entries":[{"id":"1","last_used":-1}]})", {}, true},
        {"fractional time", R"({"entries":[{"id":"1","last_used":1.5}]})", {}, true},
        {"time beyond u64", R"({"entries":[{"id":"1","last_used":18446744073709551616}]})", {}, true},
        {"name null", R"({"entries":[{"id":"1","name":null}]})", {}, true},
        {"trailing text", R"({"entries":[]} {})", {}, true},
        {"array at the top", R"([[]])", {}, true},
        {"not JSON", "entries", {}, true},
        {"empty file", "", {}, true},
        {"not UTF-8", "{\"entries\":[{\"id\":\"\xff\"}]}", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder / "connections.json";
        if (c.bytes) write_bytes(path, *c.bytes);
        // The capture has to exist before load runs, or the warning would be missed.
        LogCapture log;
        const Book book = Book::load(path);
        EXPECT_EQ(book.entries, c.entries);
        EXPECT_EQ(book.path, path);
        if (c.set_aside) {
            EXPECT_EQ(read_bytes(folder / "connections.json.bad"), c.bytes);
            EXPECT_FALSE(std::filesystem::exists(path));
            const auto lines = log.lines();
            // Fatal, since the next checks index lines[0]. It ends the whole test, so later cases
            // don't run after such a failure.
            ASSERT_EQ(lines.size(), 1u);
            // The level is compared with its trailing blank, which pads it to five characters.
            EXPECT_EQ(lines[0].level, "WARN ");
            // Only the start and the end of the message are fixed; the reason between them may be
            // worded freely.
            EXPECT_TRUE(lines[0].message.starts_with("couldn't read " + path.string() + ": ")) << lines[0].message;
            EXPECT_TRUE(lines[0].message.ends_with("; kept it as " + path.string() + ".bad")) << lines[0].message;
        } else {
            EXPECT_FALSE(std::filesystem::exists(folder / "connections.json.bad"));
            // In the "missing" case c.bytes is nullopt, so this also demands that load doesn't
            // create a file.
            EXPECT_EQ(read_bytes(path), c.bytes);
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Loading moves the damaged file away, so the save made by touch writes a new file at the old
// path. The saved key of the first entry survives only in the .bad copy, because nothing from a
// damaged file enters the book.
TEST(Book, TheDamagedFileIsntOverwrittenByTheNextChange) {
    TempFolder folder;
    const auto path = folder / "connections.json";
    const std::string damaged = R"({"entries":[{"id":"111222333","saved_key":"dpapi:00"},{"name":"no id"}]})";
    write_bytes(path, damaged);
    Book book = Book::load(path, FakeClock{}.clock());
    book.touch("444555666");
    EXPECT_EQ(read_bytes(folder / "connections.json.bad"), damaged);
    EXPECT_EQ(Book::load(path).entries, std::vector<Entry>{entry("444555666", "", false, 1000)});
}

TEST(Book, WritesExactBytes) {
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "{\n  \"entries\": []\n}"},
        {"one without key",
         {entry("123456789", "", false, 0)},
         "{\n  \"entries\": [\n    {\n      \"id\": \"123456789\",\n      \"name\": \"\",\n      \"favorite\": false,\n"
         "      \"last_used\": 0\n    }\n  ]\n}"},
        {"two with key and escapes",
         {entry("111222333", "Reception \"A\"\\\n\t\x01 caf\xc3\xa9", true, 18446744073709551615ull, "dpapi:01ff"),
          entry("444555666", "B", false, 1700000000)},
         "{\n  \"entries\": [\n    {\n      \"id\": \"111222333\",\n"
         "      \"name\": \"Reception \\\"A\\\"\\\\\\n\\t\\u0001 caf\xc3\xa9\",\n      \"favorite\": true,\n"
         "      \"last_used\": 18446744073709551615,\n      \"saved_key\": \"dpapi:01ff\"\n    },\n"
         "    {\n      \"id\": \"444555666\",\n      \"name\": \"B\",\n      \"favorite\": false,\n"
         "      \"last_used\": 1700000000\n    }\n  ]\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        Book book;
        // The test doesn't create "sub", so save has to make the folder itself.
        book.path = folder / "sub" / "connections.json";
        book.entries = c.entries;
        ASSERT_TRUE(book.save().has_value());
        EXPECT_EQ(read_bytes(book.path), c.bytes);
        struct stat info {};
        ASSERT_EQ(::stat(book.path.c_str(), &info), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner
        // alone, since the file can hold saved keys.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(Book::load(book.path).entries, c.entries);
    }
}

TEST(Book, AFailedSaveKeepsTheChangeInMemory) {
    TempFolder folder;
    // A regular file stands where a folder is needed, so the save fails whatever rights the user
    // running the test has.
    write_bytes(folder / "blocker", "a file where the folder should be");
    Book book;
    book.path = folder / "blocker" / "connections.json";
    book.clock = FakeClock{}.clock();
    book.toggle_favorite("123456789");
    EXPECT_FALSE(book.save().has_value());
    // The toggle created this entry at time 1000, and it must stay although neither the toggle's
    // own save nor the explicit one could write it.
    EXPECT_EQ(book.entries, std::vector<Entry>{entry("123456789", "", true, 1000)});
}

TEST(Book, OperationsChangeTheBookAndRewriteTheFile) {
    struct Step {
        std::string op;  // touch, fav, forget, rename, key, remove
        std::string id;
        std::string arg;
        // Set before the operation runs. Only touch and the creation of a new entry take this time
        // over; a rename at 9, for example, leaves an entry last used at 1 with its 1.
        std::uint64_t now;
    };
    struct Case {
        std::string name;
        std::vector<Entry> before;
        std::vector<Step> steps;
        std::vector<Entry> after;
    };
    // Every operation except remove creates an entry for an unknown ID. Trimming covers Unicode
    // blanks as well: \xc2\xa0 is the no-break space and \xe3\x80\x80 the ideographic space.
    // Renaming to a real name sets the favourite mark, while renaming to blanks neither sets nor
    // clears it, as entries "1" and "2" show.
    const std::vector<Case> cases = {
        {"touch adds an unknown computer", {}, {{"touch", "123456789", "", 50}}, {entry("123456789", "", false, 50)}},
        {"touch updates the time only",
         {entry("1", "n", true, 5, "dpapi:00")},
         {{"touch", "1", "", 60}},
         {entry("1", "n", true, 60, "dpapi:00")}},
        {"toggle on an unknown ID creates a favourite", {}, {{"fav", "7", "", 70}}, {entry("7", "", true, 70)}},
        {"toggle twice", {entry("7", "", false, 1)}, {{"fav", "7", "", 2}, {"fav", "7", "", 3}}, {entry("7", "", false, 1)}},
        {"forget", {entry("1", "", false, 1, "dpapi:00")}, {{"forget", "1", "", 9}}, {entry("1", "", false, 1)}},
        {"forget on an unknown ID creates it", {}, {{"forget", "2", "", 9}}, {entry("2", "", false, 9)}},
        {"rename trims and marks", {entry("1", "", false, 1)}, {{"rename", "1", " \t Office\xc2\xa0", 9}},
         {entry("1", "Office", true, 1)}},
        {"rename to blanks keeps the mark", {entry("1", "Office", true, 1), entry("2", "Desk", false, 1)},
         {{"rename", "1", " \xe3\x80\x80 ", 9}, {"rename", "2", "", 9}},
         {entry("1", "", true, 1), entry("2", "", false, 1)}},
        {"rename on an unknown ID creates a labelled favourite", {}, {{"rename", "3", "Lab", 40}},
         {entry("3", "Lab", true, 40)}},
        {"saved key replaces and keeps the time", {entry("1", "", false, 1, "dpapi:00")}, {{"key", "1", "dpapi:11", 99}},
         {entry("1", "", false, 1, "dpapi:11")}},
        {"saved key on an unknown ID", {}, {{"key", "4", "dpapi:22", 99}}, {entry("4", "", false, 99, "dpapi:22")}},
        {"remove every copy", {entry("1", "", false, 1), entry("2", "", false, 2), entry("1", "x", true, 3)},
         {{"remove", "1", "", 9}},
         {entry("2", "", false, 2)}},
        {"remove an unknown ID", {entry("2", "", false, 2)}, {{"remove", "1", "", 9}}, {entry("2", "", false, 2)}},
        {"IDs are compared byte for byte", {entry("123456789", "", false, 1)}, {{"fav", "123 456 789", "", 5}},
         {entry("123456789", "", false, 1), entry("123 456 789", "", true, 5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        FakeClock clock;
        Book book;
        book.path = folder / "connections.json";
        book.clock = clock.clock();
        book.entries = c.before;
        for (const Step& s : c.steps) {
            *clock.now = s.now;
            // An op that matches none of these lines changes nothing, so a new kind of step needs
            // its own line here.
            if (s.op == "touch") book.touch(s.id);
            if (s.op == "fav") book.toggle_favorite(s.id);
            if (s.op == "forget") book.forget_password(s.id);
            if (s.op == "rename") book.rename(s.id, s.arg);
            if (s.op == "key") book.set_saved_key(s.id, s.arg);
            if (s.op == "remove") book.remove(s.id);
            // Checked after each step, so every operation must save by itself. The starting
            // entries exist only in memory, which means that removing an unknown ID must write the
            // file too.
            EXPECT_EQ(read_bytes(book.path), book.to_json().value());
        }
        EXPECT_EQ(book.entries, c.after);
        EXPECT_EQ(Book::load(book.path).entries, c.after);
    }
}

// At most twenty entries that aren't favourites survive a touch. The touched entry gets its new
// time before the oldest are dropped, so it is never the one to go: with "old" at 1 in a list of
// 21, touching it lifts it to 1000 and n0 at 100 is removed.
TEST(Book, TouchKeepsFavouritesAndTheTwentyMostRecentOthers) {
    struct Case {
        std::string name;
        std::vector<Entry> before;
        std::string touched;
        std::vector<std::string> removed;
    };
    // Twenty non-favourites used at 100..119 in stored order, and favourites used long ago.
    std::vector<Entry> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(entry("n" + std::to_string(i), "", false, 100u + i));
    std::vector<Entry> with_favourites = twenty;
    for (int i = 0; i < 30; ++i) with_favourites.push_back(entry("f" + std::to_string(i), "", true, 1));
    std::vector<Entry> equal_oldest = twenty;
    equal_oldest[5].last_used = 100;  // n0 and n5 are equally old; n5 stands later
    std::vector<Entry> over_by_one = twenty;
    over_by_one.push_back(entry("old", "", false, 1));
    // Twenty-two non-favourites plus the touched "new" make 23, so three must go: the ones used at
    // 10, 11 and 100. The favourite stays despite its time of 0.
    std::vector<Entry> crowded = twenty;
    crowded.push_back(entry("old1", "", false, 10));
    crowded.push_back(entry("old2", "", false, 11));
    crowded.push_back(entry("fav", "", true, 0));

    const std::vector<Case> cases = {
        {"twenty stay", std::vector<Entry>(twenty.begin(), twenty.begin() + 19), "new", {}},
        {"the 21st removes the oldest", twenty, "new", {"n0"}},
        {"touching the oldest of twenty removes nothing", twenty, "n0", {}},
        {"touching the oldest of 21 saves it instead", over_by_one, "old", {"n0"}},
        {"favourites are never removed", with_favourites, "new", {"n0"}},
        {"of two equally old the later goes", equal_oldest, "new", {"n5"}},
        {"more than one over the limit", crowded, "new", {"old1", "old2", "n0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        FakeClock clock;
        *clock.now = 1000;
        Book book;
        book.path = folder / "connections.json";
        book.clock = clock.clock();
        book.entries = c.before;
        book.touch(c.touched);

        // The expected list is built in stored order: a known ID is updated where it stands, an
        // unknown one goes to the end, and removals keep the rest in sequence. Touch must
        // therefore not reorder the book.
        std::vector<Entry> expected = c.before;
        if (auto it = std::find_if(expected.begin(), expected.end(), [&](const Entry& e) { return e.id == c.touched; });
            it != expected.end()) {
            it->last_used = 1000;
        } else {
            expected.push_back(entry(c.touched, "", false, 1000));
        }
        std::erase_if(expected, [&](const Entry& e) {
            return std::find(c.removed.begin(), c.removed.end(), e.id) != c.removed.end();
        });
        EXPECT_EQ(book.entries, expected);
        EXPECT_EQ(Book::load(book.path).entries, expected);
    }
}

TEST(Book, OnlyTouchPrunes) {
    TempFolder folder;
    Book book;
    book.path = folder / "connections.json";
    book.clock = FakeClock{}.clock();
    for (int i = 0; i < 25; ++i) book.entries.push_back(entry(std::to_string(i), "", true, 1u + i));
    // Each toggle turns a favourite into an ordinary entry and saves, which leaves 25 of them,
    // five over the limit, without removing any.
    for (int i = 0; i < 25; ++i) book.toggle_favorite(std::to_string(i));
    EXPECT_EQ(book.entries.size(), 25u);
    // Entry "0" moves from time 1 to 1000, so the five oldest are now "1" to "5" with times 2 to
    // 6. They go, and "0" stays with "6" to "24".
    book.touch("0");
    EXPECT_EQ(book.entries.size(), 20u);
    EXPECT_NE(book.find("0"), nullptr);
    EXPECT_EQ(book.find("1"), nullptr);
}

TEST(Book, LabelIsTheNameOrTheGroupedId) {
    struct Case {
        std::string id, name, label;
    };
    // A name of nothing but blanks, Unicode ones included, counts as no name, yet any other name
    // is returned untrimmed. IDs are grouped in threes from the left, so a short last group is
    // possible, as in "123 45".
    const Case cases[] = {
        {"123456789", "", "123 456 789"},
        {"123456789", " \t\n", "123 456 789"},
        {"123456789", "\xc2\xa0\xe3\x80\x80", "123 456 789"},  // no-break space, ideographic space
        {"123456789", "  Desk ", "  Desk "},
        {"12345", "", "123 45"},
        {"", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(entry(c.id, c.name, false, 0).label(), c.label) << c.name;
}

TEST(Book, DisplayOrderPutsFavouritesByLabelFirstThenTheMostRecent) {
    struct Case {
        std::string name;
        std::vector<Entry> stored;
        std::vector<std::string> shown;  // IDs in display order
    };
    // Labels compare by the bytes of their lower-cased form. "987 654 321" comes before "apple"
    // because digits have lower byte values than letters, and the accented "\xc3\x84pfel" comes
    // after "zed" because its first byte, 0xc3, is above every ASCII letter.
    const std::vector<Case> cases = {
        {"lower-cased labels", {entry("1", "beta", true, 0), entry("2", "Alpha", true, 0)}, {"2", "1"}},
        {"favourites before the rest, the rest by last use",
         {entry("1", "", false, 5), entry("2", "Zed", true, 0), entry("3", "", false, 9), entry("4", "", false, 7)},
         {"2", "3", "4", "1"}},
        {"a favourite without a name sorts by its grouped ID, before letters",
         {entry("2", "apple", true, 0), entry("987654321", "", true, 0)},
         {"987654321", "2"}},
        {"prefix first", {entry("1", "Desk 10", true, 0), entry("2", "desk 1", true, 0)}, {"2", "1"}},
        {"bytes of the lower-cased UTF-8 decide",
         {entry("1", "\xc3\x84pfel", true, 0), entry("2", "Zed", true, 0), entry("3", "apfel", true, 0)},
         {"3", "2", "1"}},
        // Full lower-casing: U+0130 becomes "i" and a combining dot, which sorts after "ib".
        {"dotted capital I", {entry("1", "\xc4\xb0" "a", true, 0), entry("2", "ib", true, 0)}, {"2", "1"}},
        // A capital sigma at the end of a word becomes the final sigma, before the medial one.
        {"final sigma",
         {entry("1", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83", true, 0), entry("2", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", true, 0)},
         {"2", "1"}},
        {"equal labels and equal times keep stored order",
         {entry("1", "Same", true, 0), entry("2", "same", true, 0), entry("3", "", false, 4), entry("4", "", false, 4)},
         {"1", "2", "3", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> sorted = c.stored;
        // The sort has to be stable: is_before calls "Same" and "same" equal, and only stability
        // keeps them in stored order.
        std::stable_sort(sorted.begin(), sorted.end(), Entry::is_before);
        std::vector<std::string> shown;
        for (const Entry& e : sorted) shown.push_back(e.id);
        EXPECT_EQ(shown, c.shown);
        // Standard sorting needs a strict order, in which no entry comes before itself; a
        // comparison breaking this makes the sort undefined.
        for (const Entry& a : c.stored) EXPECT_FALSE(Entry::is_before(a, a));
        std::vector<std::string> ordered;
        // display_order has to give the same sequence as a stable sort with is_before, ties
        // included.
        for (const Entry& e : display_order(c.stored)) ordered.push_back(e.id);
        EXPECT_EQ(ordered, c.shown) << "display_order";
    }
}

}  // namespace
}  // namespace app
