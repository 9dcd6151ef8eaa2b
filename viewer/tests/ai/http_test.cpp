/*
 * Tests the HTTP client by sending real requests to a server on this machine. The fixture
 * registers one route per behaviour (echo, error status, redirects, sized and slow answers), and
 * most handlers record what they received, so a test can check both what the client returned and
 * what went over the wire. Handlers run on the server's threads, which is why the records are
 * shared under a mutex. The last test uses a bare socket instead, to see the header bytes
 * themselves.
 */
#include "ai/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_server.h"
#include "threads.h"

namespace {

using ai::http::FormPart;
using ai::http::Header;
using ai::http::Request;
using ai::http::Response;
using protocol::ErrorKind;
using namespace std::chrono_literals;

// What the server saw of one request.
struct Seen {
    std::string method;
    // The path together with its query, as it stood in the request line.
    std::string target;
    std::string body;
    std::string content_type;
    std::string authorization;
    std::string api_key;
    // Empty when the request had no such header: get_header_value gives an empty text for an
    // absent one.
    std::string expect;
    std::string user_agent;
};

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server.server();
        // Copied into the handlers that need it. It takes the lock itself, so a handler must not
        // hold the mutex when calling it.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(mutex);
            seen.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                            req.get_header_value("Authorization"), req.get_header_value("x-api-key"),
                            req.get_header_value("Expect"), req.get_header_value("User-Agent")});
        };
        s.Get("/page", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<p>hello</p>", "text/html");
        });
        s.Post("/echo", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 201;
            res.set_content(req.body, "text/plain");
        });
        s.Get("/missing", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
            res.set_content("no such page", "text/plain");
        });
        // Stores the parts in `form` and leaves `seen` alone, so requests() doesn't count these
        // uploads.
        s.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            for (const auto& [name, file] : req.files) form.push_back({name, file.content, file.filename, file.content_type});
            res.set_content("ok", "text/plain");
        });
        // /hop/N redirects to /hop/N-1 with the status in the query; /hop/0 is the page.
        s.Get(R"(/hop/(\d+))", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            hop(req, res);
        });
        s.Post(R"(/hop/(\d+))", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            hop(req, res);
        });
        // The scheme is what matters here: no FTP server is needed, as the client has to stop
        // before connecting.
        s.Get("/elsewhere", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 302;
            res.set_header("Location", "ftp://127.0.0.1/file");
        });
        s.Get("/size", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
        });
        // Holds the answer back for slow_ms, a minute by default, far longer than the tests want
        // to wait.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            if (server.wait(std::chrono::milliseconds(slow_ms.load()))) res.set_content("late", "text/plain");
        });
        // Started after the last route is registered, so the route table doesn't change while
        // server threads read it.
        server.start();
    }

    // One step of a redirect chain. With status 301, /hop/3 sends the client to the relative
    // /hop/2?status=301, that one to an absolute /hop/1 address, and /hop/1 to the relative
    // /hop/0, which answers 200. A chain of N hops thus takes N + 1 requests when followed to its
    // end.
    void hop(const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content("arrived", "text/plain");
            return;
        }
        const int status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
        res.status = status;
        // Relative and absolute addresses by turns.
        const std::string next = fmt::format("/hop/{}?status={}", n - 1, status);
        // Odd numbers give a relative address, even ones an absolute one, so a chain of two or
        // more hops covers both forms.
        res.set_header("Location", n % 2 ? next : server.url(next));
        res.set_content("moved", "text/plain");
    }

    // Returns a copy made under the lock, so tests can look through it without holding the mutex.
    std::vector<Seen> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

    testing_support::LocalHttpServer server;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<FormPart> form;
    // Atomic because the handler reads it on a server thread. In milliseconds.
    std::atomic<int> slow_ms{60'000};
};

TEST_F(HttpTest, GetReturnsStatusAndBodyAndSendsTheHeaders) {
    Request request;
    request.url = server.url("/page");
    request.headers = {{"Authorization", "Bearer k-1"}, {"x-api-key", "k-2"}};
    request.body = "not sent";  // a GET carries no body
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "<p>hello</p>");
    // body_error is separate from the send's own error: it tells that the status arrived but the
    // body was given up.
    EXPECT_FALSE(answer->body_error.has_value());
    const std::vector<Seen> got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "GET");
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].authorization, "Bearer k-1");
    EXPECT_EQ(got[0].api_key, "k-2");
    // The two literals are joined at compile time, so VARNHOLT_VERSION has to be a string literal.
    EXPECT_EQ(got[0].user_agent, "Varnholt/" VARNHOLT_VERSION);
}

