// The knowledge base's file import in a process of its own, held to an address-space limit: imports
// the files named on its command line through the real import worker (its picker answers with
// them), waits for the worker to end and prints the final status and the busy flag, one line each.
// For the tests of imports that must neither hang nor grow without bound
// (tests/app/knowledge_workers_test.cpp). Arguments: the limit in MiB, then the files; the store
// is kept in $VARNHOLT_DATA_DIR.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/knowledge_workers.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr, "usage: {} LIMIT-MIB FILE...\n", argv[0]);
        return 2;
    }
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer reserves far more address space than such a limit allows; a
    // sanitizer build is held to a limit of its allocator's instead, given in ASAN_OPTIONS.)
    const rlim_t limit = static_cast<rlim_t>(std::strtoull(argv[1], nullptr, 10)) << 20;
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) return 3;
#endif
    std::vector<std::filesystem::path> files(argv + 2, argv + argc);
    app::KnowledgeImport shared;
    shared.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
    shared.busy = std::make_shared<std::atomic<bool>>(false);
    shared.context = std::make_shared<gui::CountingContext>();
    const bool started = app::start_add_files(
        shared, [&files](const platform::desktop::PickerRequest&) { return std::optional(files); });
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         shared.busy->load() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fmt::print("started: {}\nstatus: {}\nbusy: {}\n", started, shared.status.peek().value_or("(none)"), shared.busy->load());
    std::fflush(stdout);
    return 0;
}
