// The search index the knowledge store keeps beside its passages: every passage's term count and,
// per term, the passages that hold it with how often. The store's own operations keep it equal
// to what tokenizing every passage again would give, so a search reads it instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/knowledge.h"

namespace ai::knowledge {

struct Posting {
    std::uint32_t position = 0;  // the passage's place in the store's chunks
    std::uint32_t count = 0;     // how often the term stands in it
};

struct TermHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view term) const { return std::hash<std::string_view>{}(term); }
};

struct SearchIndex {
    std::unordered_map<std::string, std::uint32_t, TermHash, std::equal_to<>> term_ids;
    std::vector<std::vector<Posting>> postings;  // by term id; positions ascending
    std::vector<std::uint32_t> lengths;          // terms per passage, by position
    std::uint64_t total_length = 0;              // the sum of `lengths`
};

// A query term as the scoring reads it: the passages that hold it, with how often, and how many
// passages of the store do (its document frequency).
struct TermPostings {
    std::span<const Posting> postings;
    std::size_t document_frequency = 0;
};

// Every passage's score, by position, and the positions that hold a query term, in the order
// their first term was scored.
struct PassageScores {
    std::vector<double> scores;
    std::vector<std::size_t> matched;
};

// bm25_score of every passage at once: each query term's share, in query order (a term that
// stands twice counts twice), added to the score of each passage in its postings, `lengths`
// giving the passages' term counts by position. A passage's sum is the one bm25_score gives for
// it, to the last bit: bm25_score is this over a store of one passage.
PassageScores bm25_score(std::span<const TermPostings> query, std::span<const std::uint32_t> lengths,
                         std::size_t passage_count, double average_length, double k1 = bm25_k1, double b = bm25_b);

// Indexes passages appended at the end of the store (their positions follow the ones indexed).
void index_append(SearchIndex& index, std::span<const Chunk> chunks);
// Drops the passages whose flag is set (one flag per indexed position) and moves the later ones up.
void index_remove(SearchIndex& index, const std::vector<bool>& removed);

}  // namespace ai::knowledge
