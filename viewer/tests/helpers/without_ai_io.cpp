// The viewer's core without its companion library, run from a folder that doesn't hold it: uses
// every feature that needs the library, all at once, and prints what each gave, one line a
// feature, for the test of what they say when it can't be loaded (tests/ai/io_library_test.cpp).
// Its arguments: a PDF file and a Word file to import.
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ai/http.h"
#include "ai/knowledge_import.h"
#include "ai/snapshot.h"

namespace {

template <class T>
std::string outcome(const std::expected<T, std::string>& result) {
    return result ? std::string("worked") : result.error();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: {} PDF-FILE WORD-FILE\n", argv[0]);
        return 2;
    }
    const std::string pdf = argv[1];
    const std::string word = argv[2];
    // Each feature on a thread of its own, all started together: the first uses may come at once.
    const std::vector<std::pair<std::string_view, std::function<std::string()>>> features = {
        {"http",
         [] {
             ai::http::Request request;
             request.url = "http://127.0.0.1:9/";
             const protocol::Result<ai::http::Response> answer = ai::http::send(request);
             return answer ? std::string("worked")
                           : fmt::format("{} {}", protocol::kind_name(answer.error().kind), answer.error().text);
         }},
        {"pdf", [&] { return outcome(ai::knowledge::read_document(pdf)); }},
        {"word", [&] { return outcome(ai::knowledge::read_document(word)); }},
        {"link", [] { return outcome(ai::knowledge::read_link("http://127.0.0.1:9/")); }},
        {"snapshot",
         [] {
             const std::vector<std::uint8_t> rgb(2 * 2 * 3, 128);
             return outcome(ai::snapshot::take(2, 2, rgb));
         }},
    };
    std::vector<std::string> results(features.size());
    std::latch start(static_cast<std::ptrdiff_t>(features.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < features.size(); ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = features[i].second();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < features.size(); ++i) fmt::print("{}: {}\n", features[i].first, results[i]);
    std::fflush(stdout);
    return 0;
}
