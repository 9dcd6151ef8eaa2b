// Web pages into the knowledge base against a real local HTTP server: the page's text, redirects,
// error statuses, the 10 MiB bound, a server that never answers, addresses that aren't http, and
// addresses with a login, which is never sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/knowledge.h"
#include "ai/knowledge_import.h"
#include "ai/knowledge_print.h"
#include "http_server.h"
#include "log_capture.h"

namespace ai::knowledge {
namespace {

using namespace std::chrono_literals;

// Runs add_link and read_link against routes that each stand for one kind of answer. SetUp
// registers the routes and then starts the server. Their handlers report to seen, which keeps the
// requested paths and any login header, so a test can compare not just the result but the exact
// list of requests that led to it. Handlers and test body work on different threads, so both lists
// are touched under the mutex while requests may still arrive. The table tests empty the path list
// before a case.
class KnowledgeLink : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        // The handler runs long after this helper has returned, so it holds its own copies of body
        // and status. Capturing them by reference would leave it reading dead locals.
        auto page = [this](const std::string& path, std::string body, int status = 200) {
            server.server().Get(path, [this, body, status](const httplib::Request& req, httplib::Response& res) {
                seen(req);
                res.status = status;
                res.set_content(body, "text/html");
            });
        };
        page("/help", "<h1>Printer</h1><p>Restart the spooler &amp; try again.</p><script>x()</script>");
        page("/missing", "<p>not here</p>", 404);
        page("/broken", "<p>oops</p>", 500);
        page("/latin1", "<p>caf\xe9</p>");  // declared nothing, sent Latin-1
        // These two bodies sit on either side of the bound: link_max_body bytes must still be
        // read, and one byte more must be refused.
        page("/exactly", std::string(link_max_body, 'x'));
        page("/too-large", std::string(link_max_body + 1, 'x'));
        // The status is 200, but once the script is dropped only white space remains, so this page
        // fails for want of text and not for its answer.
        page("/empty", "<script>only()</script>  \n ");
        s.Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_redirect("/help");
        });
        // /hop/N redirects N times before the page.
        s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            // The route matches digits only, so stoi gets a number. /hop/5 sends five redirects
            // and takes six requests, 5 down to 0; /hop/6 would need a sixth redirect.
            const int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("<p>arrived</p>", "text/html");
                return;
            }
            res.set_redirect(fmt::format("/hop/{}", n - 1), 301);
        });
        s.Get("/to-ftp", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_redirect("ftp://127.0.0.1/file");
        });
        s.Get("/to-login", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            res.set_redirect(server.url("/help").replace(0, 7, "http://user:secret@"));
        });
        s.Get("/silent", [this](const httplib::Request& req, httplib::Response& res) {
            seen(req);
            // The wait is given 60 s, far more than the 300 ms the timeout test allows, so the
            // reader has to give up first.
            if (server.wait(60s)) res.set_content("late", "text/html");
        });
        // Comes after all routes are registered, because the handler tables must not change while
        // requests are being served.
        server.start();
    }

    void seen(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        paths.push_back(req.path);
        // Only requests that carry the header add an entry, so an empty list proves that no
        // recorded request held a login.
        if (req.has_header("Authorization")) authorizations.push_back(req.get_header_value("Authorization"));
    }
    std::vector<std::string> requested() {
        std::lock_guard lock(mutex);
        // The copy is made before the lock is released, so the caller can compare it while
        // handlers go on appending.
        return paths;
    }

    testing_support::LocalHttpServer server;
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> authorizations;
};

TEST_F(KnowledgeLink, APageBecomesAWebSourceNamedByItsTrimmedAddress) {
    Knowledge store;
    testing_support::LogCapture log;
    const std::string url = server.url("/help");
    // The blanks, tab and newline around the address must be gone from both the request and the
    // source's name.
    const std::expected<Source, std::string> added = store.add_link("  " + url + "\t\n");
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(added->name, url);
    EXPECT_EQ(added->kind, "WEB");
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{1, "Printer\nRestart the spooler & try again."}}));
    EXPECT_TRUE(log.has("INFO ", fmt::format("knowledge base: added {} (1 passages)", url)));

    // The same address again replaces the page, under a new id.
    ASSERT_TRUE(store.add_link(url).has_value());
    // Equal names mean replacement: the second add took id 2 and dropped source 1 with its
    // passage, so one source is left and not two.
    ASSERT_EQ(store.sources().size(), 1u);
    EXPECT_EQ(store.sources()[0].id, 2u);
    EXPECT_EQ(store.chunks(), (std::vector<Chunk>{{2, "Printer\nRestart the spooler & try again."}}));
}

