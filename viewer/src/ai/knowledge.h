// The knowledge store (knowledge.json): the supporter's documents, web pages and session notes
// cut into passages for the assistant's local search.
//
// The store changes only through its own operations (add_source, remove_source, and loading),
// which keep the search index beside the passages up to date; sources and passages are read
// through const accessors. Code that imports or summarises documents goes through add_source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_read.h"

namespace ai::knowledge {

// The store's file in the data folder.
inline constexpr std::string_view store_file = "knowledge.json";

struct Source {
    std::uint32_t id = 0;
    std::string name;  // file name, web address or summary title; the replacement key
    std::string kind;  // upper-case file extension, "WEB" or "SESSION"
    std::uint64_t added = 0;   // Unix seconds
    std::uint64_t chunks = 0;  // number of its passages
    std::uint64_t chars = 0;   // characters of the document text as it was added

    bool operator==(const Source&) const = default;
};

struct Chunk {
    std::uint32_t source = 0;  // the id of its source
    std::string text;

    bool operator==(const Chunk&) const = default;
};

// One search result: the name of the passage's source and the passage.
struct Excerpt {
    std::string source_name;
    std::string text;

    bool operator==(const Excerpt&) const = default;
};

// The terms and document frequencies of the passages, in store order (knowledge_index.h).
struct SearchIndex;

class Knowledge {
public:
    Knowledge();
    // A store of these parts as they stand (as read from a file, or made by a test).
    Knowledge(std::vector<Source> sources, std::vector<Chunk> chunks, std::uint32_t next_id);
    Knowledge(const Knowledge&);
    Knowledge(Knowledge&&) noexcept;
    Knowledge& operator=(const Knowledge&);
    Knowledge& operator=(Knowledge&&) noexcept;
    ~Knowledge();

    // The imported documents, in the order they were added.
    const std::vector<Source>& sources() const { return sources_; }
    // The passages of all sources; those of one source stand together, in document order.
    const std::vector<Chunk>& chunks() const { return chunks_; }
    // The last source id handed out; 0 in an empty store.
    std::uint32_t next_id() const { return next_id_; }

    // The data folder's knowledge.json.
    static std::filesystem::path default_path();

    // Reads the file; a missing or invalid one gives the empty store. A file that exists but
    // can't be read or parsed is kept beside it first ("knowledge.json.bad", then
    // "knowledge.json.bad.2" and so on, with a WARN line).
    static Knowledge load(const std::filesystem::path& path = default_path());
    // Writes the compact JSON whole, atomically; the error text on failure, which is logged (WARN
    // "couldn't save {path}: {error}").
    std::expected<void, std::string> save(const std::filesystem::path& path = default_path()) const;
    // The same without the log line (for the saves again of a store whose save failed).
    std::expected<void, std::string> write(const std::filesystem::path& path = default_path()) const;

    // Adds a document's passages as a new source: the first source of the same name (byte for
    // byte) is removed first, as remove_source does; the new source gets `next_id` + 1, its
    // passages are appended in order and the source after the others. Bytes of the texts that
    // aren't UTF-8 are kept as U+FFFD. Returns a copy of it.
    Source add_source(std::string name, std::string kind, std::vector<std::string> passages, std::uint64_t chars,
                      std::uint64_t added);
    // Removes every source with the id and all chunks that name it; `next_id` stays.
    void remove_source(std::uint32_t id);

    // Imports (ai/knowledge_import.cpp): the text, file or web page read and cut into passages
    // and added through add_source, logged at INFO; the error text on failure, the store then
    // unchanged. Workers that share the store read and cut without its lock (knowledge_import.h)
    // and take it only to add the result.
    std::expected<Source, std::string> add_document(std::string name, std::string kind, std::string_view text);
    std::expected<Source, std::string> add_file(const std::filesystem::path& path);
    std::expected<Source, std::string> add_link(std::string_view address);

    // The passages that best match the query by BM25, best first, at most `limit`.
    std::vector<Excerpt> search(std::string_view query, std::size_t limit) const;

    // Compact JSON: {"sources":[...],"chunks":[...],"next_id":N}, no blank or line feed.
    std::expected<std::string, std::string> to_json() const;
    // Reads the text strictly: "sources" and "chunks" required, "next_id" optional; every key of
    // a source and a chunk required; unknown keys skipped; arrays of values accepted too.
    static json_read::Result<Knowledge> read_json(std::string_view text);

    // Equal sources, chunks and next_id.
    bool operator==(const Knowledge& other) const;

private:
    // The index to change: copies of a store share one until either of them changes.
    SearchIndex& own_index();

    std::vector<Source> sources_;
    std::vector<Chunk> chunks_;
    std::uint32_t next_id_ = 0;
    std::shared_ptr<SearchIndex> index_;
};

// The program's one store, shared by the App, the knowledge page's workers, the session windows'
// assistant requests and the session-summary worker. Hold the mutex only for short steps.
struct SharedKnowledge {
    std::mutex mutex;
    Knowledge store;
    // Told how each change's save ended (the App keeps a failed one to make it good); set before
    // the store is shared, called with the mutex held.
    std::function<void(const std::expected<void, std::string>&)> on_saved;

    // Saves the store after a change and tells `on_saved`; the caller holds the mutex.
    std::expected<void, std::string> save_change();
};
using KnowledgeHandle = std::shared_ptr<SharedKnowledge>;

// The words of a text as the search sees them: split at every character that is neither
// Alphabetic nor numeric (Nd, Nl, No), each piece lower-cased with the full mapping, pieces of
// fewer than two characters and the stop words dropped; in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

inline constexpr double bm25_k1 = 1.4;
inline constexpr double bm25_b = 0.75;

// Document frequencies by term: how many passages hold the term at least once.
using DocumentFrequencies = std::unordered_map<std::string, std::size_t>;

// One passage's BM25 score for the query: over the query's terms with repeats, the share
// idf × tf × (k1 + 1) / (tf + k1 × (1 − b + b × dl / max(avgdl, 1))) of every term the passage
// holds, with idf = ln((n − df + 0.5) / (df + 0.5) + 1).
double bm25_score(const std::vector<std::string>& passage_terms, const std::vector<std::string>& query_terms,
                  const DocumentFrequencies& document_frequencies, std::size_t passage_count, double average_length,
                  double k1 = bm25_k1, double b = bm25_b);

// The results for ranked passage positions: each position's passage with the name of the first
// source of its id (empty when there is none).
std::vector<Excerpt> excerpts(const Knowledge& store, const std::vector<std::size_t>& positions);

}  // namespace ai::knowledge