TEST_F(HttpTest, PostSendsTheTextBodyWithItsTypeAndNoContinueHandshake) {
    Request request;
    request.method = "POST";
    request.url = server.url("/echo");
    request.content_type = "application/json";
    request.body = std::string(300'000, 'b');  // large enough that a client would ask to continue
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, request.body);
    const std::vector<Seen> got = requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content_type, "application/json");
    // Empty means that no Expect header came, so the client sent the body without waiting for a
    // 100 Continue.
    EXPECT_EQ(got[0].expect, "");
}

TEST_F(HttpTest, MultipartBodySendsFieldsAndFiles) {
    Request request;
    request.method = "POST";
    request.url = server.url("/form");
    // The length is given because the text holds zero bytes: 4 + 4 + 4 = 12. Without it the string
    // would end after RIFF, and the test wouldn't show that binary data passes whole.
    const std::string wav("RIFF\0\0\0\0WAVE", 12);
    // A part with an empty file name goes out as a plain field, one with a name as a file.
    request.form = {{"model", "whisper-1", "", ""}, {"file", wav, "audio.wav", "audio/wav"}};
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    // The handler fills `form` on a server thread, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(form.size(), 2u);
    // Sorting by name puts "file" at 0 and "model" at 1, whatever order the parts arrived in.
    std::ranges::sort(form, {}, &FormPart::name);
    EXPECT_EQ(form[0].name, "file");
    EXPECT_EQ(form[0].data, wav);
    EXPECT_EQ(form[0].file_name, "audio.wav");
    EXPECT_EQ(form[0].content_type, "audio/wav");
    EXPECT_EQ(form[1].name, "model");
    EXPECT_EQ(form[1].data, "whisper-1");
    EXPECT_EQ(form[1].file_name, "");
}

// A 404 is still an answer: send fails only when it has no answer to give, so callers have to
// check the status themselves.
TEST_F(HttpTest, ErrorStatusIsAnAnswerWithItsBody) {
    Request request;
    request.url = server.url("/missing");
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "no such page");
}

TEST_F(HttpTest, RedirectPolicy) {
    struct Case {
        const char* name;
        std::string method;
        int hops;
        int status;
        int max_redirects;
        int want_status;           // 0: the send fails
        std::string want_body;
        std::vector<std::string> want_methods;  // as the server saw them, in order
        // Runs parallel to want_methods: entry i tells whether request i carried the body.
        std::vector<bool> want_body_sent;
    };
    // The limit counts redirects, not requests. With a limit of 3, three hops take four requests,
    // and the fourth arrives. Four hops also take four requests, but the fourth answer is one more
    // redirect, so the send fails without asking for /hop/0. After 302 and 303 a POST goes on as a
    // GET without its body, while 307 and 308 keep both.
    const std::vector<Case> cases = {
        {"not followed: the 3xx comes back", "GET", 1, 302, 0, 302, "moved", {"GET"}, {false}},
        {"not followed for a POST either", "POST", 1, 307, 0, 307, "moved", {"POST"}, {true}},
        {"followed up to the limit", "GET", 3, 301, 3, 200, "arrived", {"GET", "GET", "GET", "GET"}, {false, false, false, false}},
        {"one more than the limit fails", "GET", 4, 302, 3, 0, "", {"GET", "GET", "GET", "GET"}, {false, false, false, false}},
        {"303 turns a POST into a GET", "POST", 1, 303, 2, 200, "arrived", {"POST", "GET"}, {true, false}},
        {"302 turns a POST into a GET", "POST", 1, 302, 2, 200, "arrived", {"POST", "GET"}, {true, false}},
        {"307 repeats the POST with its body", "POST", 2, 307, 2, 200, "arrived", {"POST", "POST", "POST"}, {true, true, true}},
        {"308 repeats the POST with its body", "POST", 1, 308, 2, 200, "arrived", {"POST", "POST"}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            // The cases share one server and one list, so the earlier case's requests are cleared
            // before the next.
            seen.clear();
        }
        Request request;
        request.method = c.method;
        request.url = server.url(fmt::format("/hop/{}?status={}", c.hops, c.status));
        request.headers = {{"Authorization", "Bearer secret"}, {"x-api-key", "secret"}};
        if (c.method == "POST") {
            request.content_type = "application/json";
            request.body = "{}";
        }
        request.max_redirects = c.max_redirects;
        const protocol::Result<Response> answer = ai::http::send(request);
        if (c.want_status == 0) {
            ASSERT_FALSE(answer.has_value());
            // The number is fixed because the one failing case has a limit of 3.
            EXPECT_EQ(answer.error().text, "more than 3 redirects");
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().text;
            EXPECT_EQ(answer->status, c.want_status);
            EXPECT_EQ(answer->body, c.want_body);
        }
        const std::vector<Seen> got = requests();
        // An ASSERT, as the loop below indexes the expected lists by the position in `got`.
        ASSERT_EQ(got.size(), c.want_methods.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].method, c.want_methods[i]);
            // A request without a body is recorded with an empty one, so "" stands for "not sent"
            // here.
            EXPECT_EQ(got[i].body, c.want_body_sent[i] ? "{}" : "");
            // The credentials go to the first address only.
            EXPECT_EQ(got[i].authorization, i == 0 ? "Bearer secret" : "");
            EXPECT_EQ(got[i].api_key, i == 0 ? "secret" : "");
        }
    }
}

