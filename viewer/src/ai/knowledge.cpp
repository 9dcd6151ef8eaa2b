#include "ai/knowledge.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "config.h"
#include "storage.h"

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

}  // namespace

std::filesystem::path Knowledge::default_path() { return protocol::data_path("knowledge.json"); }

Knowledge Knowledge::load(const std::filesystem::path& path) {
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

std::expected<void, std::string> Knowledge::save(const std::filesystem::path& path) const {
    std::expected<std::string, std::string> text = to_json();
    if (!text) return std::unexpected(text.error());
    protocol::Result<void> written = protocol::write_file_atomic(path, *text, 0644);
    if (!written) return std::unexpected(written.error().text);
    return {};
}

void Knowledge::remove_source(std::uint32_t id) {
    std::erase_if(sources, [id](const Source& s) { return s.id == id; });
    std::erase_if(chunks, [id](const Chunk& c) { return c.source == id; });
}

std::expected<std::string, std::string> Knowledge::to_json() const {
    nlohmann::ordered_json source_list = nlohmann::ordered_json::array();
    for (const Source& s : sources) {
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
    for (const Chunk& c : chunks) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["source"] = c.source;
        item["text"] = c.text;
        chunk_list.push_back(std::move(item));
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["sources"] = std::move(source_list);
    root["chunks"] = std::move(chunk_list);
    root["next_id"] = next_id;
    try {
        return root.dump();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

json_read::Result<Knowledge> Knowledge::read_json(std::string_view text) {
    return json_read::read<Knowledge>(text, [](Knowledge& k) {
        using json_read::Need;
        return json_read::record(
            "Knowledge", {
                             {"sources", Need::Required, [&k] { return json_read::list(k.sources, source_reader); }},
                             {"chunks", Need::Required, [&k] { return json_read::list(k.chunks, chunk_reader); }},
                             {"next_id", Need::Optional, [&k] { return json_read::u32(k.next_id); }},
                         });
    });
}

}  // namespace ai::knowledge
