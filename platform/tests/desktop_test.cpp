/*
 * Checks how files are picked through a dialog program and how a path is handed to the default
 * handler. The first two tests compare plain results: the argument list built for a request, and
 * the paths split from a dialog's output. The other two run real processes: each writes small
 * shell scripts into a scratch folder, passes their paths as the program to start, and reads back
 * what a script recorded about its arguments.
 */
#include "desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using std::filesystem::path;

// A folder of its own for each test, removed at the end.
struct Scratch {
    path root;
    // mkdtemp writes the final name into the pattern, so it must be a writable array. On failure
    // `root` stays empty, and tests check that first: scripts would otherwise land in the working
    // directory.
    Scratch() {
        char pattern[] = "/tmp/varnholt-desktop-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) root = pattern;
    }
    ~Scratch() { std::filesystem::remove_all(root); }
    // An executable stand-in for the dialog or handler program.
    path program(const std::string& name, const std::string& script) const {
        path file = root / name;
        // The temporary stream closes the file at the end of this statement. Linux refuses to
        // execute a file that is still open for writing.
        std::ofstream(file) << "#!/bin/sh\n" << script;
        ::chmod(file.c_str(), 0755);
        return file;
    }
};

std::string read_file(const path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares whole lists, so order and number of arguments count. Each extension becomes a lower and
// an upper case pattern, "pdf" giving "*.pdf *.PDF"; a request without filters gets no filter
// argument.
TEST(Desktop, PickerArgumentsNameTitleAndFiltersInOrder) {
    struct Case {
        platform::desktop::PickerRequest request;
        std::vector<std::string> expected;
    } cases[] = {
        {{"Send files", {}}, {"--file-selection", "--multiple", "--separator=\n", "--title=Send files"}},
        {{"Add documents", {{"Documents", {"pdf", "docx", "md"}}}},
         {"--file-selection", "--multiple", "--separator=\n", "--title=Add documents",
          "--file-filter=Documents | *.pdf *.PDF *.docx *.DOCX *.md *.MD"}},
        // A title is one argument whatever it holds.
        {{"\"$(rm -rf ~)\"; `x` | y", {}},
         {"--file-selection", "--multiple", "--separator=\n", "--title=\"$(rm -rf ~)\"; `x` | y"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::desktop::picker_arguments(c.request), c.expected);
}

// Empty lines are dropped and a last path without a newline still counts. Blanks, bars, quotes and
// leading dashes belong to the path.
TEST(Desktop, PickedOutputSplitsOnNewlinesOnly) {
    struct Case {
        std::string output;
        std::vector<path> expected;
    } cases[] = {
        {"", {}},
        {"\n", {}},
        {"/tmp/a\n", {"/tmp/a"}},
        {"/tmp/a\n/tmp/b", {"/tmp/a", "/tmp/b"}},
        {"/tmp/with blank|bar\n/tmp/-dash\n\n/tmp/'quote\"\n", {"/tmp/with blank|bar", "/tmp/-dash", "/tmp/'quote\""}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::desktop::split_picked(c.output), c.expected) << c.output;
}

TEST(Desktop, PickFilesRunsTheDialogWithoutAShell) {
    Scratch scratch;
    ASSERT_FALSE(scratch.root.empty());
    // The stand-in writes each argument it received on a line of its own, then answers with two paths.
    const path args_file = scratch.root / "args";
    const path dialog = scratch.program(
        "dialog", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args_file.string() +
                      "'\nprintf '/tmp/one file\\n/tmp/-two\\n'\n");
    auto picked = platform::desktop::pick_files({"it's \"$HOME\"", {}}, dialog.string());
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(*picked, (std::vector<path>{"/tmp/one file", "/tmp/-two"}));
    // The separator argument itself ends in a newline, hence the empty line after it. $HOME
    // arrives unexpanded, which a shell in between would have changed.
    EXPECT_EQ(read_file(args_file), "--file-selection\n--multiple\n--separator=\n\n--title=it's \"$HOME\"\n");

    struct Case {
        const char* name;
        std::string script;
    } cancelled[] = {
        {"cancel", "exit 1\n"},                 // the user closed the dialog
        {"nothing", "exit 0\n"},                // an answer without paths
        {"crash", "printf '/tmp/x\\n'; kill -9 $$\n"},
    };
    // The crash case prints a path before it is killed: output counts only when the dialog ends
    // normally.
    for (const Case& c : cancelled)
        EXPECT_EQ(platform::desktop::pick_files({"t", {}}, scratch.program(c.name, c.script).string()), std::nullopt)
            << c.name;
    EXPECT_EQ(platform::desktop::pick_files({"t", {}}, (scratch.root / "missing").string()), std::nullopt);
    EXPECT_EQ(platform::desktop::pick_files({"t", {}}, "varnholt-no-such-dialog"), std::nullopt);
}

TEST(Desktop, DefaultHandlerGetsThePathAsOneArgumentAndIsNotWaitedFor) {
    Scratch scratch;
    ASSERT_FALSE(scratch.root.empty());
    const path seen = scratch.root / "seen";
    // The handler stays running for a while, as a file manager would; opening must not wait for it.
    const path handler = scratch.program(
        "handler", "printf '%s|%s' \"$#\" \"$1\" > '" + seen.string() + ".part'; mv '" + seen.string() + ".part' '" +
                       seen.string() + "'\nsleep 30\n");
    // Blanks and quotes would split or alter this path if a shell took it apart; the handler
    // records its argument count to show that.
    const path target = scratch.root / "-a folder 'with' \"quotes\"";
    const auto start = std::chrono::steady_clock::now();
    platform::desktop::open_with_default_handler(target, handler.string());
    // The handler sleeps for 30 s, so a call that waited for it would go well past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Polls for up to 10 s. The handler writes a .part file and then renames it, so `seen` is
    // complete as soon as it exists.
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(seen), "1|" + target.string());

    // No handler at all: nothing happens, nothing fails.
    platform::desktop::open_with_default_handler(target, "varnholt-no-such-handler");
    platform::desktop::open_with_default_handler(target, (scratch.root / "missing").string());
}

}  // namespace
