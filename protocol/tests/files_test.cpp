/*
 * Checks how announced names become file names, how a free path and the receiving folder are
 * chosen, and how incoming files are written, kept or removed. Tables cover the naming functions
 * first. The transfer tests then drive a table of open files, where an id ties the calls together:
 * start creates the file, chunk adds bytes, and finish keeps the file only if the announced size
 * was reached. abort and the table's destructor remove what is incomplete. Many tests also look at
 * the folder or the log, because a right return value doesn't prove that no partial file was left.
 */
#include "files.h"

#include <sys/resource.h>

#include <csignal>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "unicode.h"

namespace files {
namespace {

namespace fs = std::filesystem;

using testing_support::LogCapture;
using testing_support::ScopedEnv;
using Folder = testing_support::TempFolder;

// Returns a fixed text instead of failing, so an unreadable file shows up as a mismatch in the
// comparison that uses it.
std::string read_file(const fs::path& path) {
    return testing_support::read_bytes(path).value_or("(unreadable)");
}

void write_file(const fs::path& path, const std::string& bytes) {
    testing_support::write_bytes(path, bytes);
}

// Lists direct entries only. The set makes the result independent of the order in which the file
// system returns them. The folder must exist, as this iterator throws otherwise.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Returns a view, not a copy, so the text must outlive its use. A temporary made within the same
// call, as in bytes(std::string(32, 'x')), lives until the whole expression ends, which is long
// enough.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Slash and backslash both end a folder part and only the text after the last one counts: a/b\c
// gives c, while a/b/ has nothing left and gives file. Each forbidden character becomes one
// underscore, counted in characters and not bytes: U+202E takes three bytes but leaves a single
// underscore.
TEST(SafeFileName, AnnouncedNamesAndTheNamesTheyAreSavedUnder) {
    struct Case {
        std::string_view announced;
        std::string_view saved;
    };
    // The last row guards the edges of the bidirectional ranges: U+2029 and U+202F enclose U+202A
    // to U+202E, and U+2065 comes just before U+2066. A range that is one too wide at these places
    // would change them.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"  report.pdf  ", "report.pdf"},
        {"..\\..\\Windows\\evil.exe", "evil.exe"},
        {"../../x", "x"},
        {"C:\\Windows\\x", "x"},
        {"a/b\\c", "c"},
        {"a/b/", "file"},
        {"dir\\", "file"},
        {"", "file"},
        {"con", "con"},  // reserved only on another system; a plain name here
        {"con?.txt", "con_.txt"},
        {"...", "file"},
        {" . ", "file"},
        {". . .", "file"},
        {" .. . hidden . .. ", "hidden"},  // blanks and dots trimmed until nothing changes
        {"...hidden...", "hidden"},
        {"a\tb", "a_b"},
        {"bell\x07\x1f\x7f.txt", "bell___.txt"},
        {"c1\xc2\x80\xc2\x9f.txt", "c1__.txt"},            // U+0080 and U+009F
        {"<>:\"|?*.txt", "_______.txt"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt"},  // kept as it is
        {"bad\xff.txt", "bad_.txt"},                        // a byte that isn't UTF-8
        {"\xc2\xa0name\xe3\x80\x80", "name"},             // Unicode white space trimmed
        // Bidirectional formatting characters, which make a name show another extension.
        {"\xe2\x80\xaegnp.exe", "_gnp.exe"},                                          // U+202E
        {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad.txt", "a____.txt"},              // U+202A..U+202D
        {"b\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9.txt", "b____.txt"},              // U+2066..U+2069
        {"c\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5.txt", "c\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5.txt"},  // neighbours stay
    };
    for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.announced), c.saved) << testing::PrintToString(c.announced);
}

// Unlike safe_file_name, this function neither trims nor cuts at a slash. Lengths are compared in
// characters because the bytes may shrink: in the last check five bytes become four, as the
// two-byte U+0085 turns into an underscore, but both texts have three characters.
TEST(ReplaceForbiddenChars, KeepsTheNumberOfCharacters) {
    const std::string_view texts[] = {"plain", "a/b\\c:d", "\t\n\r", "\xc3\xa9\xc2\x85x", "\xe2\x82\xac?\xf0\x9f\x98\x80"};
    for (std::string_view text : texts) {
        const std::string replaced = replace_forbidden_chars(text);
        EXPECT_EQ(unicode::count_chars(replaced), unicode::count_chars(text)) << text;
        EXPECT_EQ(replaced.find_first_of("/\\:\t\n\r?"), std::string::npos) << text;
    }
    EXPECT_EQ(replace_forbidden_chars("\xc3\xa9\xc2\x85x"), "\xc3\xa9_x");
}

// Units step by 1024, and the unit is chosen before the number is rounded. 1048575 is one byte
// short of a megabyte, so it stays in KB, and 1048575 / 1024 = 1023.999 is rounded to 1024.0 KB.
TEST(FormatSize, BytesThenOneDecimalUnits) {
    struct Case {
        std::uint64_t bytes;
        std::string_view text;
    };
    // The largest value is just under 2^64 bytes; divided by 2^40 for TB that is 2^24, or
    // 16777216.0 after rounding.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776ull, "1.0 TB"},
        {1125899906842624ull, "1024.0 TB"},  // no unit above TB
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(UniquePath, FirstNameNobodyHas) {
    Folder folder;
    write_file(folder / "report.pdf", "x");
    write_file(folder / "report (1).pdf", "x");
    write_file(folder / "archive.tar.gz", "x");
    write_file(folder / "notes", "x");
    write_file(folder / ".profile", "x");
    fs::create_directory(folder / "photos");
    // A check that follows links would find no target and call this name free.
    fs::create_symlink(folder / "nowhere", folder / "link.txt");  // dangling
    struct Case {
        std::string_view name;
        std::string_view expected;
    };
    const Case cases[] = {
        {"fresh.txt", "fresh.txt"},
        {"report.pdf", "report (2).pdf"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"notes", "notes (1)"},
        {".profile", ".profile (1)"},  // a leading dot starts no extension
        {"photos", "photos (1)"},      // a folder is taken too
        {"link.txt", "link (1).txt"},  // so is a link that points nowhere
    };
    for (const Case& c : cases) EXPECT_EQ(unique_path(folder.path(), c.name), folder / c.expected) << c.name;
    // It checks existence only: a name too long to create is given back as it is.
    EXPECT_EQ(unique_path(folder.path(), std::string(300, 'n')), folder / std::string(300, 'n'));
}

// The Downloads entry in user-dirs.dirs comes first, then HOME, then the current folder. That file
// is looked for in XDG_CONFIG_HOME, or in .config under HOME when the variable is unset. Of two
// entries the last wins. An entry that starts with $HOME is of no use without HOME, so that row
// ends at the current folder.
TEST(ReceivedFolder, DownloadsElseHomeElseCurrentFolder) {
    Folder folder;
    const fs::path home = folder / "home";
    const fs::path config = folder / "config";
    fs::create_directories(home / ".config");
    fs::create_directories(config);
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> config_home;
        std::optional<std::string> user_dirs;  // written into the configuration folder in use
        fs::path expected;
    };
    const Case cases[] = {
        {home.string(), std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {home.string(), config.string(), "# c\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {home.string(), config.string(), "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
        {home.string(), std::nullopt, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home},
        {home.string(), std::nullopt, std::nullopt, home},
        {std::nullopt, config.string(), "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {std::nullopt, config.string(), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "."},
        {std::nullopt, std::nullopt, std::nullopt, "."},
    };
    for (const Case& c : cases) {
        // In the row with neither variable this names a folder that received_folder can't know of,
        // but that row writes no file.
        const fs::path config_folder = c.config_home ? config : home / ".config";
        // Both places are cleared for every row, since a file left by an earlier row could
        // otherwise decide a later one.
        fs::remove(config / "user-dirs.dirs");
        fs::remove(home / ".config" / "user-dirs.dirs");
        if (c.user_dirs) write_file(config_folder / "user-dirs.dirs", *c.user_dirs);
        ScopedEnv set_home("HOME", c.home);
        ScopedEnv set_config("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(received_folder(), c.expected / "Varnholt Received") << c.user_dirs.value_or("(none)");
    }
}

// The receiving folder sits inside a root of its own, so a test can see that nothing was
// written beside it.
struct Receiving {
    // The order of the members matters: the folder path is built from the root, and the table from
    // that path. They are destroyed in reverse, so the table removes its open files before the
    // root goes.
    Folder root;
    // Only a path at this point. The folder first appears when a transfer starts, so a test can
    // tell from its absence that nothing was touched.
    fs::path folder = root / "Received";
    IncomingFiles table{folder};
};

// All rows share one folder, so the expected names depend on the order of the rows. The second
// name that comes down to x is saved as x (1), and the third that comes down to nothing as file
// (2).
TEST(IncomingFiles, HostileNamesStayInsideTheFolder) {
    struct Case {
        std::string announced;
        std::string saved;
    };
    const Case cases[] = {
        {"../../x", "x"},
        {"C:\\Windows\\x", "x (1)"},
        {"a/b\\c", "c"},
        {"con", "con"},
        {"...", "file"},
        {" . ", "file (1)"},
        {"tab\there\x01.txt", "tab_here_.txt"},
        {"/etc/passwd", "passwd"},
        {"..", "file (2)"},
    };
    Receiving r;
    std::uint32_t id = 1;
    for (const Case& c : cases) {
        // The content differs from row to row, so bytes that ended up in another row's file would
        // be noticed.
        const std::string content = "content of " + c.announced;
        auto path = r.table.start(id, c.announced, content.size());
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, r.folder / c.saved) << c.announced;
        ASSERT_TRUE(r.table.chunk(id, bytes(content)));
        auto finished = r.table.finish(id);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(read_file(*finished), content);
        ++id;
    }
    // The first check finds anything written beside the receiving folder. The second finds a file
    // that replaced another, since nine rows must leave nine files.
    EXPECT_EQ(names_in(r.root.path()), std::set<std::string>{"Received"});
    EXPECT_EQ(names_in(r.folder).size(), std::size(cases));
}

// The limit is 255 bytes. Number and extension are taken off first and the stem gets the rest: 251
// bytes beside .pdf, but 247 beside " (1).pdf".
TEST(IncomingFiles, LongNamesAreShortenedToWhatTheFileSystemHolds) {
    // A name the file system can't hold (it counts bytes, a Windows host counts characters) is
    // cut in its stem at a character boundary; the number and the extension stay.
    const std::string euro = "\xe2\x82\xac";
    std::string euros;
    for (int i = 0; i < 200; ++i) euros += euro;  // 600 bytes
    std::string euros_cut;
    for (int i = 0; i < 83; ++i) euros_cut += euro;  // 249 bytes: the most whole characters in 251
    std::string euros_cut_1;
    for (int i = 0; i < 82; ++i) euros_cut_1 += euro;  // 246 bytes: the most in 247
    // This extension alone is over the limit, so it can't be kept whole. The name is simply cut at
    // its end, leaving "a." and 253 letters.
    const std::string long_extension = "a." + std::string(300, 'e');
    struct Case {
        std::string announced;
        std::string saved;
    };
    // Most names come twice, because the shortened name can be taken as well. The second name of
    // 300 letters finds the 255-letter one in use, needs four bytes for " (1)" and so keeps 251
    // letters.
    const Case cases[] = {
        {std::string(300, 'n'), std::string(255, 'n')},
        {std::string(300, 'n'), std::string(251, 'n') + " (1)"},
        {std::string(300, 'r') + ".pdf", std::string(251, 'r') + ".pdf"},
        {std::string(300, 'r') + ".pdf", std::string(247, 'r') + " (1).pdf"},
        {std::string(255, 'x'), std::string(255, 'x')},  // exactly the limit: kept whole
        {std::string(255, 'x'), std::string(251, 'x') + " (1)"},
        {euros + ".txt", euros_cut + ".txt"},
        {euros + ".txt", euros_cut_1 + " (1).txt"},
        {long_extension, long_extension.substr(0, 255)},
    };
    Receiving r;
    std::uint32_t id = 1;
    for (const Case& c : cases) {
        auto path = r.table.start(id, c.announced, 3);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(path->filename().string(), c.saved) << c.announced.size();
        EXPECT_LE(path->filename().string().size(), 255u);
        ASSERT_TRUE(r.table.chunk(id, bytes("abc")));
        auto finished = r.table.finish(id);
        ASSERT_TRUE(finished) << finished.error();
        EXPECT_EQ(read_file(*finished), "abc");
        ++id;
    }
    EXPECT_EQ(names_in(r.folder).size(), std::size(cases));
}

// The parent of the receiving folder is a regular file, so creating the folder gives ENOTDIR.
// start has to pass the reason on and leave no entry in the table.
TEST(IncomingFiles, FolderThatCantBeCreated) {
    Folder root;
    write_file(root / "plain", "a file, not a folder");
    IncomingFiles table(root / "plain" / "Received");
    auto path = table.start(1, "a.txt", 1);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), fmt::format("can't create {}: {}", (root / "plain" / "Received").string(),
                                        protocol::IoError::os(ENOTDIR).text));
    EXPECT_EQ(table.size(), 0u);
}

// The announced size is 0, so finish succeeds without a chunk, and each file stays in place to
// occupy its name for the next row.
TEST(IncomingFiles, DuplicatesAreNumbered) {
    Receiving r;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.pdf", "report.pdf"},
        {"report.pdf", "report (1).pdf"},
        {"report.pdf", "report (2).pdf"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"notes", "notes"},
        {"notes", "notes (1)"},
    };
    std::uint32_t id = 10;
    for (auto [announced, saved] : cases) {
        auto path = r.table.start(id, announced, 0);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->filename(), saved);
        ASSERT_TRUE(r.table.finish(id));
        ++id;
    }
}

