// Cost of reading and writing the stores at start-up and on every change: a knowledge base of
// 2000 passages (read once at start, written after each import), and a full saved-computers list
// with its display order (sorted every frame by the saved-computers page).
#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "ai/knowledge.h"
#include "app/book.h"

namespace {

ai::knowledge::Knowledge make_knowledge() {
    std::vector<ai::knowledge::Source> sources;
    std::vector<ai::knowledge::Chunk> chunks;
    const std::string line = "Restart the print spooler service, then check that the printer is online. ";
    for (std::uint32_t s = 1; s <= 20; ++s) {
        sources.push_back({s, "manual-" + std::to_string(s) + ".pdf", "PDF", 1700000000 + s, 100, 90000});
        for (int c = 0; c < 100; ++c) {
            std::string text;
            while (text.size() < 880) text += line;
            chunks.push_back({s, text});
        }
    }
    return ai::knowledge::Knowledge(std::move(sources), std::move(chunks), 20);
}

void BM_KnowledgeRead(benchmark::State& state) {
    const std::string text = make_knowledge().to_json().value();
    for (auto _ : state) {
        auto store = ai::knowledge::Knowledge::read_json(text);
        benchmark::DoNotOptimize(store);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KnowledgeRead);

void BM_KnowledgeWrite(benchmark::State& state) {
    const auto store = make_knowledge();
    for (auto _ : state) {
        auto text = store.to_json();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_KnowledgeWrite);

app::Book make_book() {
    app::Book book;
    const char* names[] = {"Reception", "\xc3\x84rztezimmer", "Lab", "", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "warehouse"};
    for (int i = 0; i < 40; ++i) {
        book.entries.push_back({std::to_string(100000000 + i * 7919), names[i % 6], i % 2 == 0,
                                static_cast<std::uint64_t>(1700000000 + i * 37 % 11), std::nullopt});
    }
    return book;
}

// The display order with each label lower-cased once, as the page sorts it.
void BM_BookDisplayOrder(benchmark::State& state) {
    const app::Book book = make_book();
    for (auto _ : state) {
        std::vector<app::Entry> sorted = app::display_order(book.entries);
        benchmark::DoNotOptimize(sorted);
    }
}
BENCHMARK(BM_BookDisplayOrder);

// The same order from a stable sort that lower-cases both labels at every comparison.
void BM_BookDisplayOrderPerComparison(benchmark::State& state) {
    const app::Book book = make_book();
    for (auto _ : state) {
        std::vector<app::Entry> sorted = book.entries;
        std::stable_sort(sorted.begin(), sorted.end(), app::Entry::is_before);
        benchmark::DoNotOptimize(sorted);
    }
}
BENCHMARK(BM_BookDisplayOrderPerComparison);

void BM_BookRead(benchmark::State& state) {
    const std::string text = make_book().to_json().value();
    for (auto _ : state) {
        auto book = app::Book::read_json(text);
        benchmark::DoNotOptimize(book);
    }
}
BENCHMARK(BM_BookRead);

}  // namespace
