/*
 * Keeps the search index in step with the store's passages as they are appended or removed.
 * Passages are known only by position, so both functions must see the same order as the store's
 * chunks. Removal renumbers the later passages, while term ids stay, even for a term whose list is
 * now empty.
 */
#include "ai/knowledge_index.h"

#include <algorithm>

namespace ai::knowledge {

void index_append(SearchIndex& index, std::span<const Chunk> chunks) {
    std::vector<std::string> terms;
    for (const Chunk& chunk : chunks) {
        const auto position = static_cast<std::uint32_t>(index.lengths.size());
        terms = tokenize(chunk.text);
        index.lengths.push_back(static_cast<std::uint32_t>(terms.size()));
        index.total_length += terms.size();
        std::ranges::sort(terms);
        for (std::size_t i = 0; i < terms.size();) {
            std::size_t end = i + 1;
            while (end < terms.size() && terms[end] == terms[i]) ++end;
            // A new term's id is the next free place in `postings`, so its list must be added at
            // once.
            auto [it, added] = index.term_ids.try_emplace(std::move(terms[i]), static_cast<std::uint32_t>(index.postings.size()));
            if (added) index.postings.emplace_back();
            index.postings[it->second].push_back({position, static_cast<std::uint32_t>(end - i)});
            i = end;
        }
    }
}

void index_remove(SearchIndex& index, const std::vector<bool>& removed) {
    // Where each kept passage moves to.
    std::vector<std::uint32_t> moved_to(index.lengths.size());
    std::uint32_t next = 0;
    for (std::size_t p = 0; p < index.lengths.size(); ++p) {
        if (removed[p]) {
            index.total_length -= index.lengths[p];
        } else {
            moved_to[p] = next;
            index.lengths[next++] = index.lengths[p];
        }
    }
    index.lengths.resize(next);
    for (std::vector<Posting>& list : index.postings) {
        // Erasing comes before renumbering, since `removed` goes by old positions. With the middle
        // of three passages removed, position 2 becomes 1.
        std::erase_if(list, [&](const Posting& posting) { return removed[posting.position]; });
        for (Posting& posting : list) posting.position = moved_to[posting.position];
    }
}

}  // namespace ai::knowledge
