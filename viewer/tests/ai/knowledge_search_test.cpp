/*
 * Tests the way from text to ranked excerpts: tokenize splits and filters words, bm25_score weighs
 * a passage's terms against a query, and Knowledge::search returns the best passages with their
 * source names. Fixed tables pin down each stage. The last test then compares search with
 * plain_search, which works out every score from the texts alone, over random runs of adding,
 * removing and copying. Both sides use tokenize, so a mistake there would not show in that
 * comparison; the table of terms has to catch it.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/knowledge.h"

namespace ai::knowledge {
namespace {

using Terms = std::vector<std::string>;

TEST(KnowledgeTokenize, SplitsLowersAndDropsShortAndCommonWords) {
    struct Case {
        const char* name;
        std::string text;
        Terms terms;
    };
    // Some literals are split after a hex escape because such an escape swallows every hex digit
    // that follows: "\xff" "cd" written as one literal would take c and d into the escape.
    const std::vector<Case> cases = {
        {"only stop words, one letter and punctuation", "How do I?", {}},
        {"lower case", "Printer PRINTER printer", {"printer", "printer", "printer"}},
        {"apostrophe: the s is one letter", "printer's", {"printer"}},
        {"hyphen splits", "wi-fi", {"wi", "fi"}},
        {"digits belong to the word", "error404", {"error404"}},
        {"underscore and symbols split", "snake_case+x=y/zz", {"snake", "case", "zz"}},
        {"full lower-case mapping", "\xc3\x84NDERN", {"\xc3\xa4ndern"}},
        {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},
        {"one character may become two", "\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},
        {"Hebrew words and Hebrew stop words", "\xd7\x90\xd7\x99\xd7\x9a \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\x9e\xd7\x94",
         {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"}},
        {"digits of other scripts", "\xd9\xa3\xd9\xa4 \xe0\xa5\xa8", {"\xd9\xa3\xd9\xa4"}},
        {"letter numbers and other numbers", "\xe2\x85\xab\xe2\x85\xab x\xc2\xb2", {"\xe2\x85\xbb\xe2\x85\xbb", "x\xc2\xb2"}},
        {"white space of every kind", "ab\xe2\x80\x83" "cd\xc2\xa0" "ef\tgh\r\nij", {"ab", "cd", "ef", "gh", "ij"}},
        {"a byte that isn't UTF-8 separates", "ab\xff" "cd", {"ab", "cd"}},
        {"every stop word", "the an and or to of in on for is are it this that with be as at by you my your we can do how what",
         {}},
        {"order and repeats kept", "Reset router, then router again", {"reset", "router", "then", "router", "again"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenize(c.text), c.terms);
    }
}

TEST(KnowledgeBm25, ScoresByTheFormula) {
    // Four terms against an average of 5.0 give the length factor 0.25 + 0.75 * 4 / 5 = 0.85.
    const Terms passage = {"printer", "offline", "printer", "restart"};
    const DocumentFrequencies df = {{"printer", 3}, {"offline", 1}, {"restart", 10}};
    const double avgdl = 5.0;
    const double n = 10.0;
    // One query term's part of the score, for tf uses in the passage and d passages that hold the
    // term. For share(2, 3): ln(7.5 / 3.5 + 1) = 1.145, times 2 * 2.4 / (2 + 1.4 * 0.85) = 1.505,
    // gives about 1.723.
    auto share = [&](double tf, double d) {
        return std::log((n - d + 0.5) / (d + 0.5) + 1.0) * tf * 2.4 / (tf + 1.4 * (0.25 + 0.75 * 4.0 / avgdl));
    };
    EXPECT_DOUBLE_EQ(bm25_score(passage, {"printer"}, df, 10, avgdl), share(2, 3));
    // A term repeated in the query counts once for each time it is written.
    EXPECT_DOUBLE_EQ(bm25_score(passage, {"printer", "printer"}, df, 10, avgdl), 2 * share(2, 3));
    // "scanner" is in neither the passage nor the frequencies and adds nothing. "restart" is in
    // all ten passages and still adds a little, as ln(0.5 / 10.5 + 1) is above zero.
    EXPECT_DOUBLE_EQ(bm25_score(passage, {"offline", "scanner", "restart"}, df, 10, avgdl), share(1, 1) + share(1, 10));
    EXPECT_EQ(bm25_score(passage, {"scanner"}, df, 10, avgdl), 0.0);
    // One passage in the store: idf = ln(0.5 / 1.5 + 1), still positive.
    EXPECT_NEAR(bm25_score({"solo"}, {"solo"}, {{"solo", 1}}, 1, 1.0), std::log(0.5 / 1.5 + 1.0) * 2.4 / 2.4, 1e-12);
    EXPECT_NEAR(std::log(0.5 / 1.5 + 1.0), 0.2877, 1e-4);
}

// Sources get ids from 1 in the order given. Names must differ, because adding a name again
// replaces the earlier source. Size and time are 0, as excerpts hold neither.
Knowledge store_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& documents) {
    Knowledge store;
    for (const auto& [name, passages] : documents) store.add_source(name, "TXT", passages, 0, 0);
    return store;
}

TEST(KnowledgeSearch, EdgeCases) {
    const Knowledge store = store_of({
        {"a.txt", {"The PRINTER is offline.", "Restart the router.", "Nothing here."}},
        {"b.txt", {"Restart the router.", "printer printer printer jam"}},
    });
    struct Case {
        const char* name;
        std::string query;
        std::size_t limit;
        std::vector<Excerpt> found;
    };
    // The longer passage wins for "Printer": the average is 12 / 5 = 2.4 terms, so three uses in
    // four terms weigh 7.2 / 5.1 = 1.41 and one use in two terms 2.4 / 2.225 = 1.08, with the same
    // idf for both.
    const std::vector<Case> cases = {
        {"a query of stop words finds nothing", "How do I?", 4, {}},
        {"case doesn't matter", "Printer", 4,
         {{"b.txt", "printer printer printer jam"}, {"a.txt", "The PRINTER is offline."}}},
        {"equal passages come in store order", "router", 4,
         {{"a.txt", "Restart the router."}, {"b.txt", "Restart the router."}}},
        {"limit", "router printer", 1, {{"b.txt", "printer printer printer jam"}}},
        {"limit 0", "router", 0, {}},
        {"no passage holds the term", "scanner", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.search(c.query, c.limit), c.found);
    }
    EXPECT_TRUE(Knowledge().search("printer", 4).empty());
}

TEST(KnowledgeSearch, FourBestOfTenBestFirst) {
    std::vector<std::string> passages;
    // Passage i holds "modem" i + 1 times among nine other words: the more, the higher.
    for (int i = 0; i < 10; ++i) {
        std::string text;
        for (int k = 0; k <= i; ++k) text += "modem ";
        // Fills the passage up to ten words, so length favours none and only the count of "modem"
        // ranks them. Passage 0 has one "modem" and nine others, passage 9 has ten and no others.
        for (int k = i; k < 9; ++k) text += fmt::format("word{} ", k);
        passages.push_back(text);
    }
    const Knowledge store = store_of({{"m", passages}});
    const std::vector<Excerpt> found = store.search("modem", 4);
    ASSERT_EQ(found.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(found[i].text, passages[9 - i]);
}

TEST(KnowledgeSearch, PassageOfAMissingSourceHasAnEmptyName) {
    // No source has id 7, yet its passage is still found. Both passages have two terms with one
    // "beta", so their scores are equal and store order decides.
    const Knowledge store({{1, "a", "TXT", 0, 1, 0}}, {{1, "alpha beta"}, {7, "beta gamma"}}, 7);
    EXPECT_EQ(store.search("beta", 4), (std::vector<Excerpt>{{"a", "alpha beta"}, {"", "beta gamma"}}));
}

// The search as defined, passage by passage, without any index.
std::vector<Excerpt> plain_search(const Knowledge& store, std::string_view query, std::size_t limit) {
    const Terms q = tokenize(query);
    const std::vector<Chunk>& chunks = store.chunks();
    if (q.empty() || chunks.empty()) return {};
    std::vector<Terms> terms;
    double total = 0;
    for (const Chunk& c : chunks) {
        terms.push_back(tokenize(c.text));
        total += static_cast<double>(terms.back().size());
    }
    const double n = static_cast<double>(chunks.size());
    const double avgdl = total / std::max(n, 1.0);
    std::vector<std::pair<double, std::size_t>> kept;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        double score = 0;
        const double dl = static_cast<double>(terms[i].size());
        // Walks the query with its repeats, so a term written twice is added twice, as bm25_score
        // does.
        for (const std::string& t : q) {
            const double tf = static_cast<double>(std::ranges::count(terms[i], t));
            if (tf == 0) continue;
            // Counts passages that hold the term, not its uses: three uses in one passage still
            // make df 1.
            const double df = static_cast<double>(std::ranges::count_if(terms, [&](const Terms& ts) {
                return std::ranges::find(ts, t) != ts.end();
            }));
            const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
            // An average below one term is taken as 1. With three passages holding one term in
            // total, avgdl would be 0.33, or 0 if none held any, and the division would blow up.
            score += idf * tf * (1.4 + 1) / (tf + 1.4 * (1 - 0.75 + 0.75 * dl / std::max(avgdl, 1.0)));
        }
        if (score > 0) kept.emplace_back(score, i);
    }
    // Pairs were added in store order and the sort is stable, so equal scores keep that order,
    // which search has to match.
    std::ranges::stable_sort(kept, [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<Excerpt> out;
    for (std::size_t k = 0; k < std::min(limit, kept.size()); ++k) {
        const Chunk& c = chunks[kept[k].second];
        const auto s = std::ranges::find(store.sources(), c.source, &Source::id);
        out.push_back({s == store.sources().end() ? "" : s->name, c.text});
    }
    return out;
}

TEST(KnowledgeSearch, IndexedSearchEqualsThePlainDefinitionOverRandomStores) {
    // Mixes spellings that fold to one term, stop words, single letters, a hyphenated word and
    // non-ASCII words. The list is short, so queries and passages often share terms.
    const std::vector<std::string> vocabulary = {
        "printer", "Printer", "PRINTER", "router", "reset", "wi-fi", "error404", "the", "is", "how", "a", "x",
        "\xc3\x84NDERN", "\xc3\xa4ndern", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\x90\xd7\xaa", "driver", "update",
        "cable", "screen", "login", "vpn", "spooler", "queue", "toner", "paper", "jam", "offline", "network"};
    const std::vector<std::string> glue = {" ", "  ", ", ", ". ", "\n", "'s ", "-", "?"};
    // The trace names the seed that failed. The distributions are not fixed by the C++ standard,
    // so another standard library may build other stores from the same seed.
    for (unsigned seed = 1; seed <= 25; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
        };
        auto text = [&](int max_words) {
            std::string out;
            // Zero words is allowed, so empty passages and empty queries come up too.
            const int words = std::uniform_int_distribution<int>(0, max_words)(random);
            for (int w = 0; w < words; ++w) out += pick(vocabulary) + pick(glue);
            return out;
        };
        auto check = [&](const Knowledge& store) {
            for (int q = 0; q < 6; ++q) {
                const std::string query = text(5);
                const std::size_t limit = std::uniform_int_distribution<std::size_t>(0, 6)(random);
                // ASSERT_EQ leaves only this lambda when it fails; the steps after it still run
                // and may report further failures.
                ASSERT_EQ(store.search(query, limit), plain_search(store, query, limit)) << query << " limit " << limit;
            }
        };
        Knowledge store;
        std::vector<Knowledge> copies;
        for (int step = 0; step < 30; ++step) {
            // Of ten values, six add a source, three remove one and one takes a copy, so stores
            // tend to grow while still losing passages.
            const int action = std::uniform_int_distribution<int>(0, 9)(random);
            if (action < 6) {
                std::vector<std::string> passages;
                const int count = std::uniform_int_distribution<int>(0, 5)(random);
                for (int p = 0; p < count; ++p) passages.push_back(text(12));
                // A few names, so that adding often replaces a source of the same name.
                store.add_source(fmt::format("doc{}", std::uniform_int_distribution<int>(0, 7)(random)), "TXT", passages,
                                 0, 0);
            } else if (action < 9) {
                // The range includes 0 and next_id + 1, which no source holds, as well as ids
                // already removed. Removing one of those must leave the search as it was.
                const std::uint32_t id = std::uniform_int_distribution<std::uint32_t>(0, store.next_id() + 1)(random);
                store.remove_source(id);
            } else {
                copies.push_back(store);  // shares the index until one of them changes
            }
            // Checking after every step shows which change broke the index. It draws from the same
            // generator, so altering the number of queries changes all later steps.
            check(store);
        }
        // Copies taken along the way still answer for their own passages.
        for (const Knowledge& copy : copies) check(copy);
        // A store made from the same parts (as loading makes it) indexes them the same way.
        check(Knowledge(store.sources(), store.chunks(), store.next_id()));
        // A failed write or read makes value() throw, which fails the test.
        check(Knowledge::read_json(store.to_json().value()).value());
    }
}

}  // namespace
}  // namespace ai::knowledge