// The links cover two dangers. Writing through report.pdf would create a file outside the folder,
// and writing through notes would change keep.txt. Both names must therefore count as taken,
// whether or not the link has a target.
TEST(IncomingFiles, ExistingFilesAndLinksAreNeverOverwrittenOrFollowed) {
    Receiving r;
    fs::create_directories(r.folder);
    const fs::path outside = r.root / "outside.txt";
    write_file(r.folder / "keep.txt", "old");
    fs::create_symlink(outside, r.folder / "report.pdf");  // dangling: points at a file not there yet
    fs::create_symlink(r.folder / "keep.txt", r.folder / "notes");

    auto report = r.table.start(1, "report.pdf", 3);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, r.folder / "report (1).pdf");
    auto keep = r.table.start(2, "keep.txt", 3);
    ASSERT_TRUE(keep);
    EXPECT_EQ(*keep, r.folder / "keep (1).txt");
    auto notes = r.table.start(3, "notes", 3);
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, r.folder / "notes (1)");
    for (std::uint32_t id : {1u, 2u, 3u}) {
        ASSERT_TRUE(r.table.chunk(id, bytes("new")));
        ASSERT_TRUE(r.table.finish(id));
    }
    // symlink_status doesn't follow links, so this holds only if there is no entry of any sort at
    // that path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_TRUE(fs::is_symlink(r.folder / "report.pdf"));
    EXPECT_EQ(read_file(r.folder / "keep.txt"), "old");
    EXPECT_EQ(read_file(r.folder / "report (1).pdf"), "new");
}

