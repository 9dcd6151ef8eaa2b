/*
 * Checks the fake AI service over real HTTP requests, sent with the program's own client. The
 * tests cover the answer shape of each route, the record of what was asked, the queue of scripted
 * answers, and answers that are delayed or held. The last group also checks that destroying the
 * service ends a pending answer, so those tests keep it in a unique_ptr they can reset midway.
 */
#include "fake_ai.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/http.h"

namespace {

using testing_support::AiAnswer;
using testing_support::AiRoute;
using testing_support::FakeAiService;
using namespace std::chrono_literals;

// Sends a request that is expected to get some answer, whatever its status. A transport failure is
// recorded but doesn't stop the test: the caller then gets a default Response, and its own checks
// go on from there.
ai::http::Response post(const FakeAiService& fake, std::string_view path, std::string body = "{}") {
    ai::http::Request request;
    request.method = "POST";
    request.url = fake.url(path);
    request.headers = {{"X-Api-Key", "k"}};
    request.content_type = "application/json";
    request.body = std::move(body);
    request.timeout = 20s;
    protocol::Result<ai::http::Response> answer = ai::http::send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().text;
    return answer.value_or(ai::http::Response{});
}

TEST(FakeAiService, EachRouteAnswersInItsServicesShapeAndIsRecorded) {
    struct Case {
        std::string path;
        AiRoute route;
        std::vector<std::string> reply_at;  // where the reply text sits in the answer
    };
    const std::vector<Case> cases = {
        {"/v1/chat/completions", AiRoute::ChatCompletions, {"choices", "0", "message", "content"}},
        {"/openai/deployments/gpt/chat/completions?api-version=2024-06-01", AiRoute::ChatCompletions,
         {"choices", "0", "message", "content"}},
        {"/v1/messages", AiRoute::Messages, {"content", "0", "text"}},
        {"/v1beta/models/gemini-2.0-flash:generateContent", AiRoute::GenerateContent,
         {"candidates", "0", "content", "parts", "0", "text"}},
        {"/v1/audio/transcriptions", AiRoute::Transcriptions, {"text"}},
    };
    FakeAiService fake;
    fake.set_reply("hello there");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ai::http::Response answer = post(fake, c.path, R"({"a":1})");
        EXPECT_EQ(answer.status, 200);
        nlohmann::json value = nlohmann::json::parse(answer.body);
        // Walks down one level per step, reading a step as an index when the current value is an
        // array. For {"content", "0", "text"} that is the member "content", its element 0, then
        // the member "text".
        for (const std::string& step : c.reply_at) {
            value = value.is_array() ? value.at(std::stoul(step)) : value.at(step);
        }
        EXPECT_EQ(value, "hello there");
        const std::optional<testing_support::AiRequest> seen = fake.last_request();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->route, c.route);
        EXPECT_EQ(seen->method, "POST");
        // The recorded target keeps the query string, which the deployment route's path has.
        EXPECT_EQ(seen->target, c.path);
        EXPECT_EQ(seen->body, R"({"a":1})");
        // Sent as "X-Api-Key", so this also checks that the case of a header name doesn't matter.
        EXPECT_EQ(seen->header("x-api-key"), "k");
        EXPECT_EQ(seen->header("content-type"), "application/json");
        EXPECT_EQ(seen->header("authorization"), std::nullopt);
    }
    // Counted before the unknown path is asked for, so the number covers the table's requests
    // alone.
    EXPECT_EQ(fake.requests().size(), cases.size());
    EXPECT_EQ(post(fake, "/nothing/here").status, 404);
}

TEST(FakeAiService, ScriptedAnswersComeInOrderThenTheDefault) {
    FakeAiService fake;
    fake.push({500, "boom", "text/plain", {}, 0ms});
    // The client must hand the redirect back instead of following it; a followed one would not
    // show status 302 below.
    fake.push({302, "", "text/plain", {{"Location", "/elsewhere"}}, 0ms});
    EXPECT_EQ(post(fake, "/v1/messages").status, 500);
    const ai::http::Response moved = post(fake, "/v1/messages");
    EXPECT_EQ(moved.status, 302);
    // Both scripted answers are used up by now, so the third request gets the default reply, "OK".
    EXPECT_EQ(post(fake, "/v1/messages").body, FakeAiService::reply_body(AiRoute::Messages, "OK"));
}

TEST(FakeAiService, RecordsMultipartFields) {
    FakeAiService fake;
    ai::http::Request request;
    request.method = "POST";
    request.url = fake.url("/v1/audio/transcriptions");
    request.form = {{"model", "whisper-1", "", ""}, {"file", "RIFF", "audio.wav", "audio/wav"}};
    ASSERT_TRUE(ai::http::send(request).has_value());
    const std::optional<testing_support::AiRequest> seen = fake.last_request();
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->form.size(), 2u);
    // Looked up by name, so the test doesn't depend on the order of the recorded fields.
    auto file = std::ranges::find(seen->form, "file", &testing_support::AiFormField::name);
    ASSERT_NE(file, seen->form.end());
    EXPECT_EQ(file->data, "RIFF");
    EXPECT_EQ(file->file_name, "audio.wav");
}

TEST(FakeAiService, HeldBackAnswerEndsWhenTheServiceStops) {
    auto fake = std::make_unique<FakeAiService>();
    // The answer is held back ten minutes while the client gives up after 200 ms, so the service
    // still has it pending when it is destroyed.
    fake->push({200, "late", "text/plain", {}, 10min});
    ai::http::Request request;
    request.url = fake->url("/v1/chat/completions");
    request.timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    const protocol::Result<ai::http::Response> answer = ai::http::send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, protocol::ErrorKind::TimedOut);
    // Makes sure the request had reached the service, or the reset below would have no pending
    // answer to end.
    EXPECT_TRUE(fake->wait_for_requests(1, 5s));
    fake.reset();  // must not wait out the ten minutes
    // The bound is wide enough for a slow machine, yet far below the ten minutes a full wait would
    // take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(FakeAiService, AHeldAnswerComesOnlyOnceReleased) {
    FakeAiService fake;
    fake.hold_next();
    // Atomic because the asker thread writes it while this one reads it.
    std::atomic<bool> answered = false;
    std::thread asker([&] {
        EXPECT_EQ(post(fake, "/v1/messages").status, 200);
        answered = true;
    });
    // The hold applies to the next request, so the asker's must have arrived before the second is
    // sent; otherwise the second could be the one held, with nobody to release it.
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    // A quick request after it isn't held and passes it.
    EXPECT_EQ(post(fake, "/v1/messages").status, 200);
    EXPECT_FALSE(answered.load());
    fake.release();
    // After the join the flag is certain to be set if the asker got through; reading it straight
    // after release() would be a race.
    asker.join();
    EXPECT_TRUE(answered.load());
    // A release before the held request comes lets it through when it comes.
    fake.hold_next();
    fake.release();
    EXPECT_EQ(post(fake, "/v1/messages").body, FakeAiService::reply_body(AiRoute::Messages, "OK"));
}

TEST(FakeAiService, AHeldAnswerEndsWhenTheServiceStops) {
    auto fake = std::make_unique<FakeAiService>();
    fake->hold_next();
    ai::http::Request request;
    request.url = fake->url("/v1/chat/completions");
    // Nothing releases this answer, so the client's own limit is what ends the call.
    request.timeout = 200ms;
    const protocol::Result<ai::http::Response> answer = ai::http::send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, protocol::ErrorKind::TimedOut);
    EXPECT_TRUE(fake->wait_for_requests(1, 5s));
    fake.reset();  // the held handler is woken by the stop, so this returns
}

}  // namespace
