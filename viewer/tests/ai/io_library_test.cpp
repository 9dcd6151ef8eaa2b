// Loading the companion library: found when linked, loaded from its file, and what is said when a
// file isn't it; and a program without it, whose every feature that needs it says why it can't work.
#include "ai/io_library.h"

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "child_process.h"
#include "temp_folder.h"

namespace ai::io {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path pdf_fixture = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures/manual.pdf";

TEST(AiIoLibrary, ALinkedLibraryIsFoundAndItsFileLoadsTheSameTable) {
    // This test program links the library, so its table is found among what is loaded.
    const std::expected<const Table*, std::string> found = library();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, varnholt_ai_io_table());
    EXPECT_EQ((*found)->version, table_version);
    // The file the build made is that same library: loading it gives the same table.
    const std::expected<const Table*, std::string> loaded = load(VARNHOLT_AI_IO_PATH);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, *found);
    EXPECT_EQ(std::filesystem::path(VARNHOLT_AI_IO_PATH).filename(), library_file());
}

// The file of a shared library that is loaded but isn't ours (libzip, which the tests use).
std::string other_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&zip_open), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

TEST(AiIoLibrary, AFileThatIsntTheLibraryIsNamedWithTheReason) {
    testing_support::TempFolder folder;
    testing_support::write_bytes(folder / "empty.so", "");
    std::string words;
    for (int i = 0; i < 100; ++i) words += "words ";
    testing_support::write_bytes(folder / "words.so", words);
    std::filesystem::create_directory(folder / "folder.so");
    const std::string libzip = other_library();
    ASSERT_FALSE(libzip.empty());

    struct Case {
        std::filesystem::path file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {folder / "missing.so", "cannot open shared object file: No such file or directory"},
        {folder / "empty.so", "file too short"},
        {folder / "words.so", "invalid ELF header"},
        {folder / "folder.so", "cannot read file data: Is a directory"},
        // The program itself: an executable (test programs are linked at a fixed address, it isn't).
        {std::filesystem::path(VARNHOLT_BINARY_DIR) / "viewer" / "varnholt", "cannot dynamically load position-independent executable"},
        {libzip, "it has no function varnholt_ai_io_table"},
    };
    for (const Case& c : cases) {
        const std::expected<const Table*, std::string> loaded = load(c.file);
        ASSERT_FALSE(loaded.has_value()) << c.file;
        EXPECT_EQ(loaded.error(), fmt::format("couldn't load {}: {}", c.file.string(), c.reason));
    }
}

TEST(AiIoLibrary, WithoutTheLibraryEveryFeatureThatNeedsItSaysWhy) {
    testing_support::TempFolder folder;
    // Only its extension matters: the library is asked for after the file is read.
    const std::filesystem::path word = folder / "notes.docx";
    testing_support::write_bytes(word, "not read any further");
    const testing_support::ChildResult run =
        testing_support::run_child({VARNHOLT_WITHOUT_AI_IO, pdf_fixture.string(), word.string()}, {}, 60s);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const std::filesystem::path missing = std::filesystem::path(VARNHOLT_WITHOUT_AI_IO).parent_path() / library_file();
    const std::string why =
        fmt::format("couldn't load {}: cannot open shared object file: No such file or directory", missing.string());
    const std::vector<std::string> lines = {
        "http: Unsupported " + why,
        fmt::format("pdf: Couldn't read the PDF {}: {}", pdf_fixture.string(), why),
        fmt::format("word: Couldn't read {}: {}", word.string(), why),
        "link: Couldn't open http://127.0.0.1:9/: " + why,
        "snapshot: couldn't compress the snapshot: " + why,
    };
    for (const std::string& line : lines) EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << "\n" << run.output;
    // The first uses, on five threads at once, log it once as a warning.
    const std::string warning = "WARN  [-] " + why + " (HTTP requests, PDF and Word imports and screen snapshots can't work)\n";
    const std::size_t first = run.output.find(warning);
    EXPECT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(warning, first + 1), std::string::npos) << run.output;
}

}  // namespace
}  // namespace ai::io
