// The files panel through the headless harness against the fake host: the breadcrumb of remote
// paths, listings with and without a parent folder and their clicks, a download compared byte for
// byte, an upload of files chosen in the picker that the host receives whole, the transfer rows
// (newest first, progress, finished cut to one line, failed in red and wrapped) and the folder of
// received files.
#include <gtest/gtest.h>

#include <mutex>

#include "files.h"
#include "session_ui/files_panel.h"
#include "session_ui/support.h"
#include "temp_folder.h"

namespace {

using namespace session_ui_support;
using protocol::DirEntry;
using session_ui::PathPart;

// A picker and a file manager that tests answer for, and what was asked of them.
struct FakeDesktop {
    struct Shared {
        std::mutex mutex;
        std::optional<std::vector<std::filesystem::path>> answer;
        std::vector<platform::desktop::PickerRequest> asked;
        std::vector<std::filesystem::path> opened;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    session_ui::Desktop desktop() const {
        return session_ui::Desktop{
            [s = shared](const platform::desktop::PickerRequest& request) {
                std::lock_guard lock(s->mutex);
                s->asked.push_back(request);
                return s->answer;
            },
            [s = shared](const std::filesystem::path& folder) {
                std::lock_guard lock(s->mutex);
                s->opened.push_back(folder);
            }};
    }
    std::size_t asked() const {
        std::lock_guard lock(shared->mutex);
        return shared->asked.size();
    }
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
    return bytes;
}

// A window in control with the files panel open.
struct FilesWindow : OpenWindow {
    explicit FilesWindow(fake_host::Options options = {}, const FakeDesktop& desktop = {})
        : OpenWindow(std::move(options), args(desktop)) {
        if (!window) return;
        frames(2);
    }
    static session_ui::OpenArgs args(const FakeDesktop& desktop) {
        session_ui::OpenArgs args;
        args.desktop = desktop.desktop();
        return args;
    }
    // Opens the panel with the toolbar's tile, which asks for the first listing.
    bool open_panel() {
        if (!click("Files")) return false;
        return window->side_panel == SidePanel::Files;
    }
    // The host's listing has arrived and is drawn. The receive thread may put it into the state
    // just after a frame was drawn, so one more frame is drawn once the state has it.
    bool listed(const Message::DirListing& listing) {
        if (!host().send(listing)) return false;
        const bool arrived = frames_until([&] {
            return session().state->with([&](const session::SessionState& s) { return s.listing == listing; });
        });
        frame();
        return arrived;
    }
    std::vector<session::Transfer> transfers() {
        return session().state->with([](const session::SessionState& s) { return s.transfers; });
    }
    Strings listed_paths() {
        return received([](const Message& m) { return m.is<Message::ListDir>(); });
    }
};

TEST(FilesPanel, PathPartsAndTheFoldersTheyOpen) {
    struct Case {
        std::string path;
        std::vector<PathPart> parts;
    } cases[] = {
        {"C:\\Users\\ann", {{"C:", "C:\\", false}, {"Users", "C:\\Users", false}, {"ann", "C:\\Users\\ann", true}}},
        {"C:\\", {{"C:", "C:\\", true}}},
        {"C:\\Users\\ann\\", {{"C:", "C:\\", false}, {"Users", "C:\\Users", false}, {"ann", "C:\\Users\\ann", true}}},
        {"/home/ann", {{"home", "/home", false}, {"ann", "/home/ann", true}}},
        {"/home/ann/", {{"home", "/home", false}, {"ann", "/home/ann", true}}},
        {"/", {}},
        {"", {}},
        // A path holding a backslash anywhere is split on backslashes only.
        {"C:\\Users/ann\\docs", {{"C:", "C:\\", false}, {"Users/ann", "C:\\Users/ann", false},
                                 {"docs", "C:\\Users/ann\\docs", true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(session_ui::path_parts(c.path), c.parts) << c.path;
}

TEST(FilesPanel, LoadingThenAListingWhoseClicksAskForFolders) {
    fake_host::Options options;
    options.reactions.files = false;  // the test gives the listings itself
    FilesWindow open(std::move(options));
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    EXPECT_EQ(open.listed_paths(), Strings{"list ''"});
    open.frames(2);
    EXPECT_NE(open.text("Loading…"), nullptr);
    EXPECT_NE(open.text("Drop files here (or onto the remote screen) to send them into this folder"), nullptr);
    EXPECT_EQ(open.text("TRANSFERS"), nullptr);

    const Message::DirListing listing{"C:\\Users\\ann", "C:\\Users",
                                      {DirEntry{"Documents", "C:\\Users\\ann\\Documents", true, 0},
                                       DirEntry{"notes.txt", "C:\\Users\\ann\\notes.txt", false, 2048}},
                                      std::nullopt};
    ASSERT_TRUE(open.listed(listing));
    EXPECT_EQ(open.text("Loading…"), nullptr);
    EXPECT_NE(open.widget("⬆"), nullptr);
    EXPECT_NE(open.text("ann"), nullptr);     // the current folder, not a link
    EXPECT_EQ(open.widget("ann"), nullptr);
    EXPECT_NE(open.text("📄  notes.txt"), nullptr);
    EXPECT_NE(open.text("2.0 KB"), nullptr);
    EXPECT_NE(open.widget("⬇"), nullptr);
    // The path's links sit on the line of the texts beside them, after the framed "⬆" too.
    const gui::WidgetRecord* drives = open.widget("Drives");
    const gui::WidgetRecord* separator = open.text("›");
    const gui::WidgetRecord* current = open.text("ann");
    ASSERT_NE(drives, nullptr);
    ASSERT_NE(separator, nullptr);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(drives->min.y, separator->min.y);
    EXPECT_EQ(drives->min.y, current->min.y);

    // Each click asks for its folder; the listing stays until the host answers.
    struct Click {
        const char* label;
        const char* asked;
    } clicks[] = {
        {"⬆", "list 'C:\\Users'"},
        {"Drives", "list ''"},
        {"C:", "list 'C:\\'"},
        {"Users", "list 'C:\\Users'"},
        {"📁  Documents", "list 'C:\\Users\\ann\\Documents'"},
    };
    for (const Click& click : clicks) {
        ASSERT_TRUE(open.click(click.label)) << click.label;
        EXPECT_EQ(open.listed_paths(), Strings{click.asked}) << click.label;
        EXPECT_NE(open.text("📄  notes.txt"), nullptr);
    }

    // A listing without a parent has no way up; the host's error shows in red.
    ASSERT_TRUE(open.listed({"C:\\", std::nullopt, {}, "Access is denied."}));
    EXPECT_EQ(open.widget("⬆"), nullptr);
    EXPECT_NE(open.widget("Drives"), nullptr);
    EXPECT_NE(open.text("C:"), nullptr);
    const gui::WidgetRecord* error = open.text("Access is denied.");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->colour, gui::to_u32({185, 28, 28}));
    EXPECT_EQ(open.widget("⬇"), nullptr);
}

TEST(FilesPanel, ADownloadArrivesWholeAndAMissingFileFailsInRed) {
    fake_host::Options options;
    const std::string content = pattern(200'000);
    options.files["C:\\data\\report.bin"] = protocol::Bytes(content.begin(), content.end());
    FilesWindow open(std::move(options));
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    // The host lists its files for the empty path.
    ASSERT_TRUE(open.frames_until([&] { return open.text("📄  report.bin") != nullptr; }));
    EXPECT_NE(open.text("195.3 KB"), nullptr);
    ASSERT_TRUE(open.click("⬇"));
    ASSERT_TRUE(open.frames_until([&] {
        auto t = open.transfers();
        return t.size() == 1 && t[0].status.kind != session::TransferStatus::Running;
    }));
    const session::Transfer done = open.transfers()[0];
    ASSERT_EQ(done.status.kind, session::TransferStatus::Done) << done.status.text;
    EXPECT_FALSE(done.outgoing);
    EXPECT_EQ(std::filesystem::path(done.status.text).parent_path(), open.environment.received());
    EXPECT_EQ(testing_support::read_bytes(done.status.text), content);
    open.frames(2);
    EXPECT_NE(open.text("TRANSFERS"), nullptr);
    EXPECT_NE(open.text("✔"), nullptr);
    EXPECT_NE(open.text(fmt::format("report.bin → {}", done.status.text)), nullptr);

    // A file the host can't find: the transfer fails with the host's text, in red.
    ASSERT_TRUE(open.listed({"C:\\data", "C:\\", {DirEntry{"missing.txt", "C:\\data\\missing.txt", false, 10}},
                             std::nullopt}));
    ASSERT_TRUE(open.click("⬇"));
    ASSERT_TRUE(open.frames_until([&] {
        auto t = open.transfers();
        return t.size() == 2 && t[1].status.kind == session::TransferStatus::Failed;
    }));
    open.frames(2);
    const gui::WidgetRecord* failed = open.text("missing.txt: not found: C:\\data\\missing.txt");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->colour, gui::to_u32({185, 28, 28}));
    // Newest first: the failed row above the finished one.
    EXPECT_LT(failed->min.y, open.text(fmt::format("report.bin → {}", done.status.text))->min.y);
}

TEST(FilesPanel, PickedFilesGoToTheHostIntoTheFolderShown) {
    testing_support::TempFolder local;
    const std::filesystem::path file = local / "-a \"quoted\" 'name' with blanks.bin";
    const std::string content = pattern(150'000);
    testing_support::write_bytes(file, content);
    FakeDesktop desktop;
    desktop.shared->answer = std::vector<std::filesystem::path>{file};
    FilesWindow open({}, desktop);
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    // The host's answer to the panel's first request, then the folder the files go into.
    ASSERT_TRUE(open.frames_until([&] { return open.widget("Drives") != nullptr; }));
    ASSERT_TRUE(open.listed({"C:\\Users\\ann", "C:\\Users", {}, std::nullopt}));

    const long repaints = open.ui.context->repaints.load();
    ASSERT_TRUE(open.click("Send files…"));
    ASSERT_TRUE(open.frames_until([&] {
        const fake_host::Record record = open.host().record();
        return record.uploads.size() == 1 && record.uploads[0].ended;
    }));
    const fake_host::Upload upload = open.host().record().uploads[0];
    EXPECT_EQ(upload.name, file.filename().string());
    EXPECT_EQ(upload.dest_dir, std::optional<std::string>("C:\\Users\\ann"));
    EXPECT_TRUE(upload.ok);
    EXPECT_EQ(std::string(upload.bytes.begin(), upload.bytes.end()), content);
    EXPECT_GT(open.ui.context->repaints.load(), repaints);  // the picker's answer asked for a frame

    std::lock_guard lock(desktop.shared->mutex);
    ASSERT_EQ(desktop.shared->asked.size(), 1u);
    EXPECT_EQ(desktop.shared->asked[0].title, "Send files to the remote computer");
    EXPECT_TRUE(desktop.shared->asked[0].filters.empty());
}

TEST(FilesPanel, ACancelledPickerSendsNothing) {
    FakeDesktop desktop;  // answers nothing: cancelled
    FilesWindow open({}, desktop);
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    ASSERT_TRUE(open.click("Send files…"));
    ASSERT_TRUE(session_support::eventually([&] { return desktop.asked() == 1; }));
    open.frames(3);
    EXPECT_TRUE(open.transfers().empty());
    EXPECT_EQ(open.window->side_panel, SidePanel::Files);
}

TEST(FilesPanel, TransferRowsNewestFirst) {
    fake_host::Options options;
    options.reactions.files = false;
    FilesWindow open(std::move(options));
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    using session::TransferStatus;
    const std::string saved = "/home/supporter/Downloads/Varnholt Received/" + std::string(80, 'p') + "/done.txt";
    const std::string error = "the remote computer refused the file because its disk is full and nothing more fits";
    open.session().state->with([&](session::SessionState& s) {
        s.transfers = {
            session::Transfer{TransferStatus::running(), "empty.txt", 0, 0, 1, true},
            session::Transfer{TransferStatus::running(), "quarter.bin", 250, 1000, 2, false},
            session::Transfer{TransferStatus::done(saved), "done.txt", 10, 10, 3, false},
            session::Transfer{TransferStatus::failed(error), "broken.bin", 0, 10, 4, true},
        };
    });
    open.frames(2);
    const std::string done_text = "done.txt → " + saved;
    const std::string failed_text = "broken.bin: " + error;
    const gui::WidgetRecord* rows[] = {open.text(failed_text), open.text(done_text), open.text("quarter.bin"),
                                       open.text("empty.txt")};
    for (const gui::WidgetRecord* row : rows) ASSERT_NE(row, nullptr);
    for (std::size_t i = 1; i < std::size(rows); ++i) EXPECT_LT(rows[i - 1]->min.y, rows[i]->min.y) << i;
    EXPECT_NE(open.text("0%"), nullptr);   // a size of 0
    EXPECT_NE(open.text("25%"), nullptr);
    // The finished row is one line, the failed one wraps in red.
    const float line = gui::text_size("x", gui::FontStyle::Regular, 12).y;
    EXPECT_LT(rows[1]->max.y - rows[1]->min.y, line * 1.5f);
    EXPECT_GE(rows[0]->max.y - rows[0]->min.y, line * 1.9f);
    EXPECT_EQ(rows[0]->colour, gui::to_u32({185, 28, 28}));
    EXPECT_EQ(session_ui::transfer_fraction(session::Transfer{TransferStatus::running(), "over", 20, 10, 5, false}), 1.0f);
}

TEST(FilesPanel, TheReceivedFolderIsMadeAndOpened) {
    testing_support::TempFolder home;
    testing_support::ScopedEnv home_env("HOME", home.path().string());
    testing_support::ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").string());  // no user folders
    FakeDesktop desktop;
    FilesWindow open({}, desktop);
    ASSERT_TRUE(open.window);
    ASSERT_TRUE(open.open_panel());
    const std::filesystem::path folder = files::received_folder();
    ASSERT_EQ(folder, home / "Varnholt Received");
    ASSERT_TRUE(open.click("📂 Open received folder"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    std::lock_guard lock(desktop.shared->mutex);
    EXPECT_EQ(desktop.shared->opened, std::vector<std::filesystem::path>{folder});
}

}  // namespace
