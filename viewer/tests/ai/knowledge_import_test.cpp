/*
 * Follows the import from raw text or a file to the sources and passages that a Knowledge store
 * holds. The text rules (cutting, HTML conversion, names and extensions) are checked by themselves
 * in tables; then add_document and add_file run on small stores, whose sources, passages, ids and
 * log lines are compared with what is expected. An import that fails must leave its store equal to
 * a copy taken before. The tests of limits call read_document directly with small ReadLimits, so
 * that a bound is reached quickly. Input comes from the fixtures or is made in a TempFolder, and
 * error texts are compared whole, paths included.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <zip.h>

#include "ai/html_text.h"
#include "ai/knowledge.h"
#include "ai/knowledge_import.h"
#include "ai/knowledge_print.h"
#include "log_capture.h"
#include "memory.h"
#include "temp_folder.h"

namespace ai::knowledge {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;
using testing_support::write_bytes;

// Error texts quote the path of the file, so the expected ones are put together from this same
// value.
const std::filesystem::path fixtures = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures";

// The arguments are the other way round from those of std::string's constructor; swapped, they
// would still convert to each other and give a wrong text.
std::string repeat(char c, std::size_t count) { return std::string(count, c); }

// Each line has a letter of its own, so a passage cut in the wrong place shows in the comparison:
// lines_of(3, 2) gives "aa\nbb\ncc". No line feed follows the last line, and the letters last for
// 26 lines.
std::string lines_of(std::size_t count, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += '\n';
        text += repeat(static_cast<char>('a' + i), length);
    }
    return text;
}

// A ZIP archive with the given entries, written with libzip.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The function returns nothing because the ASSERT macros need that. They leave only this
    // function, so the calling test goes on after a failure here.
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    for (const auto& [name, content] : entries) {
        // libzip doesn't copy the buffer and reads it only when the archive is closed, so the
        // entries must outlive zip_close. The final 0 leaves the memory with its owner.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        ASSERT_NE(source, nullptr);
        // On success the archive takes over the source. The result is the entry's index, which is
        // 0 for the first one, so only a negative value means failure.
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
    }
    // The file is written at this point; before it, the entries are only queued.
    ASSERT_EQ(zip_close(archive), 0);
}

TEST(KnowledgeImport, CutsTextIntoPassages) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> passages;
    };
    // Two lines of 450 reach 900 without the line feed that joins them, and the passage of 901 is
    // still allowed.
    const std::string a450 = repeat('a', 450), b450 = repeat('b', 450);
    // The three letters mark the expected cuts at 900 and 1800. The last 200 characters would
    // leave room for "after", yet the pieces of a long line join neither neighbour.
    const std::string long_line = repeat('x', 900) + repeat('y', 900) + repeat('z', 200);
    // A line joins the passage if the passage so far, with the line feeds inside it, and the line
    // come to at most 900. Eight lines of 100 with seven line feeds make 807, and a ninth would
    // make 907, so it starts a new passage. Blank lines are dropped before joining and don't part
    // a passage: "one" and "two" end up together.
    const std::vector<Case> cases = {
        {"ten lines of 100 give eight lines, then two", lines_of(10, 100),
         {lines_of(8, 100), repeat('i', 100) + "\n" + repeat('j', 100)}},
        {"two lines of 450 make one passage of 901", a450 + "\n" + b450, {a450 + "\n" + b450}},
        {"a line of 2000 is cut into 900, 900 and 200 between its neighbours", "before\n" + long_line + "\nafter",
         {"before", repeat('x', 900), repeat('y', 900), repeat('z', 200), "after"}},
        {"a line of exactly 900 joins no other", "a\n" + repeat('m', 900) + "\nb", {"a", repeat('m', 900), "b"}},
        {"characters, not bytes", repeat('q', 449) + "\n" + std::string(450, 'r') + "\n\xc3\xa9",
         {repeat('q', 449) + "\n" + repeat('r', 450), "\xc3\xa9"}},
        {"a long line of two-byte characters",
         [] {
             // The character has two bytes, so repeat can't build it. These 901 characters are
             // 1802 bytes: cut by bytes they would give three pieces, cut by characters they give
             // 900 and one.
             std::string s;
             for (int i = 0; i < 901; ++i) s += "\xc3\xa9";
             return s;
         }(),
         {[] {
              std::string s;
              for (int i = 0; i < 900; ++i) s += "\xc3\xa9";
              return s;
          }(),
          "\xc3\xa9"}},
        {"blank lines make no passages", "\n\n  one  \n\n\n\t\ntwo\n\n", {"one\ntwo"}},
        {"Windows line ends", "one\r\ntwo\r\n\r\nthree\r\n", {"one\ntwo\nthree"}},
        {"tabs, blank runs and Unicode spaces become one blank", "a \t b\xc2\xa0\xe2\x80\x83" "c   d\x0b\x0c" "e",
         {"a b c d e"}},
        {"only white space", " \n\t\r\n\xe3\x80\x80\n", {}},
        {"nothing", "", {}},
    };
    // The trace names the case, as all of them fail on the same line otherwise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_passages(c.text), c.passages);
    }
}

TEST(KnowledgeImport, AddDocumentAddsASourceWithItsPassagesAndReplacesOneOfTheSameName) {
    // A source is written as id, name, kind, time added, number of passages and number of
    // characters. The store's last value is the id given out most recently, so from 4 the next
    // source gets 5, and next_id() reads 6 once 6 is in use.
    Knowledge store{{{4, "old.txt", "TXT", 5, 1, 3}}, {{4, "old"}}, 4};
    LogCapture log;
    const auto before = std::chrono::system_clock::now();

    const auto added = store.add_document("notes", "SESSION", "Turn it off\r\n\r\nand  on\n" + repeat('w', 1000));
    ASSERT_TRUE(added.has_value()) << added.error();
    // Cut down to whole seconds, the unit of the source's time, so a document added within the
    // same second doesn't seem earlier than the start. The upper check leaves five seconds for a
    // slow machine.
    const std::uint64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(added->added, now);
    EXPECT_LE(added->added, now + 5);
    // The count is 11 for "Turn it off", 4 for the two line ends, 7 for "and  on" with both its
    // blanks, 1 for the line feed and 1000 for the long line. Its three passages are the two short
    // lines together, then 900 and 100 characters.
    const Source notes{5, "notes", "SESSION", added->added, 3, 1023};  // chars counted before cleaning
    EXPECT_EQ(*added, notes);
    EXPECT_EQ(store, (Knowledge{{{4, "old.txt", "TXT", 5, 1, 3}, notes},
                                {{4, "old"}, {5, "Turn it off\nand on"}, {5, repeat('w', 900)}, {5, repeat('w', 100)}},
                                5}));
    EXPECT_TRUE(log.has("INFO ", "knowledge base: added notes (3 passages)"));

    // The same name again replaces the source and its passages under a fresh id.
    const auto again = store.add_document("old.txt", "MD", "new text");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(store.sources().size(), 2u);
    // The replaced source leaves its place and the new one goes to the end, so notes moves up to
    // the front. Its three passages and the new one make the four counted below.
    EXPECT_EQ(store.sources()[0], notes);
    EXPECT_EQ(store.sources()[1].id, 6u);
    EXPECT_EQ(store.sources()[1].kind, "MD");
    EXPECT_EQ(store.chunks().back(), (Chunk{6, "new text"}));
    EXPECT_EQ(store.chunks().size(), 4u);
    EXPECT_EQ(store.next_id(), 6u);

    // A text without passages is refused whatever the kind, and changes nothing.
    const Knowledge kept = store;
    EXPECT_EQ(store.add_document("Printer fixed", "SESSION", " \n\t "),
              std::unexpected(std::string("No text could be read from Printer fixed (is it a scanned image?).")));
    EXPECT_EQ(store, kept);
    // A refused text must not be announced as an import of no passages.
    EXPECT_EQ(log.count("INFO ", "knowledge base: added Printer fixed (0 passages)"), 0);
}

TEST(KnowledgeImport, HtmlToText) {
    struct Case {
        std::string name;
        std::string html;
        std::string text;
    };
    // Hidden elements go first, with all they enclose: "<scripts" begins with "<script", so that
    // element goes up to "</script>" and "ac" is left. A closing tag such as "</div>" is replaced
    // whole by a line feed, but a line break keeps its own tag beside it. In "<a title='<br>'>x"
    // the ">" of the break therefore ends the open tag, the quote after it stays, and the next ">"
    // is dropped as a lone mark. Of the headings only the first three levels end a line, hence
    // "78" on one line.
    const std::vector<Case> cases = {
        {"hidden elements in any case", "a<script>x</script>b<STYLE>y</Style>c<noScript>z</NOSCRIPT>d", "abcd"},
        {"an unclosed script drops the rest", "kept <script>var a = 1; <p>gone</p>", "kept "},
        {"an opening matches as a prefix", "a<scripts>b</script>c", "ac"},
        {"a script closed only by another kind", "a<style>b</script>c", "a"},
        {"line breaks and line-ending closing tags",
         "<p>one</p><div>two</div><ul><li>three</li></ul><h1>4</h1><h2>5</h2><h3>6</h3><h4>7</h4><tr>8</tr>a<br>b<br/>c",
         "one\ntwo\nthree\n4\n5\n6\n78\na\nb\nc"},
        {"upper-case closing tags give no line feed", "<P>one</P><DIV>two</DIV>a<BR>b", "onetwoab"},
        {"entities", "&lt;b&gt; &quot;q&quot; &#39;s&#39; &apos;t&apos; x&nbsp;y &amp;lt; &copy; &#169;",
         "<b> \"q\" 's' 't' x y &lt; &copy; &#169;"},
        {"white space stays", "  a\t\r\n b  ", "  a\t\r\n b  "},
        // The line feeds are put in before the tags are stripped: a closing tag inside a tag
        // loses its ">" to the line feed, which the still open tag then drops.
        {"a closing tag inside a tag", "<a title='</div>'>x</a> <b </p> c>d", "x d"},
        {"a line break inside a tag", "<a title='<br>'>x", "'x"},
        {"an entity split by a tag", "&l<b>t; &<i>amp;</i>", "< &"},
        {"non-ASCII text", "<p>Caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d</p>", "Caf\xc3\xa9 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(html_to_text(c.html), c.text);
    }
}

TEST(KnowledgeImport, StripTagsAndDecodeEntities) {
    // Any "<" opens a tag, whether a name follows or not, and the text up to the next ">" goes
    // with it. The blanks on both sides stay, so two are left.
    EXPECT_EQ(strip_tags("A < B and C > D"), "A  D");
    // A ">" outside a tag is dropped too, without the text before it.
    EXPECT_EQ(strip_tags("a > b"), "a  b");
    // A tag that isn't closed takes the rest of the text.
    EXPECT_EQ(strip_tags("kept <never closed"), "kept ");
    EXPECT_EQ(strip_tags("<b>bold</b> \xc3\xa9"), "bold \xc3\xa9");
    // Decoding goes over the text once: "&amp;lt;" gives "&lt;", and the new "&" isn't joined with
    // "lt;" to be decoded again.
    EXPECT_EQ(decode_entities("&amp;lt; &amp;amp; &lt;&gt;&amp;"), "&lt; &amp; <>&");
    // Names count only in lower case and with their semicolon, and a numeric form such as "&#60;"
    // stays as it is.
    EXPECT_EQ(decode_entities("&LT; &#60; &lt"), "&LT; &#60; &lt");
    // The first "&" begins no entity and stays, but mustn't keep the "&lt;" right after it from
    // being decoded.
    EXPECT_EQ(decode_entities("&&lt;&amp;&gt;&amp;quot;"), "&<&>&quot;");
}

TEST(KnowledgeImport, FileNamesAndExtensions) {
    struct Case {
        std::string path;
        std::string name;
        std::string extension;
    };
    // The name is the last real part of the path, so a slash or "/." at the end is passed over;
    // where none is left, as with "/", ".." or an empty path, it is "document". The extension is
    // what follows the last dot, in lower case even for letters such as É, while the name keeps
    // its case. A dot that starts the name begins no extension. A byte that isn't UTF-8 becomes
    // U+FFFD in the name.
    const std::vector<Case> cases = {
        {"/docs/Manual.PDF", "Manual.PDF", "pdf"},
        {"notes.Markdown", "notes.Markdown", "markdown"},
        {"/a/archive.tar.gz", "archive.tar.gz", "gz"},
        {"/a/.hidden", ".hidden", ""},
        {"/a/.hidden.txt", ".hidden.txt", "txt"},
        {"/a/README", "README", ""},
        {"/a/trailing.", "trailing.", ""},
        {"/a/folder.txt/", "folder.txt", "txt"},
        {"/a/b.txt/.", "b.txt", "txt"},
        {"/a/..", "document", ""},
        {"/", "document", ""},
        {"", "document", ""},
        {"/a/\xff" "bad.TXT", "\xef\xbf\xbd" "bad.TXT", "txt"},
        {"/a/\xc3\x89T\xc3\x89.\xc3\x89T\xc3\x89", "\xc3\x89T\xc3\x89.\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_source_name(c.path), c.name);
        EXPECT_EQ(file_extension(c.path), c.extension);
    }
}

// Every fixture and made file through add_file: the passages it gives, or its error text.
TEST(KnowledgeImport, AddFileReadsEveryTypeOrSaysWhyNot) {
    TempFolder folder;
    const std::string made = folder.path().string();
    // The extension is in mixed case on purpose: it must be recognised all the same, and the
    // source's kind is then its upper-case form.
    write_bytes(folder / "notes.Markdown", "# Notes\n\n*Restart* the app.\n");
    write_bytes(folder / "Table.CSV", "name,value\r\nspeed,10\r\n");
    write_bytes(folder / "events.log", "12:00 started\n");
    write_bytes(folder / "settings.json", "{\"a\": 1}");
    write_bytes(folder / "page.htm", "<p>one</p>two");
    write_bytes(folder / "empty.txt", "");
    write_bytes(folder / "data.xlsx", "PK");
    write_bytes(folder / "README", "text");
    write_bytes(folder / "text.docx", "just text");
    // The byte E9 followed by "<" isn't UTF-8. In a Word file that is an error, whereas the plain
    // text fixture with bad bytes is read with U+FFFD in their place.
    write_zip(folder / "latin1.docx", {{"word/document.xml", "<w:p>caf\xe9</w:p>"}});
    // The tab element becomes a blank and the break a line feed, so the first paragraph reads
    // "Step one" and "next &amp; <last>": the doubly escaped "&amp;amp;" is decoded once only. A
    // tab character within the text becomes a blank when the passages are cut.
    write_zip(folder / "made.docx", {{"[Content_Types].xml", "<Types/>"},
                                      {"word/document.xml",
                                       "<?xml version=\"1.0\"?><w:document><w:body><w:p><w:r><w:t>Step</w:t><w:tab/>"
                                       "<w:t>one</w:t><w:br/><w:t>next &amp;amp; &lt;last&gt;</w:t></w:r></w:p>"
                                       "<w:p><w:r><w:t>Tab\tin text</w:t></w:r></w:p><w:tab /></w:body></w:document>"}});
    // These names have supported extensions, so the folders get as far as being read and fail
    // there.
    std::filesystem::create_directory(folder / "folder.txt");
    std::filesystem::create_directory(folder / "folder.pdf");

    // A case fills in either the passages or the error; the loop tells by the passages which
    // outcome to expect.
    struct Case {
        std::filesystem::path path;
        std::string kind;
        std::vector<std::string> passages;  // empty when it fails
        std::string error;
    };
    // The PDF and the Word fixture must both give this text, although one is laid out on pages and
    // the other is XML.
    const std::string manual = "Printer help\nTurn the printer off & on again.\nStep Action\nOpen Settings\n"
                               "then choose Printers.\nCaf\xc3\xa9 menu: Gr\xc3\xb6\xc3\x9f" "e <A4>";
    const std::string fixture_folder = fixtures.string();
    // The texts that can be read are short enough to make one passage each. A document without
    // text is reported by its name alone, while errors of reading quote the whole path, with
    // U+FFFD for bytes that aren't UTF-8.
    const std::vector<Case> cases = {
        {fixtures / "manual.pdf", "PDF", {manual}, ""},
        {fixtures / "manual.docx", "DOCX", {manual}, ""},
        {fixtures / "page.html", "HTML",
         {"Help\nPrinter help\nTurn the printer off & on again.\nTools\nthen Printers\nPaper <A4>\n"
          "Ink \"black\" 'only'\nUpper case &copy; stays"},
         ""},
        {fixtures / "invalid-utf8.txt", "TXT", {"Reset the router\nthen wait \xef\xbf\xbd a minute\n\xef\xbf\xbd done"}, ""},
        {folder / "notes.Markdown", "MARKDOWN", {"# Notes\n*Restart* the app."}, ""},
        {folder / "Table.CSV", "CSV", {"name,value\nspeed,10"}, ""},
        {folder / "events.log", "LOG", {"12:00 started"}, ""},
        {folder / "settings.json", "JSON", {"{\"a\": 1}"}, ""},
        {folder / "page.htm", "HTM", {"one\ntwo"}, ""},
        {folder / "made.docx", "DOCX", {"Step one\nnext &amp; <last>\nTab in text"}, ""},
        {fixtures / "scanned.pdf", "", {}, "No text could be read from scanned.pdf (is it a scanned image?)."},
        {folder / "empty.txt", "", {}, "No text could be read from empty.txt (is it a scanned image?)."},
        {fixtures / "encrypted.pdf", "", {},
         "Couldn't read the PDF " + fixture_folder + "/encrypted.pdf: the document is protected by a password"},
        {fixtures / "damaged.pdf", "", {},
         "Couldn't read the PDF " + fixture_folder + "/damaged.pdf: the file is damaged or isn't a PDF document"},
        {fixtures / "not-word.docx", "", {}, fixture_folder + "/not-word.docx has no document text"},
        {folder / "text.docx", "", {}, made + "/text.docx isn't a valid Word file: Not a zip archive"},
        {folder / "latin1.docx", "", {}, "Couldn't read " + made + "/latin1.docx: stream did not contain valid UTF-8"},
        {folder / "data.xlsx", "", {},
         made + "/data.xlsx: this file type isn't supported. Use PDF, Word (.docx), text, Markdown, HTML or CSV."},
        {folder / "README", "", {},
         made + "/README: this file type isn't supported. Use PDF, Word (.docx), text, Markdown, HTML or CSV."},
        {folder / "gone.txt", "", {}, "Couldn't read " + made + "/gone.txt: No such file or directory (os error 2)"},
        {folder / "gone.html", "", {}, "Couldn't read " + made + "/gone.html: No such file or directory (os error 2)"},
        {folder / "gone.pdf", "", {}, "Couldn't read the PDF " + made + "/gone.pdf: No such file or directory (os error 2)"},
        {folder / "gone.docx", "", {}, "Couldn't open " + made + "/gone.docx: No such file or directory (os error 2)"},
        {folder / "folder.txt", "", {}, "Couldn't read " + made + "/folder.txt: Is a directory (os error 21)"},
        {folder / "folder.pdf", "", {}, "Couldn't read the PDF " + made + "/folder.pdf: Is a directory (os error 21)"},
        {folder / "\xff.txt", "", {}, "Couldn't read " + made + "/\xef\xbf\xbd.txt: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // A store with one source already in it gives a failed import something to leave alone,
        // and makes 2 the id of a successful one.
        Knowledge store{{{1, "other.txt", "TXT", 0, 1, 5}}, {{1, "other"}}, 1};
        const Knowledge before = store;
        // A fresh capture for each case, so the lines seen come from this import alone.
        LogCapture log;
        const auto added = store.add_file(c.path);
        if (c.passages.empty()) {
            ASSERT_FALSE(added.has_value());
            EXPECT_EQ(added.error(), c.error);
            EXPECT_EQ(store, before);
            // A failure is told to the caller through the result and isn't logged.
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_TRUE(added.has_value()) << added.error();
        EXPECT_EQ(added->name, c.path.filename().string());
        EXPECT_EQ(added->kind, c.kind);
        EXPECT_EQ(added->id, 2u);
        EXPECT_EQ(added->chunks, c.passages.size());
        ASSERT_EQ(store.sources().size(), 2u);
        EXPECT_EQ(store.sources()[1], *added);
        std::vector<std::string> passages;
        for (const Chunk& chunk : store.chunks()) {
            // Leaves out the passage of the source that was there from the start.
            if (chunk.source == 2) passages.push_back(chunk.text);
        }
        EXPECT_EQ(passages, c.passages);
        EXPECT_TRUE(log.has("INFO ", fmt::format("knowledge base: added {} ({} passages)", added->name, added->chunks)));
    }
}

TEST(KnowledgeImport, CharsCountTheTextAsReadBeforeCleaning) {
    Knowledge store;
    const auto text = store.add_file(fixtures / "invalid-utf8.txt");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->chars, 47u);  // both bad sequences count as one U+FFFD each, the CR and blank line too
    // The Word text as converted: the line feed after the XML declaration, five paragraph ends and
    // the line break as line feeds, the tab as a blank.
    const std::string word_text = "\nPrinter help\nTurn the printer off & on again.\nStep Action\nOpen Settings\n"
                                  "then choose Printers.\nCaf\xc3\xa9 menu: Gr\xc3\xb6\xc3\x9f" "e <A4>\n";
    const std::filesystem::path docx = fixtures / "manual.docx";
    // The conversion is checked before cleaning, while the line feeds at both ends are still
    // there.
    EXPECT_EQ(read_word_text(docx, docx.string()), word_text);
    const auto word = store.add_file(docx);
    ASSERT_TRUE(word.has_value());
    // The text above has 120 bytes but 117 characters, since é, ö and ß take two bytes each. The
    // line feeds at its start and end count, though the passage is without them.
    EXPECT_EQ(word->chars, 117u);
}

TEST(KnowledgeImport, AFileOfTheSameNameFromAnotherFolderReplacesTheFirst) {
    TempFolder folder;
    // The subfolders aren't created here, so write_bytes has to make them.
    write_bytes(folder / "a" / "report.txt", "first");
    write_bytes(folder / "b" / "report.txt", "second");
    write_bytes(folder / "other.md", "other");
    Knowledge store;
    ASSERT_TRUE(store.add_file(folder / "a" / "report.txt"));
    ASSERT_TRUE(store.add_file(folder / "other.md"));
    const auto second = store.add_file(folder / "b" / "report.txt");
    ASSERT_TRUE(second.has_value());
    // The two files before took 1 and 2. Replacing the first doesn't free its id for use again.
    EXPECT_EQ(second->id, 3u);
    ASSERT_EQ(store.sources().size(), 2u);
    EXPECT_EQ(store.sources()[0].name, "other.md");
    EXPECT_EQ(store.sources()[1].name, "report.txt");
    // The name alone decides what is replaced, whatever the folder: the passage "first" is gone,
    // and the new one follows that of the other source.
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{2, "other"}, {3, "second"}}));
}

TEST(KnowledgeImport, AWordFileWhoseTextInflatesBeyondTheBoundIsRefused) {
    TempFolder folder;
    // 2 MiB of paragraphs deflate to a few kilobytes.
    std::string xml;
    while (xml.size() < (2u << 20)) xml += "<w:p><w:t>Printer</w:t></w:p>";
    write_zip(folder / "big.docx", {{"word/document.xml", xml}});
    const std::string shown = (folder / "big.docx").string();
    // The bound applies to the text once inflated: the file itself is far below 1 MiB.
    EXPECT_EQ(read_document(folder / "big.docx", {.word_text_bytes = 1u << 20}),
              std::unexpected(shown + " isn't a valid Word file: its document text is larger than 1 MiB"));
    // The XML ends less than one paragraph above 2 MiB, so a bound of 4 MiB lets the same file
    // through. That shows the refusal came from the bound and not from the file's form.
    const auto within = read_document(folder / "big.docx", {.word_text_bytes = 4u << 20});
    ASSERT_TRUE(within.has_value()) << within.error();
    // Each paragraph gives "Printer" and a line feed, eight characters, so sixteen cover the first
    // two.
    EXPECT_EQ(within->passages.front().substr(0, 16), "Printer\nPrinter\n");
}

// Whatever the file, reading ends, within its limits of size, time and memory: a pipe without a
// writer, links to endless devices, a folder, files over the size limit, a PDF of 2 KB whose text
// takes minutes, a PDF with more text or needing more memory than its reader may have.
TEST(KnowledgeImport, ReadingEndsWithinItsLimitsWhateverTheFile) {
    TempFolder folder;
    const std::string made = folder.path().string();
    // Opening a pipe for reading normally waits until a writer comes. A reader that did so would
    // hang this test rather than fail it.
    for (const char* pipe : {"pipe.txt", "pipe.pdf", "pipe.docx"}) ASSERT_EQ(::mkfifo((folder / pipe).c_str(), 0600), 0);
    // These devices never come to an end and report a size of 0, so checking the size wouldn't
    // stop a reader. Going through a link also makes sure that the target's type is what counts.
    std::filesystem::create_symlink("/dev/zero", folder / "zero.txt");
    std::filesystem::create_symlink("/dev/urandom", folder / "random.pdf");
    std::filesystem::create_symlink("/dev/zero", folder / "zero.docx");
    std::filesystem::create_directory(folder / "folder.html");
    for (const char* big : {"big.txt", "big.pdf", "big.docx"}) {
        write_bytes(folder / big, "");
        // One byte over the limit of 1 MiB. The file has to exist before it can be resized, and
        // growing it this way needs no megabyte of data written out.
        std::filesystem::resize_file(folder / big, (1u << 20) + 1);
    }
    // Two seconds are enough to show that a slow PDF is given up. Limits that aren't named here
    // keep their defaults.
    const ReadLimits small{.file_bytes = 1u << 20, .pdf_time = std::chrono::seconds(2)};
    struct Case {
        std::filesystem::path path;
        ReadLimits limits;
        std::string error;
        // Set for a case that can be tried only where a process's address space can be limited.
        bool needs_address_limit = false;
    };
    const std::string fixture_folder = fixtures.string();
    // The last two cases lower a single limit each on a PDF that otherwise reads well, so the
    // error can come only from that limit. The texts give whole mebibytes as MiB and the small
    // bound as bytes.
    const std::vector<Case> cases = {
        {folder / "pipe.txt", small, "Couldn't read " + made + "/pipe.txt: not a regular file"},
        {folder / "pipe.pdf", small, "Couldn't read the PDF " + made + "/pipe.pdf: not a regular file"},
        {folder / "pipe.docx", small, "Couldn't open " + made + "/pipe.docx: not a regular file"},
        {folder / "zero.txt", small, "Couldn't read " + made + "/zero.txt: not a regular file"},
        {folder / "random.pdf", small, "Couldn't read the PDF " + made + "/random.pdf: not a regular file"},
        {folder / "zero.docx", small, "Couldn't open " + made + "/zero.docx: not a regular file"},
        {folder / "folder.html", small, "Couldn't read " + made + "/folder.html: Is a directory (os error 21)"},
        {folder / "big.txt", small, "Couldn't read " + made + "/big.txt: larger than 1 MiB"},
        {folder / "big.pdf", small, "Couldn't read the PDF " + made + "/big.pdf: larger than 1 MiB"},
        {folder / "big.docx", small, "Couldn't open " + made + "/big.docx: larger than 1 MiB"},
        {fixtures / "slow.pdf", small,
         "Couldn't read the PDF " + fixture_folder + "/slow.pdf: reading its text took longer than 2 seconds"},
        {fixtures / "manual.pdf", {.pdf_text_bytes = 16},
         "Couldn't read the PDF " + fixture_folder + "/manual.pdf: its text is larger than 16 bytes"},
        {fixtures / "manual.pdf", {.pdf_memory = 1u << 20},
         "Couldn't read the PDF " + fixture_folder + "/manual.pdf: reading its text needs more than 1 MiB of memory", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Passes over this one case; the others still run.
        if (c.needs_address_limit && !testing_support::address_space_can_be_limited()) continue;
        EXPECT_EQ(read_document(c.path, c.limits), std::unexpected(c.error));
    }
    // Within the limits the same files read.
    const auto manual = read_document(fixtures / "manual.pdf", small);
    ASSERT_TRUE(manual.has_value()) << manual.error();
    EXPECT_EQ(manual->passages.front().substr(0, 12), "Printer help");
}

}  // namespace
}  // namespace ai::knowledge