TEST_F(HttpTest, RedirectToAnotherSchemeFails) {
    Request request;
    request.url = server.url("/elsewhere");
    request.max_redirects = 5;
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_FALSE(answer.has_value());
    // The same kind as for a first address with a foreign scheme. The limit of 5 would have
    // allowed the step, so it is the scheme that ends it, after a single request.
    EXPECT_EQ(answer.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HttpTest, BodyCap) {
    struct Case {
        std::size_t size;
        std::size_t cap;
        bool read;
    };
    // The cap is inclusive: 1000 bytes fit a cap of 1000, and 1001 don't. A cap of 0 still accepts
    // an empty body, so it doesn't mean "no limit".
    for (const Case c : {Case{1000, 1000, true}, Case{1001, 1000, false}, Case{0, 0, true}, Case{200'000, 100'000, false}}) {
        SCOPED_TRACE(c.size);
        Request request;
        request.url = server.url(fmt::format("/size?n={}", c.size));
        request.max_body = c.cap;
        const protocol::Result<Response> answer = ai::http::send(request);
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, 200);
        if (c.read) {
            EXPECT_FALSE(answer->body_error.has_value());
            EXPECT_EQ(answer->body.size(), c.size);
        } else {
            // Too large a body doesn't fail the send: the status stays readable, and the partial
            // body is dropped rather than handed out cut short.
            ASSERT_TRUE(answer->body_error.has_value());
            EXPECT_EQ(answer->body_error->kind, ErrorKind::FileTooLarge);
            EXPECT_EQ(answer->body_error->text, fmt::format("the answer is larger than {} bytes", c.cap));
            EXPECT_EQ(answer->body, "");
        }
    }
}

TEST_F(HttpTest, OverallTimeOutEndsAServerThatNeverAnswers) {
    Request request;
    request.url = server.url("/slow");
    request.timeout = 300ms;
    // The steady clock isn't moved by changes to the system time, which could otherwise spoil the
    // measurement.
    const auto started = std::chrono::steady_clock::now();
    const protocol::Result<Response> answer = ai::http::send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ErrorKind::TimedOut);
    EXPECT_FALSE(answer.error().text.empty());
    // Bounded by the time-out, not by the server (which would wait a minute).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(HttpTest, ACancelledRequestIsGivenUpWhileTheServerHoldsItsAnswer) {
    Request request;
    request.url = server.url("/slow");
    // Long enough that the cancellation at about 200 ms comes first. The expected Interrupted
    // would otherwise be TimedOut.
    request.timeout = 60s;
    std::atomic<bool> cancel{false};
    std::atomic<int> asked{0};
    // Polled while the request is under way. The counter proves that the client asked at all, and
    // both values are atomic because another thread sets the flag.
    request.cancelled = [&] {
        ++asked;
        return cancel.load();
    };
    auto canceller = protocol::spawn("", [&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    const protocol::Result<Response> answer = ai::http::send(request);
    // Joined before the first ASSERT, which may leave the test early while the thread still refers
    // to the local flag.
    canceller.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ErrorKind::Interrupted);
    EXPECT_GT(asked.load(), 0);

    // Never cancelled: the request runs to its answer.
    request.url = server.url("/page");
    // The callback stays attached and now answers false, so this also shows that a request that
    // can be cancelled completes normally.
    cancel = false;
    const protocol::Result<Response> page = ai::http::send(request);
    ASSERT_TRUE(page.has_value()) << page.error().text;
    EXPECT_EQ(page->body, "<p>hello</p>");
}

