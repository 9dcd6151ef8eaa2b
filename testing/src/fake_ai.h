// A stand-in for the AI services on 127.0.0.1: it serves the chat routes of every provider (the
// OpenAI-style chat completions, Azure deployments, Anthropic messages, Gemini generateContent)
// and the transcription routes, records every request, and answers either from a script (status,
// body, delay) or, when the script is empty, with the route's own answer shape holding a reply text.
// An answer can be held back until the test lets it go, so that a test acts while a request is
// known to be pending.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server.h"

namespace testing_support {

// The kind of route a request reached, which decides the shape of the default answer.
enum class AiRoute {
    ChatCompletions,   // ".../chat/completions" (OpenAI, Ollama, compatible services, Azure)
    Messages,          // "/v1/messages" (Anthropic)
    GenerateContent,   // "/v1beta/models/{model}:generateContent" (Gemini)
    Transcriptions,    // ".../audio/transcriptions" (OpenAI, compatible services, Azure)
    Other,
};

struct AiFormField {
    std::string name;
    std::string data;
    std::string file_name;
    std::string content_type;
};

struct AiRequest {
    AiRoute route = AiRoute::Other;
    std::string method;
    std::string target;  // the path with its query, as sent
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
    std::string body;
    std::vector<AiFormField> form;  // the fields of a multipart body

    // The value of the header (any case), or absent.
    std::optional<std::string> header(std::string_view name) const;
};

struct AiAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (the server's stop cuts it short).
    std::chrono::milliseconds delay{0};
};

// A scripted answer: `status` with `body` of `content_type`, and these headers besides.
AiAnswer answer(int status, std::string body, std::string content_type = "application/json",
                std::vector<std::pair<std::string, std::string>> headers = {});

class FakeAiService {
public:
    FakeAiService();

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const { return server_.url(path); }

    // The next request gets this answer; answers are used in the order given.
    void push(AiAnswer answer);
    // The text every default answer carries ("OK" at first).
    void set_reply(std::string text);
    // The next request's answer, scripted or the default, is held back until release() lets it go
    // (at most a minute; the server's stop cuts it short).
    void hold_next();
    // Lets the oldest held answer go; a held request that hasn't come yet then goes when it comes.
    void release();
    // Every request so far, oldest first.
    std::vector<AiRequest> requests() const;
    // The last request; absent when there was none.
    std::optional<AiRequest> last_request() const;
    // Waits until `count` requests have arrived; false when `timeout` passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // The answer body of a route in its service's shape, holding `text` as the reply.
    static std::string reply_body(AiRoute route, std::string_view text);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<AiRequest> requests_;
    std::deque<AiAnswer> script_;
    std::string reply_ = "OK";
    std::size_t holds_ = 0;               // requests still to come that are to be held back
    std::size_t held_ = 0;                // requests held back so far, each one's number its turn
    std::atomic<std::size_t> released_{0};  // held requests let go so far
    // Last, so that it is stopped (and its handlers have finished) before the rest goes.
    LocalHttpServer server_;
};

}  // namespace testing_support