// chunk returns the bytes received so far and the bytes announced. An empty chunk is accepted and
// leaves the count at 3 of 6.
TEST(IncomingFiles, ChunksCountUpToTheAnnouncedSize) {
    Receiving r;
    LogCapture log;
    auto path = r.table.start(3, "data.bin", 6);
    ASSERT_TRUE(path);
    EXPECT_EQ(r.table.chunk(3, bytes("abc")), (std::pair<std::uint64_t, std::uint64_t>{3, 6}));
    EXPECT_EQ(r.table.chunk(3, bytes("")), (std::pair<std::uint64_t, std::uint64_t>{3, 6}));
    EXPECT_EQ(r.table.chunk(3, bytes("def")), (std::pair<std::uint64_t, std::uint64_t>{6, 6}));
    EXPECT_EQ(r.table.finish(3), *path);
    EXPECT_TRUE(log.has("INFO ", fmt::format("file transfer #3: receiving data.bin (6 B) -> {}", path->string())))
        << log.text();
    EXPECT_TRUE(log.has("INFO ", fmt::format("file transfer #3: received OK -> {}", path->string()))) << log.text();
    EXPECT_EQ(read_file(*path), "abcdef");
    // A successful finish also removes the entry, so the id is unknown from then on.
    EXPECT_FALSE(r.table.contains(3));
}

