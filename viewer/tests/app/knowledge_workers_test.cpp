#include "app/knowledge_workers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/knowledge_print.h"
#include "child_process.h"
#include "http_server.h"
#include "log_capture.h"
#include "memory.h"
#include "temp_folder.h"

namespace app {
namespace {

using ai::knowledge::Chunk;
using ai::knowledge::Knowledge;
using ai::knowledge::Source;
using testing_support::LogCapture;
using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_bytes;
using namespace std::chrono_literals;

// Records the status each time a worker asks for a repaint, so a test sees every text in order.
// With a gate, the first repaint request waits until the test opens it: the worker is held right
// after it shows "Reading {}…", before it reads.
class StatusRecorder final : public gui::Context {
public:
    explicit StatusRecorder(gui::ResultSlot<std::string> status) : status_(std::move(status)) {}
    void request_repaint() override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(status_.peek().value_or("(none)"));
        }
        if (gate_ && seen().size() == 1) {
            held_.set_value();
            gate_->wait();
        }
    }
    // Holds the worker at its first repaint; the future is ready once it is held there.
    std::future<void> hold(std::shared_future<void> gate) {
        gate_ = std::move(gate);
        return held_.get_future();
    }
    void request_repaint_after(std::chrono::milliseconds) override { request_repaint(); }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    gui::ResultSlot<std::string> status_;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::optional<std::shared_future<void>> gate_;
    std::promise<void> held_;
};

// A data folder of its own, a shared store and the page's shared values.
struct Fixture {
    TempFolder data;
    ScopedEnv data_dir{"VARNHOLT_DATA_DIR", data.path().string()};
    KnowledgeImport shared;
    std::shared_ptr<StatusRecorder> recorder;

    explicit Fixture(Knowledge store = {}) {
        shared.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
        shared.knowledge->store = std::move(store);
        shared.busy = std::make_shared<std::atomic<bool>>(false);
        recorder = std::make_shared<StatusRecorder>(shared.status);
        shared.context = recorder;
    }
    Knowledge store() const {
        std::lock_guard lock(shared.knowledge->mutex);
        return shared.knowledge->store;
    }
    std::optional<std::string> saved() const { return read_bytes(data / "knowledge.json"); }
    // Waits (at most `limit`) until the worker has cleared the busy flag.
    bool wait_until_idle(std::chrono::seconds limit = 10s) const {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (!shared.busy->load()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

PickFiles picking(std::vector<std::filesystem::path> paths) {
    return [paths](const platform::desktop::PickerRequest&) { return std::optional(paths); };
}

TEST(KnowledgeWorkers, PickerAsksForTheDocumentTypes) {
    const platform::desktop::PickerRequest request = knowledge_picker_request();
    EXPECT_EQ(request.title, "Add documents to the knowledge base");
    ASSERT_EQ(request.filters.size(), 1u);
    EXPECT_EQ(request.filters[0].name, "Documents");
    EXPECT_EQ(request.filters[0].extensions, (std::vector<std::string>{"pdf", "docx", "txt", "md", "html", "htm", "csv"}));
}

TEST(KnowledgeWorkers, ABatchReportsEachFileInOrderAndSavesOnceAtTheEnd) {
    Fixture f;
    write_bytes(f.data / "in" / "first.txt", "one");
    write_bytes(f.data / "in" / "second.xlsx", "PK");
    write_bytes(f.data / "in" / "third.md", "three\n\nfour");
    const auto in = f.data / "in";
    f.shared.busy->store(true);  // as the page sets it

    add_files_thread_main(f.shared, picking({in / "first.txt", in / "second.xlsx", in / "third.md"}));

    const std::string final_status = "Added first.txt (1 passages) · " + (in / "second.xlsx").string() +
                                     ": this file type isn't supported. Use PDF, Word (.docx), text, Markdown, HTML or "
                                     "CSV. · Added third.md (1 passages)";
    EXPECT_EQ(f.recorder->seen(), (std::vector<std::string>{"Reading " + (in / "first.txt").string() + "…",
                                                             "Reading " + (in / "second.xlsx").string() + "…",
                                                             "Reading " + (in / "third.md").string() + "…", final_status}));
    EXPECT_EQ(f.shared.status.peek(), final_status);
    EXPECT_FALSE(f.shared.busy->load());
    const Knowledge store = f.store();
    ASSERT_EQ(store.sources().size(), 2u);
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{1, "one"}, {2, "three\nfour"}}));
    EXPECT_EQ(f.saved(), store.to_json().value());
}

