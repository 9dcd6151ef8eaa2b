#include "app/knowledge_workers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai/knowledge_print.h"
#include "http_server.h"
#include "temp_folder.h"

namespace app {
namespace {

using ai::knowledge::Chunk;
using ai::knowledge::Knowledge;
using ai::knowledge::Source;
using testing_support::read_bytes;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::write_bytes;
using namespace std::chrono_literals;

// Records the status each time a worker asks for a repaint, so a test sees every text in order.
class StatusRecorder final : public gui::Context {
public:
    explicit StatusRecorder(gui::ResultSlot<std::string> status) : status_(std::move(status)) {}
    void request_repaint() override {
        std::lock_guard lock(mutex_);
        seen_.push_back(status_.peek().value_or("(none)"));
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
    // Waits (at most 10 s) until the worker has cleared the busy flag.
    bool wait_until_idle() const {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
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
    // Reading a named pipe blocks until the test writes into it: a slow import.
    const auto slow = f.data / "slow.txt";
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    ASSERT_TRUE(start_add_files(f.shared, picking({slow})));

    // Once the write end opens without waiting, the worker holds the read end: it is reading.
    int fd = -1;
    for (auto end = std::chrono::steady_clock::now() + 10s; fd < 0 && std::chrono::steady_clock::now() < end;) {
        fd = ::open(slow.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f.shared.status.peek(), "Reading " + slow.string() + "…");
    Source summary;
    {
        std::lock_guard lock(f.shared.knowledge->mutex);
        auto added = f.shared.knowledge->store.add_document("Printer fixed", "SESSION", "Restarted the spooler.");
        ASSERT_TRUE(added.has_value());
        summary = *added;
        f.shared.knowledge->store.remove_source(1);
    }
    ASSERT_EQ(::write(fd, "late text", 9), 9);
    ::close(fd);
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

}  // namespace
}  // namespace app