// With 0 bytes announced the transfer is complete from the start, so finish keeps the file
// although no chunk ever came.
TEST(IncomingFiles, ZeroByteFileIsKept) {
    Receiving r;
    auto path = r.table.start(1, "empty.txt", 0);
    ASSERT_TRUE(path);
    EXPECT_EQ(r.table.finish(1), *path);
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);
}

// Three bytes are in, and three more would make 6 of 5. The chunk is refused whole instead of
// being cut to the two bytes that fit. The transfer stays open after that, and finish is what
// finds 3 of 5 and deletes the file.
TEST(IncomingFiles, ChunkPastTheAnnouncedSizeWritesNothingAndTheEndDeletes) {
    Receiving r;
    auto path = r.table.start(4, "small.txt", 5);
    ASSERT_TRUE(path);
    ASSERT_TRUE(r.table.chunk(4, bytes("abc")));
    auto over = r.table.chunk(4, bytes("def"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "received more data than announced");
    EXPECT_EQ(fs::file_size(*path), 3u);
    EXPECT_TRUE(r.table.contains(4));

    LogCapture log;
    auto end = r.table.finish(4);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "transfer incomplete (3 of 5 bytes)");
    EXPECT_TRUE(log.has("WARN ", "file transfer #4: incomplete (3 of 5 bytes), deleted")) << log.text();
    EXPECT_FALSE(fs::exists(*path));
}