TEST_F(KnowledgeLink, PagesThatArriveAndTheirText) {
    struct Case {
        const char* name;
        std::string path;
        std::string first_passage;
        std::vector<std::string> requested;
    };
    const std::vector<Case> cases = {
        {"a redirect is followed", "/moved", "Printer\nRestart the spooler & try again.", {"/moved", "/help"}},
        {"five redirects are followed", "/hop/5", "arrived", {"/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}},
        {"bytes that aren't UTF-8 become U+FFFD", "/latin1", "caf\xef\xbf\xbd", {"/latin1"}},
        {"a page of exactly 10 MiB is read", "/exactly", std::string(passage_chars, 'x'), {"/exactly"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner scope releases the lock before the page is read. Held any longer, it would
            // block the handler in seen and the request would never be answered.
            std::lock_guard lock(mutex);
            paths.clear();
        }
        const std::expected<Document, std::string> page = read_link(server.url(c.path));
        ASSERT_TRUE(page.has_value()) << page.error();
        // The name stays the address that was asked for, even where a redirect led to another one.
        EXPECT_EQ(page->name, server.url(c.path));
        EXPECT_EQ(page->kind, "WEB");
        // Only the first passage is compared, since the 10 MiB page is cut into many of
        // passage_chars characters each.
        EXPECT_EQ(page->passages.front(), c.first_passage);
        EXPECT_EQ(requested(), c.requested);
    }
}

TEST_F(KnowledgeLink, FailuresAreTextsAndLeaveTheStoreAsItWas) {
    struct Case {
        const char* name;
        std::string address;
        std::string error;
        std::vector<std::string> requested;
    };
    const std::string login = server.url("/help").replace(0, 7, "http://user:secret@");
    // An empty request list means the address was refused before anything was sent. For /hop/6 the
    // list ends at /hop/1: that answer is the sixth redirect, so /hop/0 is never asked for.
    const std::vector<Case> cases = {
        {"not http", "ftp://127.0.0.1/file", "Enter a full address starting with https://", {}},
        {"no scheme", "127.0.0.1/help", "Enter a full address starting with https://", {}},
        {"the scheme in upper case", server.url("/help").replace(0, 4, "HTTP"),
         "Enter a full address starting with https://", {}},
        {"blanks only", "   ", "Enter a full address starting with https://", {}},
        {"404", server.url("/missing"),
         fmt::format("Couldn't open {}: the server answered with status 404", server.url("/missing")), {"/missing"}},
        {"500", server.url("/broken"),
         fmt::format("Couldn't open {}: the server answered with status 500", server.url("/broken")), {"/broken"}},
        {"one byte over 10 MiB", server.url("/too-large"),
         fmt::format("Couldn't read {}: the answer is larger than 10485760 bytes", server.url("/too-large")),
         {"/too-large"}},
        {"six redirects", server.url("/hop/6"), fmt::format("Couldn't open {}: more than 5 redirects", server.url("/hop/6")),
         {"/hop/6", "/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1"}},
        {"a redirect away from http", server.url("/to-ftp"),
         fmt::format("Couldn't open {}: a redirect to an address that isn't http or https", server.url("/to-ftp")),
         {"/to-ftp"}},
        {"a login in the address", login,
         fmt::format("Couldn't open {}: the address holds a user name or password, which isn't sent", login), {}},
        {"a login in a redirect", server.url("/to-login"),
         fmt::format("Couldn't open {}: the address holds a user name or password, which isn't sent",
                     server.url("/to-login")),
         {"/to-login"}},
    };
    // Holds a source and a used id, so the comparison after a failed add would also notice a lost
    // passage or a counter that moved from 4.
    const Knowledge before{{{4, "kept.txt", "TXT", 0, 1, 4}}, {{4, "kept"}}, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            paths.clear();
        }
        Knowledge store = before;
        const std::expected<Source, std::string> added = store.add_link(c.address);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error(), c.error);
        EXPECT_EQ(store, before);
        EXPECT_EQ(requested(), c.requested);
    }
    // Checked once for all cases: neither the address with a login nor the redirect to one led to
    // a request with that header.
    std::lock_guard lock(mutex);
    EXPECT_TRUE(authorizations.empty());
}

TEST_F(KnowledgeLink, AServerThatNeverAnswersTimesOut) {
    const std::string url = server.url("/silent");
    const std::expected<Document, std::string> page = read_link(url, 300ms);
    ASSERT_FALSE(page.has_value());
    // Only the start of the text and the words "timed out" are required; what stands between them
    // is left open.
    EXPECT_TRUE(page.error().starts_with(fmt::format("Couldn't open {}: ", url))) << page.error();
    EXPECT_NE(page.error().find("timed out"), std::string::npos) << page.error();
}

TEST_F(KnowledgeLink, APageWithoutTextIsTheScannedImageText) {
    const std::expected<Document, std::string> page = read_link(server.url("/empty"));
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), fmt::format("No text could be read from {} (is it a scanned image?).", server.url("/empty")));
}

}  // namespace
}  // namespace ai::knowledge