TEST(KnowledgeWorkers, ABatchWhereEveryFileFailsStillSavesAndListsEveryError) {
    const Knowledge kept{{{3, "kept.txt", "TXT", 0, 1, 4}}, {{3, "kept"}}, 3};
    Fixture f(kept);
    const auto gone = f.data / "gone.txt";
    const auto scanned = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures/scanned.pdf";

    add_files_thread_main(f.shared, picking({gone, scanned}));

    EXPECT_EQ(f.shared.status.peek(), "Couldn't read " + gone.string() + ": No such file or directory (os error 2) · " +
                                         "No text could be read from scanned.pdf (is it a scanned image?).");
    EXPECT_EQ(f.store(), kept);
    EXPECT_EQ(f.saved(), kept.to_json().value());
}

TEST(KnowledgeWorkers, TwoFilesOfOneNameLeaveTheSecond) {
    Fixture f;
    write_bytes(f.data / "a" / "report.txt", "first");
    write_bytes(f.data / "b" / "report.txt", "second");
    add_files_thread_main(f.shared, picking({f.data / "a" / "report.txt", f.data / "b" / "report.txt"}));
    const Knowledge store = f.store();
    ASSERT_EQ(store.sources().size(), 1u);
    EXPECT_EQ(store.sources()[0].id, 2u);
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{2, "second"}}));
    EXPECT_EQ(f.shared.status.peek(), "Added report.txt (1 passages) · Added report.txt (1 passages)");
}

TEST(KnowledgeWorkers, ACancelledPickerChangesNothingAndClearsTheBusyFlag) {
    Fixture f(Knowledge{{{1, "a.txt", "TXT", 0, 1, 1}}, {{1, "a"}}, 1});
    f.shared.status.put("Added a.txt (1 passages)");
    std::promise<bool> busy_when_picking;
    ASSERT_TRUE(start_add_files(f.shared, [&](const platform::desktop::PickerRequest&) {
        busy_when_picking.set_value(f.shared.busy->load());
        return std::optional<std::vector<std::filesystem::path>>();
    }));
    // The flag is set before the picker opens, so a second click finds the import running.
    EXPECT_TRUE(busy_when_picking.get_future().get());
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.shared.status.peek(), "Added a.txt (1 passages)");
    EXPECT_EQ(f.store(), (Knowledge{{{1, "a.txt", "TXT", 0, 1, 1}}, {{1, "a"}}, 1}));
    EXPECT_FALSE(f.saved().has_value());

    // Without any picker the import ends the same way.
    ASSERT_TRUE(start_add_files(f.shared, PickFiles()));
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.shared.status.peek(), "Added a.txt (1 passages)");
    EXPECT_FALSE(f.saved().has_value());
}

