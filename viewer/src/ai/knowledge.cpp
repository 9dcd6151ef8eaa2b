#include "ai/knowledge.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/knowledge_index.h"
#include "applog.h"
#include "config.h"
#include "storage.h"
#include "unicode.h"

namespace ai::knowledge {

namespace {

json_read::ReaderPtr source_reader(Source& s) {
    using json_read::Need;
    return json_read::record("Source", {
                                           {"id", Need::Required, [&s] { return json_read::u32(s.id); }},
                                           {"name", Need::Required, [&s] { return json_read::string(s.name); }},
                                           {"kind", Need::Required, [&s] { return json_read::string(s.kind); }},
                                           {"added", Need::Required, [&s] { return json_read::u64(s.added); }},
                                           {"chunks", Need::Required, [&s] { return json_read::u64(s.chunks); }},
                                           {"chars", Need::Required, [&s] { return json_read::u64(s.chars); }},
                                       });
}

json_read::ReaderPtr chunk_reader(Chunk& c) {
    using json_read::Need;
    return json_read::record("Chunk", {
                                          {"source", Need::Required, [&c] { return json_read::u32(c.source); }},
                                          {"text", Need::Required, [&c] { return json_read::string(c.text); }},
                                      });
}

// The index of the empty store, shared by every store that has no passages yet; being shared, it
// is copied before any change (own_index), so it stays empty.
const std::shared_ptr<SearchIndex>& empty_index() {
    static const std::shared_ptr<SearchIndex> empty = std::make_shared<SearchIndex>();
    return empty;
}

std::shared_ptr<SearchIndex> index_of(const std::vector<Chunk>& chunks) {
    if (chunks.empty()) return empty_index();
    auto index = std::make_shared<SearchIndex>();
    index_append(*index, chunks);
    return index;
}

}  // namespace

Knowledge::Knowledge() : index_(empty_index()) {}

Knowledge::Knowledge(std::vector<Source> sources, std::vector<Chunk> chunks, std::uint32_t next_id)
    : sources_(std::move(sources)), chunks_(std::move(chunks)), next_id_(next_id), index_(index_of(chunks_)) {}

Knowledge::Knowledge(const Knowledge&) = default;
Knowledge& Knowledge::operator=(const Knowledge&) = default;

// A store moved from is left empty, index included.
Knowledge::Knowledge(Knowledge&& other) noexcept
    : sources_(std::exchange(other.sources_, {})),
      chunks_(std::exchange(other.chunks_, {})),
      next_id_(std::exchange(other.next_id_, 0)),
      index_(std::exchange(other.index_, empty_index())) {}

Knowledge& Knowledge::operator=(Knowledge&& other) noexcept {
    if (this != &other) {
        sources_ = std::exchange(other.sources_, {});
        chunks_ = std::exchange(other.chunks_, {});
        next_id_ = std::exchange(other.next_id_, 0);
        index_ = std::exchange(other.index_, empty_index());
    }
    return *this;
}

Knowledge::~Knowledge() = default;

bool Knowledge::operator==(const Knowledge& other) const {
    return next_id_ == other.next_id_ && sources_ == other.sources_ && chunks_ == other.chunks_;
}

SearchIndex& Knowledge::own_index() {
    // Only this store holds an unshared index, so no other thread reads it while it changes;
    // copies of the store made under its lock share the old one until they are dropped.
    if (index_.use_count() > 1) index_ = std::make_shared<SearchIndex>(*index_);
    return *index_;
}

std::filesystem::path Knowledge::default_path() { return protocol::data_path(store_file); }

Knowledge Knowledge::load(const std::filesystem::path& path) {
    protocol::remove_stale_temporaries(path);
    protocol::Result<std::string> text = protocol::read_text_file(path);
    if (!text) {
        if (text.error().kind != protocol::ErrorKind::NotFound) (void)protocol::set_aside_bad(path, text.error().text);
        return {};
    }
    json_read::Result<Knowledge> read = read_json(*text);
    if (!read) {
        (void)protocol::set_aside_bad(path, read.error().text());
        return {};
    }
    return std::move(*read);
}

std::expected<void, std::string> Knowledge::write(const std::filesystem::path& path) const {
    std::expected<std::string, std::string> text = to_json();
    if (!text) return std::unexpected(std::move(text.error()));
    protocol::Result<void> written = protocol::write_file_atomic(path, *text, 0600);
    if (!written) return std::unexpected(std::move(written.error().text));
    return {};
}

std::expected<void, std::string> Knowledge::save(const std::filesystem::path& path) const {
    std::expected<void, std::string> written = write(path);
    if (!written) applog::warn("couldn't save {}: {}", path.string(), written.error());
    return written;
}

std::expected<void, std::string> SharedKnowledge::save_change() {
    std::expected<void, std::string> saved = store.save();
    if (on_saved) on_saved(saved);
    return saved;
}

Source Knowledge::add_source(std::string name, std::string kind, std::vector<std::string> passages,
                             std::uint64_t chars, std::uint64_t added) {
    // Every text is kept as valid UTF-8 (bad bytes as U+FFFD), as the file will hold it.
    auto valid = [](std::string& text) {
        if (!unicode::is_valid(text)) text = unicode::lossy(text);
    };
    valid(name);
    valid(kind);
    for (std::string& text : passages) valid(text);
    const auto same_name = std::ranges::find(sources_, name, &Source::name);
    if (same_name != sources_.end()) remove_source(same_name->id);
    next_id_ += 1;
    Source source{next_id_, std::move(name), std::move(kind), added, passages.size(), chars};
    const std::size_t first = chunks_.size();
    chunks_.reserve(first + passages.size());
    for (std::string& text : passages) chunks_.push_back({source.id, std::move(text)});
    index_append(own_index(), std::span(chunks_).subspan(first));
    sources_.push_back(source);
    return source;
}

void Knowledge::remove_source(std::uint32_t id) {
    std::erase_if(sources_, [id](const Source& s) { return s.id == id; });
    std::vector<bool> removed(chunks_.size());
    bool any = false;
    for (std::size_t p = 0; p < chunks_.size(); ++p) {
        removed[p] = chunks_[p].source == id;
        any = any || removed[p];
    }
    if (!any) return;
    std::erase_if(chunks_, [id](const Chunk& c) { return c.source == id; });
    index_remove(own_index(), removed);
}

std::expected<std::string, std::string> Knowledge::to_json() const {
    nlohmann::ordered_json source_list = nlohmann::ordered_json::array();
    for (const Source& s : sources_) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = s.id;
        item["name"] = s.name;
        item["kind"] = s.kind;
        item["added"] = s.added;
        item["chunks"] = s.chunks;
        item["chars"] = s.chars;
        source_list.push_back(std::move(item));
    }
    nlohmann::ordered_json chunk_list = nlohmann::ordered_json::array();
    for (const Chunk& c : chunks_) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["source"] = c.source;
        item["text"] = c.text;
        chunk_list.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["sources"] = std::move(source_list);
    root["chunks"] = std::move(chunk_list);
    root["next_id"] = next_id_;
    try {
        // A byte that isn't UTF-8 is written as U+FFFD: one bad text must not make every save fail.
        return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

json_read::Result<Knowledge> Knowledge::read_json(std::string_view text) {
    json_read::Result<Knowledge> read = json_read::read<Knowledge>(text, [](Knowledge& k) {
        using json_read::Need;
        return json_read::record(
            "Knowledge", {
                             {"sources", Need::Required, [&k] { return json_read::list(k.sources_, source_reader); }},
                             {"chunks", Need::Required, [&k] { return json_read::list(k.chunks_, chunk_reader); }},
                             {"next_id", Need::Optional, [&k] { return json_read::u32(k.next_id_); }},
                         });
    });
    if (read) read->index_ = index_of(read->chunks_);
    return read;
}

}  // namespace ai::knowledge
