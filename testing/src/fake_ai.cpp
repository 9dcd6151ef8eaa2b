/*
 * Answers HTTP requests as canned AI services would and keeps a copy of each. One handler,
 * registered for four methods on any path, sorts the request by its path, takes the next scripted
 * answer or builds a default one, records the request, and then waits if the answer is held or
 * delayed. One mutex guards the script, the reply text, the hold counts and the record, while the
 * release count is atomic because the waiting handler reads it without that mutex. Holds and
 * pushed answers must be in place before the request they are meant for arrives.
 */
#include "fake_ai.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace testing_support {

namespace {

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Expects a path without its query, or the suffix tests would miss. "/v1/chat/completions" gives
// ChatCompletions, while ":streamGenerateContent" doesn't contain ":generateContent" and gives
// Other.
AiRoute route_of(std::string_view path) {
    if (path.ends_with("/audio/transcriptions")) return AiRoute::Transcriptions;
    if (path.ends_with("/chat/completions")) return AiRoute::ChatCompletions;
    if (path.ends_with("/v1/messages")) return AiRoute::Messages;
    if (path.find(":generateContent") != path.npos) return AiRoute::GenerateContent;
    return AiRoute::Other;
}

}  // namespace

// The delay stays zero; a test that wants one sets it on the result before push().
AiAnswer answer(int status, std::string body, std::string content_type,
                std::vector<std::pair<std::string, std::string>> headers) {
    AiAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    a.headers = std::move(headers);
    return a;
}

// Lowers only the wanted name, as the handler has stored the names in lower case. With repeated
// headers the first one wins.
std::optional<std::string> AiRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [n, v] : headers) {
        if (n == wanted) return v;
    }
    return std::nullopt;
}

// The text must be valid UTF-8, since dump() throws on anything else.
std::string FakeAiService::reply_body(AiRoute route, std::string_view text) {
    using nlohmann::ordered_json;
    const std::string reply(text);
    switch (route) {
        // The extra braces around the object make "choices" an array of one element.
        case AiRoute::ChatCompletions:
            return ordered_json{{"id", "chatcmpl-1"},
                                {"object", "chat.completion"},
                                {"choices", {{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", reply}}},
                                              {"finish_reason", "stop"}}}}}
                .dump();
        case AiRoute::Messages:
            return ordered_json{{"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"content", {{{"type", "text"}, {"text", reply}}}},
                                {"stop_reason", "end_turn"}}
                .dump();
        case AiRoute::GenerateContent:
            return ordered_json{
                {"candidates", {{{"content", {{"role", "model"}, {"parts", {{{"text", reply}}}}}},
                                 {"finishReason", "STOP"}}}}}
                .dump();
        case AiRoute::Transcriptions:
            return ordered_json{{"text", reply}}.dump();
        case AiRoute::Other:
            break;
    }
    return R"({"error":"no such route"})";
}

FakeAiService::FakeAiService() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        AiRequest seen;
        seen.route = route_of(req.path);
        seen.method = req.method;
        seen.target = req.target;
        seen.path = req.path;
        for (const auto& [name, value] : req.headers) seen.headers.emplace_back(lower(name), value);
        seen.body = req.body;
        for (const auto& [name, file] : req.files) seen.form.push_back({name, file.content, file.filename, file.content_type});

        AiAnswer answer;
        std::optional<std::size_t> turn;  // set for a request whose answer is held back
        {
            // Hold, answer and record are settled under one lock, so concurrent requests take
            // their answers in the order they are recorded.
            std::lock_guard lock(mutex_);
            if (holds_ > 0) {
                --holds_;
                // Turns count from 0: of two held requests the first release() makes released_ 1,
                // which frees turn 0 (1 > 0) but not turn 1.
                turn = held_++;
            }
            if (!script_.empty()) {
                answer = std::move(script_.front());
                script_.pop_front();
            } else if (seen.route == AiRoute::Other) {
                answer.status = 404;
                answer.body = reply_body(AiRoute::Other, "");
            } else {
                answer.body = reply_body(seen.route, reply_);
            }
            // Recorded before any waiting, so a test can see the request while its answer is
            // pending. The route has been read by now, as this moves the request away.
            requests_.push_back(std::move(seen));
        }
        arrived_.notify_all();
        if (turn && !server_.wait(std::chrono::minutes(1), [&] { return released_.load() > *turn; })) return;
        if (answer.delay.count() > 0 && !server_.wait(answer.delay)) return;  // the server is stopping
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
        res.set_content(answer.body, answer.content_type);
    };
    auto& s = server_.server();
    s.Get(".*", handler);
    s.Post(".*", handler);
    s.Put(".*", handler);
    s.Delete(".*", handler);
    server_.start();
}

void FakeAiService::push(AiAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void FakeAiService::set_reply(std::string text) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(text);
}

void FakeAiService::hold_next() {
    std::lock_guard lock(mutex_);
    ++holds_;
}

// Counts before waking, so that the woken handler sees the new number.
void FakeAiService::release() {
    ++released_;
    server_.wake();
}

std::vector<AiRequest> FakeAiService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<AiRequest> FakeAiService::last_request() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

// Counts from the service's start, so earlier requests count too.
bool FakeAiService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace testing_support