// A file import that is still reading while a session note is added and a source removed: the
// import adds its source to the store as it is then, so neither change is lost and ids stay unique.
TEST(KnowledgeWorkers, ChangesMadeWhileAnImportReadsSurviveIt) {
    Fixture f(Knowledge{{{1, "old.txt", "TXT", 0, 1, 3}, {2, "keep.txt", "TXT", 0, 1, 4}}, {{1, "old"}, {2, "keep"}}, 2});
    // The worker is held once it has said it reads the file, before it reads it: a slow import.
    const auto slow = f.data / "slow.txt";
    write_bytes(slow, "late text");
    std::promise<void> release;
    std::future<void> held = f.recorder->hold(release.get_future().share());
    ASSERT_TRUE(start_add_files(f.shared, picking({slow})));
    held.wait();
    EXPECT_EQ(f.shared.status.peek(), "Reading " + slow.string() + "…");
    Source summary;
    {
        std::lock_guard lock(f.shared.knowledge->mutex);
        auto added = f.shared.knowledge->store.add_document("Printer fixed", "SESSION", "Restarted the spooler.");
        ASSERT_TRUE(added.has_value());
        summary = *added;
        f.shared.knowledge->store.remove_source(1);
    }
    release.set_value();
    ASSERT_TRUE(f.wait_until_idle());

    const Knowledge store = f.store();
    ASSERT_EQ(store.sources().size(), 3u);
    EXPECT_EQ(store.sources()[0].name, "keep.txt");
    EXPECT_EQ(store.sources()[1], summary);
    EXPECT_EQ(store.sources()[1].id, 3u);
    EXPECT_EQ(store.sources()[2].name, "slow.txt");
    EXPECT_EQ(store.sources()[2].id, 4u);
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{2, "keep"}, {3, "Restarted the spooler."}, {4, "late text"}}));
    EXPECT_EQ(f.shared.status.peek(), "Added slow.txt (1 passages)");
    EXPECT_EQ(f.saved(), store.to_json().value());
}

// A page import whose server holds its answer while a session note is added and a source
// removed: the page is added to the store as it is then, so both changes stay.
TEST(KnowledgeWorkers, ALinkImportKeepsChangesMadeWhileItWaitsAndSaves) {
    Fixture f(Knowledge{{{1, "old.txt", "TXT", 0, 1, 3}}, {{1, "old"}}, 1});
    testing_support::LocalHttpServer server;
    std::promise<void> asked, release;
    std::shared_future<void> released = release.get_future().share();
    server.server().Get("/faq", [&asked, released](const httplib::Request&, httplib::Response& res) {
        asked.set_value();
        released.wait();
        res.set_content("<li>Unplug it</li><li>Wait</li>", "text/html");
    });
    server.start();
    ASSERT_TRUE(start_add_link(f.shared, " " + server.url("/faq")));
    EXPECT_TRUE(f.shared.busy->load());
    asked.get_future().wait();
    {
        std::lock_guard lock(f.shared.knowledge->mutex);
        ASSERT_TRUE(f.shared.knowledge->store.add_document("Router fixed", "SESSION", "Rebooted it.").has_value());
        f.shared.knowledge->store.remove_source(1);
    }
    release.set_value();
    ASSERT_TRUE(f.wait_until_idle());

    const Knowledge store = f.store();
    ASSERT_EQ(store.sources().size(), 2u);
    EXPECT_EQ(store.sources()[0].name, "Router fixed");
    EXPECT_EQ(store.sources()[1].name, server.url("/faq"));
    EXPECT_EQ(store.sources()[1].kind, "WEB");
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{2, "Rebooted it."}, {3, "Unplug it\nWait"}}));
    EXPECT_EQ(f.recorder->seen(), (std::vector<std::string>{"Added " + server.url("/faq") + " (1 passages)"}));
    EXPECT_EQ(f.saved(), store.to_json().value());
}

TEST(KnowledgeWorkers, AFailedLinkImportShowsItsTextAndSavesNothing) {
    Fixture f;
    add_link_thread_main("www.example.com", f.shared);
    EXPECT_EQ(f.shared.status.peek(), "Enter a full address starting with https://");
    EXPECT_FALSE(f.shared.busy->load());
    EXPECT_EQ(f.store(), Knowledge{});
    EXPECT_FALSE(f.saved().has_value());
}

