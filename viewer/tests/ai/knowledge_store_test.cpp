/*
 * Tests the store as a file and as a value that is edited. Loading accepts several JSON shapes; a
 * file it rejects is moved to a .bad name and an empty store is returned. Saving writes one exact
 * compact form that loads back to an equal store. Adding and removing work on sources and on the
 * passages tied to them by id, while next_id holds the highest id ever handed out. Most tests
 * start from the constant two_sources and change only a copy, so their order doesn't matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/knowledge.h"
#include "ai/knowledge_print.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace ai::knowledge {

namespace {

using testing_support::LogCapture;
using testing_support::read_bytes;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Ids 1 and 3 leave a gap, as after a removal, and the counter equals the last id used, so the
// next source gets 4. Each source's chunk count agrees with the passages listed below it.
const Knowledge two_sources{
    {{1, "manual.pdf", "PDF", 1700000000, 2, 1234}, {3, "https://example.org/help", "WEB", 1700000100, 1, 56}},
    {{1, "Turn the printer off."}, {1, "Then on again."}, {3, "Open the help page."}},
    3,
};

TEST(KnowledgeStore, LoadsEveryFileShapeAndKeepsRejectedFilesAside) {
    struct Case {
        std::string name;
        // No value means that no file is written at all, which differs from a file with unusable
        // content: it is not an error and nothing is set aside.
        std::optional<std::string> bytes;
        Knowledge loaded;
        bool set_aside;
    };
    // Objects may have their keys in any order and unknown keys are skipped, but a known key given
    // twice is refused. Arrays give the fields by position and may not be longer than the record.
    // Only next_id may be left out, and then counts as 0. Numbers must be plain integers that fit
    // their field: id 4294967295 loads, while 4294967296, -1 and 1e0 are refused.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {}, false},
        {"empty store", R"({"sources":[],"chunks":[],"next_id":0})", {}, false},
        {"as written",
         R"({"sources":[{"id":1,"name":"manual.pdf","kind":"PDF","added":1700000000,"chunks":2,"chars":1234},)"
         R"({"id":3,"name":"https://example.org/help","kind":"WEB","added":1700000100,"chunks":1,"chars":56}],)"
         R"("chunks":[{"source":1,"text":"Turn the printer off."},{"source":1,"text":"Then on again."},)"
         R"({"source":3,"text":"Open the help page."}],"next_id":3})",
         two_sources, false},
        {"without next_id", R"({"chunks":[],"sources":[]})", {}, false},
        {"any key order, white space and extra keys",
         " {\n\t\"next_id\" : 7 ,\"x\":{\"y\":[1,2]}, \"chunks\":[{\"text\":\"t\",\"z\":null,\"source\":2}],\r\n"
         "\"sources\":[{\"chars\":1,\"chunks\":1,\"added\":0,\"kind\":\"TXT\",\"name\":\"n.txt\",\"id\":2,\"w\":true}]}\n",
         Knowledge{{{2, "n.txt", "TXT", 0, 1, 1}}, {{2, "t"}}, 7},
         false},
        {"arrays of values", R"([[[2,"n.txt","TXT",0,1,1]],[[2,"t"]],7])", Knowledge{{{2, "n.txt", "TXT", 0, 1, 1}}, {{2, "t"}}, 7},
         false},
        {"store array without next_id", R"([[],[]])", {}, false},
        {"the largest numbers",
         R"({"sources":[{"id":4294967295,"name":"","kind":"","added":18446744073709551615,"chunks":18446744073709551615,"chars":18446744073709551615}],"chunks":[],"next_id":4294967295})",
         Knowledge{{{4294967295u, "", "", 18446744073709551615ull, 18446744073709551615ull, 18446744073709551615ull}},
                   {},
                   4294967295u},
         false},
        {"a source without chars",
         R"({"sources":[{"id":1,"name":"a","kind":"PDF","added":0,"chunks":0}],"chunks":[]})", {}, true},
        {"chunks twice", R"({"sources":[],"chunks":[],"chunks":[]})", {}, true},
        {"no chunks", R"({"sources":[]})", {}, true},
        {"a chunk without text", R"({"sources":[],"chunks":[{"source":1}]})", {}, true},
        {"text after the brace", R"({"sources":[],"chunks":[]}x)", {}, true},
        {"fractional added",
         R"({"sources":[{"id":1,"name":"a","kind":"PDF","added":1.5,"chunks":0,"chars":0}],"chunks":[]})", {}, true},
        {"negative id",
         R"({"sources":[{"id":-1,"name":"a","kind":"PDF","added":0,"chunks":0,"chars":0}],"chunks":[]})", {}, true},
        {"id too large",
         R"({"sources":[{"id":4294967296,"name":"a","kind":"PDF","added":0,"chunks":0,"chars":0}],"chunks":[]})", {},
         true},
        {"an exponent", R"({"sources":[],"chunks":[],"next_id":1e0})", {}, true},
        {"a string for a number", R"({"sources":[],"chunks":[{"source":"1","text":"t"}]})", {}, true},
        {"a number for a string", R"({"sources":[],"chunks":[{"source":1,"text":5}]})", {}, true},
        {"source array too long", R"([[[2,"n","TXT",0,1,1,9]],[]])", {}, true},
        {"store array too long", R"([[],[],0,0])", {}, true},
        {"not UTF-8", "{\"sources\":[],\"chunks\":[{\"source\":1,\"text\":\"\xe2\x82\"}]}", {}, true},
        {"not JSON", "knowledge", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = folder / "knowledge.json";
        if (c.bytes) write_bytes(path, *c.bytes);
        // Starts after the file is written, so the lines counted below come from loading.
        LogCapture log;
        // A rejected file yields an empty store and no error, so the .bad file and the log line
        // are the only signs of it.
        EXPECT_EQ(Knowledge::load(path), c.loaded);
        EXPECT_EQ(std::filesystem::exists(folder / "knowledge.json.bad"), c.set_aside);
        if (c.set_aside) {
            // The set-aside file must keep the original bytes, so that nothing the user had is
            // lost.
            EXPECT_EQ(read_bytes(folder / "knowledge.json.bad"), c.bytes);
            EXPECT_EQ(log.lines().size(), 1u);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(KnowledgeStore, SavesCompactJson) {
    struct Case {
        std::string name;
        Knowledge store;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}, R"({"sources":[],"chunks":[],"next_id":0})"},
        {"empty with a used id", Knowledge{{}, {}, 9}, R"({"sources":[],"chunks":[],"next_id":9})"},
        {"two sources", two_sources,
         R"({"sources":[{"id":1,"name":"manual.pdf","kind":"PDF","added":1700000000,"chunks":2,"chars":1234},)"
         R"({"id":3,"name":"https://example.org/help","kind":"WEB","added":1700000100,"chunks":1,"chars":56}],)"
         R"("chunks":[{"source":1,"text":"Turn the printer off."},{"source":1,"text":"Then on again."},)"
         R"({"source":3,"text":"Open the help page."}],"next_id":3})"},
        {"escapes",
         Knowledge{{{1, "a \"b\" \\ c", "SESSION", 0, 1, 3}},
                   {{1, "\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xd7\x90 \xf0\x9f\x98\x80"}},
                   1},
         "{\"sources\":[{\"id\":1,\"name\":\"a \\\"b\\\" \\\\ c\",\"kind\":\"SESSION\",\"added\":0,\"chunks\":1,\"chars\":3}],"
         "\"chunks\":[{\"source\":1,\"text\":\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9 \xd7\x90 \xf0\x9f\x98\x80\"}],"
         "\"next_id\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // The folder "new" doesn't exist yet, so saving has to create it.
        const auto path = folder / "new" / "knowledge.json";
        ASSERT_TRUE(c.store.save(path).has_value());
        EXPECT_EQ(read_bytes(path), c.bytes);
        // Equality covers the counter too: the empty store with next_id 9 must come back with 9
        // and not 0.
        EXPECT_EQ(Knowledge::load(path), c.store);
    }
}

TEST(KnowledgeStore, AFailedSaveGivesTheErrorText) {
    TempFolder folder;
    // A plain file stands where the path needs a folder, so the save can't succeed.
    write_bytes(folder / "file", "");
    const auto saved = two_sources.save(folder / "file" / "knowledge.json");
    ASSERT_FALSE(saved.has_value());
    // Looks for this part only, which leaves the system's own wording and error number open.
    EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
}

TEST(KnowledgeStore, EveryFailedSaveIsLoggedAndATextThatIsntUtf8IsSavedAnyway) {
    TempFolder folder;
    write_bytes(folder / "file", "");
    testing_support::LogCapture log;
    const auto under_file = folder / "file" / "knowledge.json";
    for (int i = 0; i < 2; ++i) {
        const auto saved = two_sources.save(under_file);
        ASSERT_FALSE(saved.has_value());
        // The same failure gives the same line, so after round i there must be i + 1 of them; a
        // log that dropped repeats would fail in the second round.
        EXPECT_EQ(log.count("WARN ", fmt::format("couldn't save {}: {}", under_file.string(), saved.error())), i + 1);
    }

    // One bad byte in a text must not make this and every later save fail: it is written as
    // U+FFFD, and what is added afterwards is kept too.
    std::vector<Source> bad_sources = two_sources.sources();
    bad_sources[0].name = "name \xff";
    // Built from its parts because add_source would already have replaced the bad byte on the way
    // in, leaving save nothing to repair.
    const Knowledge bad(bad_sources, two_sources.chunks(), two_sources.next_id());
    const auto path = folder / "knowledge.json";
    ASSERT_TRUE(bad.save(path).has_value());
    std::vector<Source> expected_sources = two_sources.sources();
    expected_sources[0].name = "name \xef\xbf\xbd";
    EXPECT_EQ(Knowledge::load(path), Knowledge(expected_sources, two_sources.chunks(), two_sources.next_id()));
    // The two lines are the failed saves from the loop, so neither the repaired save nor the load
    // after it logged anything.
    EXPECT_EQ(log.lines().size(), 2u) << log.text();
}

TEST(KnowledgeStore, RemovingASourceRemovesItsPassagesAndKeepsTheIdCounter) {
    struct Case {
        std::string name;
        std::uint32_t id;
        Knowledge after;
    };
    // The counter stays 3 even when source 3 itself goes, so a later source gets 4 and never an id
    // that once meant another document. Id 2 belongs to no source, and removing it changes
    // nothing.
    const std::vector<Case> cases = {
        {"first", 1, Knowledge{{two_sources.sources()[1]}, {two_sources.chunks()[2]}, 3}},
        {"last", 3, Knowledge{{two_sources.sources()[0]}, {two_sources.chunks()[0], two_sources.chunks()[1]}, 3}},
        {"unknown", 2, two_sources},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Knowledge store = two_sources;
        store.remove_source(c.id);
        EXPECT_EQ(store, c.after);
    }
}

TEST(KnowledgeStore, AddingASourceTakesTheNextIdAndReplacesOneOfTheSameName) {
    // The short names follow the ids, not the positions: s3 is the second source.
    const Source s1 = two_sources.sources()[0];
    const Source s3 = two_sources.sources()[1];
    const std::vector<Chunk>& c = two_sources.chunks();
    struct Case {
        std::string name;
        Knowledge before;
        std::string added_name;
        Source added;
        Knowledge after;
    };
    // A replaced source isn't updated in place: it goes with its passages and the new one is put
    // at the end, so "manual.pdf" moves behind source 3. In the last case the highest id present
    // is 1, but the counter is 3, so the new id is 4 and not 2.
    const std::vector<Case> cases = {
        {"a new name goes last", two_sources, "notes.txt", {4, "notes.txt", "TXT", 42, 2, 9},
         Knowledge{{s1, s3, {4, "notes.txt", "TXT", 42, 2, 9}}, {c[0], c[1], c[2], {4, "first"}, {4, "second"}}, 4}},
        {"the same name replaces the source, with a new id", two_sources, "manual.pdf",
         {4, "manual.pdf", "TXT", 42, 2, 9},
         Knowledge{{s3, {4, "manual.pdf", "TXT", 42, 2, 9}}, {c[2], {4, "first"}, {4, "second"}}, 4}},
        {"a store without a used id starts at 1", Knowledge{}, "a", {1, "a", "TXT", 42, 2, 9},
         Knowledge{{{1, "a", "TXT", 42, 2, 9}}, {{1, "first"}, {1, "second"}}, 1}},
        {"a removed id isn't handed out again", Knowledge{{s1}, {c[0], c[1]}, 3}, "b", {4, "b", "TXT", 42, 2, 9},
         Knowledge{{s1, {4, "b", "TXT", 42, 2, 9}}, {c[0], c[1], {4, "first"}, {4, "second"}}, 4}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Knowledge store = t.before;
        // The last two arguments are the size and then the time, which end up as chars 9 and added
        // 42. The size is stored as given: the two texts have 11 characters. The chunk count 2
        // comes from the number of texts.
        EXPECT_EQ(store.add_source(t.added_name, "TXT", {"first", "second"}, 9, 42), t.added);
        EXPECT_EQ(store, t.after);
        // The store it was copied from is untouched.
        EXPECT_EQ(t.before.search("first", 4).size(), 0u);
        // The new passage must be found at once and under the new name, so adding has to update
        // the index as well as the lists.
        EXPECT_EQ(store.search("first", 4), (std::vector<Excerpt>{{t.added_name, "first"}}));
    }
    // Texts enter the store as valid UTF-8, as the file keeps them.
    Knowledge store;
    const Source added = store.add_source("bad \xff.txt", "TXT", {"caf\xe9"}, 4, 1);
    EXPECT_EQ(added.name, "bad \xef\xbf\xbd.txt");
    EXPECT_EQ(store.chunks().at(0).text, "caf\xef\xbf\xbd");
}

TEST(KnowledgeStore, UsesTheDataFolder) {
    TempFolder folder;
    // Has to be set before the calls without a path, since default_path takes its folder from this
    // variable. Without it, save() would write outside the temporary folder.
    testing_support::ScopedEnv data("VARNHOLT_DATA_DIR", folder.path().string());
    EXPECT_EQ(Knowledge::default_path(), folder / "knowledge.json");
    ASSERT_TRUE(two_sources.save().has_value());
    EXPECT_EQ(Knowledge::load(), two_sources);
}

}  // namespace
}  // namespace ai::knowledge
