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

// Indexes passages appended at the end of the store (their positions follow the ones indexed).
void index_append(SearchIndex& index, std::span<const Chunk> chunks);
// Drops the passages whose flag is set (one flag per indexed position) and moves the later ones up.
void index_remove(SearchIndex& index, const std::vector<bool>& removed);

}  // namespace ai::knowledge