// The last check also shows that neither the table's constructor nor these calls create the
// receiving folder.
TEST(IncomingFiles, UnknownIdTouchesNothingAndLogsNothing) {
    Receiving r;
    LogCapture log;
    auto chunk = r.table.chunk(99, bytes("x"));
    auto end = r.table.finish(99);
    r.table.abort(99);
    EXPECT_EQ(log.text(), "");
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error(), "unknown transfer");
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "unknown transfer");
    EXPECT_FALSE(fs::exists(r.folder));
}

TEST(IncomingFiles, AbortRemovesPartialFiles) {
    Receiving r;
    auto first = r.table.start(1, "one.bin", 100);
    auto second = r.table.start(2, "two.bin", 100);
    auto third = r.table.start(3, "three.bin", 100);
    ASSERT_TRUE(first && second && third);
    ASSERT_TRUE(r.table.chunk(1, bytes("partial")));
    ASSERT_TRUE(r.table.chunk(2, bytes("partial")));

    LogCapture log;
    r.table.abort(1);
    EXPECT_TRUE(log.has("WARN ", fmt::format("file transfer #1: failed, removing partial file {}", first->string())))
        << log.text();
    EXPECT_FALSE(fs::exists(*first));
    // Aborting one id must leave the other open transfers alone.
    EXPECT_TRUE(fs::exists(*second));

    // A capture of its own keeps the warning about the first file out of the line count below. The
    // third transfer never got a chunk, but start has already created its file, so it needs
    // removing too.
    LogCapture all;
    r.table.abort_all();
    EXPECT_TRUE(all.has("WARN ", fmt::format("file transfer #2: failed, removing partial file {}", second->string())));
    EXPECT_TRUE(all.has("WARN ", fmt::format("file transfer #3: failed, removing partial file {}", third->string())));
    EXPECT_EQ(all.lines().size(), 2u);
    EXPECT_EQ(r.table.size(), 0u);
    EXPECT_TRUE(names_in(r.folder).empty());
}

TEST(IncomingFiles, DroppingTheTableRemovesOpenFiles) {
    Folder root;
    // Declared outside the block, so the path is still there to check once the table's destructor
    // has run.
    fs::path path;
    {
        IncomingFiles table(root / "Received");
        auto started = table.start(1, "open.bin", 10);
        ASSERT_TRUE(started);
        path = *started;
        ASSERT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

// The old transfer has to go before a new name is looked for; otherwise the second file would be
// called report (1).pdf. Its count doesn't carry over either: after the four bytes of "half", the
// four of "full" give 4 of 4.
TEST(IncomingFiles, SecondStartWithAnOpenIdRemovesTheFirstFile) {
    Receiving r;
    auto first = r.table.start(5, "report.pdf", 10);
    ASSERT_TRUE(first);
    ASSERT_TRUE(r.table.chunk(5, bytes("half")));
    auto second = r.table.start(5, "report.pdf", 4);
    ASSERT_TRUE(second);
    // The first, incomplete file is gone, so the name is free again.
    EXPECT_EQ(*second, r.folder / "report.pdf");
    EXPECT_EQ(r.table.size(), 1u);
    EXPECT_EQ(r.table.chunk(5, bytes("full")), (std::pair<std::uint64_t, std::uint64_t>{4, 4}));
    ASSERT_TRUE(r.table.finish(5));
    EXPECT_EQ(names_in(r.folder), std::set<std::string>{"report.pdf"});
    EXPECT_EQ(read_file(r.folder / "report.pdf"), "full");
}

TEST(IncomingFiles, WriteFailureIsReportedAndTheEndDeletes) {
    Receiving r;
    auto path = r.table.start(6, "big.bin", 64);
    ASSERT_TRUE(path);
    // A file-size limit makes the write fail with EFBIG instead of raising the signal.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered, because an unprivileged process can't raise its hard limit
    // again. At 0, even the first byte fails.
    small.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is checked only after the limit and the signal handler are restored. An assertion
    // that ended the test before that would leave the whole process unable to write to files.
    auto chunk = r.table.chunk(6, bytes(std::string(32, 'x')));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(chunk);
    // The error has to come from chunk itself, so the write can't be held back in a buffer until
    // finish.
    EXPECT_EQ(chunk.error(), fmt::format("write failed: {}", protocol::IoError::os(EFBIG).text));
    auto end = r.table.finish(6);
    ASSERT_FALSE(end);
    // The 32 bytes that failed aren't counted, so the transfer still stands at 0 and finish treats
    // it like any other incomplete one.
    EXPECT_EQ(end.error(), "transfer incomplete (0 of 64 bytes)");
    EXPECT_FALSE(fs::exists(*path));
}

}  // namespace
}  // namespace files
