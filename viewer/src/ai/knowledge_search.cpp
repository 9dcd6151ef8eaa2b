// Local BM25 search over the knowledge store's passages, read from the index the store keeps.

#include <algorithm>
#include <array>
#include <cmath>

#include "ai/knowledge.h"
#include "ai/knowledge_index.h"
#include "unicode.h"
#include "viewer.h"

namespace ai::knowledge {

namespace {

// Common English and Hebrew words that say nothing about a passage. "a" and "i" never decide
// anything, since one-letter words are dropped first.
constexpr std::array<std::string_view, 37> stop_words = {
    "the", "a", "an", "and", "or", "to", "of", "in", "on", "for", "is", "are", "it", "this", "that", "with",
    "be", "as", "at", "by", "i", "you", "my", "your", "we", "can", "do", "how", "what",
    "\xd7\x90\xd7\xaa",              // את
    "\xd7\xa9\xd7\x9c",              // של
    "\xd7\xa2\xd7\x9c",              // על
    "\xd7\xa2\xd7\x9d",              // עם
    "\xd7\x96\xd7\x94",              // זה
    "\xd7\x9c\xd7\x90",              // לא
    "\xd7\x9e\xd7\x94",              // מה
    "\xd7\x90\xd7\x99\xd7\x9a",      // איך
};

bool is_stop_word(std::string_view term) { return std::ranges::find(stop_words, term) != stop_words.end(); }

// The full lower-case mapping of the whole piece (context-dependent forms such as the final
// sigma included); ASCII pieces take the short way, which maps them the same.
std::string lower_piece(std::string_view piece, bool ascii) {
    if (!ascii) return viewer::lower_case(piece);
    std::string out(piece);
    for (char& c : out) c = viewer::ascii_lower(c);
    return out;
}

double idf(std::size_t passage_count, std::size_t df) {
    const double n = static_cast<double>(passage_count);
    const double d = static_cast<double>(df);
    return std::log((n - d + 0.5) / (d + 0.5) + 1.0);
}

double share(double idf_value, double tf, double dl, double average_length, double k1, double b) {
    return idf_value * tf * (k1 + 1.0) / (tf + k1 * (1.0 - b + b * dl / std::max(average_length, 1.0)));
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> terms;
    auto finish = [&](std::size_t begin, std::size_t end, bool ascii) {
        if (begin == end) return;
        std::string term = lower_piece(text.substr(begin, end - begin), ascii);
        if ((ascii ? term.size() : unicode::count_chars(term)) < 2 || is_stop_word(term)) return;
        terms.push_back(std::move(term));
    };
    std::size_t begin = 0;
    bool ascii = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const std::optional<char32_t> c = unicode::decode_at(text, pos);
        if (c && viewer::is_letter_or_digit(*c)) {
            ascii = ascii && *c < 0x80;
            continue;
        }
        // A separator (a byte that isn't UTF-8 counts as one) ends the piece before it.
        finish(begin, at, ascii);
        begin = pos;
        ascii = true;
    }
    finish(begin, text.size(), ascii);
    return terms;
}

PassageScores bm25_score(std::span<const TermPostings> query, std::span<const std::uint32_t> lengths,
                         std::size_t passage_count, double average_length, double k1, double b) {
    PassageScores out{std::vector<double>(lengths.size(), 0.0), {}};
    double* const scores = out.scores.data();
    for (const TermPostings& term : query) {
        if (term.postings.empty()) continue;
        const double term_idf = idf(passage_count, term.document_frequency);
        for (const Posting& posting : term.postings) {
            double& score = scores[posting.position];
            if (score == 0.0) out.matched.push_back(posting.position);
            score += share(term_idf, static_cast<double>(posting.count), static_cast<double>(lengths[posting.position]),
                           average_length, k1, b);
        }
    }
    return out;
}

double bm25_score(const std::vector<std::string>& passage_terms, const std::vector<std::string>& query_terms,
                  const DocumentFrequencies& document_frequencies, std::size_t passage_count, double average_length,
                  double k1, double b) {
    // The passage as a store of one: each query term's count in it, with its document frequency.
    std::vector<Posting> counts(query_terms.size());
    std::vector<TermPostings> query(query_terms.size());
    for (std::size_t i = 0; i < query_terms.size(); ++i) {
        counts[i].count = static_cast<std::uint32_t>(std::ranges::count(passage_terms, query_terms[i]));
        if (counts[i].count == 0) continue;
        const auto found = document_frequencies.find(query_terms[i]);
        query[i] = {std::span(&counts[i], 1), found == document_frequencies.end() ? 0 : found->second};
    }
    const auto length = static_cast<std::uint32_t>(passage_terms.size());
    return bm25_score(query, std::span(&length, 1), passage_count, average_length, k1, b).scores[0];
}

std::vector<Excerpt> excerpts(const Knowledge& store, const std::vector<std::size_t>& positions) {
    std::vector<Excerpt> out;
    out.reserve(positions.size());
    for (const std::size_t position : positions) {
        const Chunk& chunk = store.chunks()[position];
        const auto source = std::ranges::find(store.sources(), chunk.source, &Source::id);
        out.push_back({source == store.sources().end() ? std::string() : source->name, chunk.text});
    }
    return out;
}

std::vector<Excerpt> Knowledge::search(std::string_view query, std::size_t limit) const {
    const std::vector<std::string> query_terms = tokenize(query);
    if (query_terms.empty() || chunks_.empty()) return {};
    const SearchIndex& ix = *index_;
    const std::size_t n = chunks_.size();
    const double average_length = static_cast<double>(ix.total_length) / std::max(static_cast<double>(n), 1.0);

    std::vector<TermPostings> terms(query_terms.size());
    for (std::size_t i = 0; i < query_terms.size(); ++i) {
        if (const auto found = ix.term_ids.find(query_terms[i]); found != ix.term_ids.end()) {
            const std::vector<Posting>& list = ix.postings[found->second];
            terms[i] = {list, list.size()};
        }
    }
    PassageScores scored = bm25_score(terms, ix.lengths, n, average_length);
    const std::vector<double>& scores = scored.scores;
    std::vector<std::size_t>& matched = scored.matched;
    // Highest score first; equal scores in store order, as a stable sort of the store would give.
    auto before = [&](std::size_t x, std::size_t y) { return scores[x] != scores[y] ? scores[x] > scores[y] : x < y; };
    const std::size_t count = std::min(limit, matched.size());
    std::partial_sort(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(count), matched.end(), before);
    matched.resize(count);
    return excerpts(*this, matched);
}

}  // namespace ai::knowledge