TEST_F(HttpTest, FailuresWithoutAnAnswer) {
    testing_support::ClosedPort closed;
    struct Case {
        const char* name;
        std::string url;
        std::vector<Header> headers;
        ErrorKind kind;
    };
    // Only the first case gets as far as trying to connect. The last one has a good address but a
    // line break inside a header value, which would start a second header on the wire, so the
    // whole request is refused.
    const std::vector<Case> cases = {
        {"connection refused", closed.url("/"), {}, ErrorKind::ConnectionRefused},
        {"empty address", "", {}, ErrorKind::InvalidInput},
        {"not an address", "http://[127.0.0.1", {}, ErrorKind::InvalidInput},
        {"another scheme", "file:///etc/hostname", {}, ErrorKind::InvalidInput},
        {"a header that would add lines", server.url("/page"), {{"x-api-key", "k\r\nX-Injected: 1"}}, ErrorKind::InvalidInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.url = c.url;
        request.headers = c.headers;
        const protocol::Result<Response> answer = ai::http::send(request);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().text;
        EXPECT_FALSE(answer.error().text.empty());
    }
    // Matters most for the header case, whose address leads to the running server: the request
    // must be refused before anything is sent.
    EXPECT_TRUE(requests().empty());
}

// The bytes of the one request a plain listener on 127.0.0.1 receives, answered with an empty 200:
// the test server of the other cases leaves out headers whose value is empty while it reads them.
std::string raw_request_of(Request request) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one at bind. getsockname then writes
    // the chosen port back into the same structure for the address below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
    // function that returns a string.
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Listening starts before the thread does, so a connection made before accept4 is reached
    // waits in the queue instead of being refused.
    EXPECT_EQ(::listen(listener, 1), 0);
    std::string received;
    auto serving = protocol::spawn("", [&] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // Ten seconds per read, so a client that stalls after connecting can't keep the thread,
        // and the join below, waiting forever.
        timeval limit{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        // Reads up to the blank line that ends the headers. The search covers the whole text so
        // far, because one read may end in the middle of that mark.
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        // A zero length together with close makes the answer complete, so the client has no body
        // to wait for.
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    request.url = fmt::format("http://127.0.0.1:{}/raw", ntohs(address.sin_port));
    // Longer than the ten seconds a read may take, so a stalled read ends before the client gives
    // up.
    request.timeout = 20s;
    const protocol::Result<Response> answer = ai::http::send(request);
    // Must come before `received` is returned: the thread appends to it without a lock, and the
    // join makes its writes visible here.
    serving.join();
    ::close(listener);
    EXPECT_TRUE(answer.has_value()) << answer.error().text;
    return received;
}

TEST(HttpHeaders, AHeaderWithAnEmptyValueIsSentEmpty) {
    Request request;
    request.headers = {{"api-key", ""}, {"x-goog-api-key", ""}, {"Authorization", "Bearer k"}};
    const std::string sent = raw_request_of(request);
    // The leading line break ties the match to the start of a line. Without it, "api-key:" would
    // also be found inside "x-goog-api-key:", and the check would pass with the first header
    // missing.
    EXPECT_NE(sent.find("\r\napi-key:\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nx-goog-api-key:\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nAuthorization: Bearer k\r\n"), std::string::npos) << sent;
}

}  // namespace