// Files picked for the knowledge base whose reading could never end or would take minutes: a named
// pipe without a writer, a folder, a link to an endless device, a PDF of 2 KB whose text takes
// minutes. Through the real worker on a thread of its own: each gives its error text, the busy
// flag is cleared, the file after them is added and the store saved.
TEST(KnowledgeWorkers, FilesThatCouldNeverEndEndWithTheirErrorTexts) {
    Fixture f;
    f.shared.limits.pdf_time = 2s;
    const auto pipe = f.data / "pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directory(f.data / "folder.md");
    std::filesystem::create_symlink("/dev/zero", f.data / "zero.txt");
    const auto slow = std::filesystem::path(VARNHOLT_SOURCE_DIR) / "viewer/tests/ai/fixtures/slow.pdf";
    write_bytes(f.data / "after.txt", "still works");

    ASSERT_TRUE(start_add_files(f.shared, picking({pipe, f.data / "folder.md", f.data / "zero.txt", slow, f.data / "after.txt"})));
    ASSERT_TRUE(f.wait_until_idle(120s));

    const std::string folder = f.data.path().string();
    EXPECT_EQ(f.shared.status.peek(),
              "Couldn't read " + folder + "/pipe.txt: not a regular file · Couldn't read " + folder +
                  "/folder.md: Is a directory (os error 21) · Couldn't read " + folder +
                  "/zero.txt: not a regular file · Couldn't read the PDF " + slow.string() +
                  ": reading its text took longer than 2 seconds · Added after.txt (1 passages)");
    EXPECT_FALSE(f.shared.busy->load());
    const Knowledge store = f.store();
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{1, "still works"}}));
    EXPECT_EQ(f.saved(), store.to_json().value());
}

// The import in a process of its own whose memory is limited (an address-space limit, or in a
// sanitizer build its allocator's limit): a link to /dev/zero is refused before anything is read,
// and the process ends normally with the text and the busy flag cleared.
TEST(KnowledgeWorkers, ALinkToAnEndlessDeviceUnderAMemoryLimitIsRefused) {
    TempFolder data;
    std::filesystem::create_symlink("/dev/zero", data / "zero.txt");
    std::filesystem::create_symlink("/dev/urandom", data / "random.pdf");
    testing_support::ChildEnvironment environment;
    environment.set["VARNHOLT_DATA_DIR"] = data.path().string();
    if (!testing_support::address_space_can_be_limited()) {
        const char* options = std::getenv("ASAN_OPTIONS");
        environment.set["ASAN_OPTIONS"] = std::string(options ? options : "") + ":malloc_limit_mb=256:allocator_may_return_null=1";
    }
    const testing_support::ChildResult run = testing_support::run_child(
        {VARNHOLT_IMPORT_FILES, "512", (data / "zero.txt").string(), (data / "random.pdf").string()}, environment, 120s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const std::string folder = data.path().string();
    EXPECT_NE(run.output.find("started: true\nstatus: Couldn't read " + folder + "/zero.txt: not a regular file · " +
                              "Couldn't read the PDF " + folder + "/random.pdf: not a regular file\nbusy: false\n"),
              std::string::npos)
        << run.output;
}

// A worker that fails inside (here its picker runs out of memory) is reported as a crash of its
// thread, the CRASH line in the log; the status says it stopped, the busy flag is cleared, and the
// next import works.
TEST(KnowledgeWorkers, AWorkerThatFailsIsReportedAndEndsOnlyItself) {
    Fixture f;
    LogCapture log;
    ASSERT_TRUE(start_add_files(f.shared, [](const platform::desktop::PickerRequest&) -> std::optional<std::vector<std::filesystem::path>> {
        throw std::bad_alloc();
    }));
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.shared.status.peek(), "Stopped by an internal error: out of memory");
    int crashes = 0;
    for (const testing_support::LoggedLine& line : log.lines()) {
        if (line.level != "CRASH") continue;
        ++crashes;
        EXPECT_EQ(line.thread, "-");
        EXPECT_TRUE(line.message.starts_with("CRASH in thread 'unnamed': panicked at ")) << line.message;
        EXPECT_NE(line.message.find("protocol/src/threads.cpp:"), std::string::npos) << line.message;
    }
    EXPECT_EQ(crashes, 1);
    EXPECT_NE(log.text().find("\nstd::bad_alloc\n"), std::string::npos) << log.text();

    write_bytes(f.data / "next.txt", "next");
    ASSERT_TRUE(start_add_files(f.shared, picking({f.data / "next.txt"})));
    ASSERT_TRUE(f.wait_until_idle());
    EXPECT_EQ(f.shared.status.peek(), "Added next.txt (1 passages)");
}

}  // namespace
}  // namespace app
