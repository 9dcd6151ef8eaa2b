// The knowledge store (knowledge.json): the supporter's documents, web pages and session notes
// cut into passages for the assistant's local search.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.h"

namespace ai::knowledge {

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

struct Knowledge {
    std::vector<Source> sources;  // in the order they were added
    std::vector<Chunk> chunks;    // the passages of one source together, in document order
    std::uint32_t next_id = 0;    // the last id handed out

    // The data folder's knowledge.json.
    static std::filesystem::path default_path();

    // Reads the file; a missing or invalid one gives the empty store. A file that exists but
    // can't be read or parsed is kept as "knowledge.json.bad" (with a WARN line) first.
    static Knowledge load(const std::filesystem::path& path = default_path());
    // Writes the compact JSON whole, atomically; the error text on failure.
    std::expected<void, std::string> save(const std::filesystem::path& path = default_path()) const;

    // Removes every source with the id and all chunks that name it; `next_id` stays.
    void remove_source(std::uint32_t id);

    // Compact JSON: {"sources":[...],"chunks":[...],"next_id":N}, no blank or line feed.
    std::expected<std::string, std::string> to_json() const;
    // Reads the text strictly: "sources" and "chunks" required, "next_id" optional; every key of
    // a source and a chunk required; unknown keys skipped; arrays of values accepted too.
    static json_read::Result<Knowledge> read_json(std::string_view text);

    bool operator==(const Knowledge&) const = default;
};

// The program's one store, shared by the App, the knowledge page's workers, the session windows'
// assistant requests and the session-summary worker. Hold the mutex only for short steps.
struct SharedKnowledge {
    std::mutex mutex;
    Knowledge store;
};
using KnowledgeHandle = std::shared_ptr<SharedKnowledge>;

}  // namespace ai::knowledge
