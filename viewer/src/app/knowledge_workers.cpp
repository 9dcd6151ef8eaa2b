#include "app/knowledge_workers.h"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ai/knowledge_import.h"
#include "threads.h"
#include "unicode.h"

namespace app {

namespace {

using ai::knowledge::Document;
using ai::knowledge::Source;

std::string added_text(const Source& source) { return fmt::format("Added {} ({} passages)", source.name, source.chunks); }

// Adds the prepared document to the shared store under its lock.
Source add_to_store(const KnowledgeImport& shared, Document document) {
    std::lock_guard lock(shared.knowledge->mutex);
    return ai::knowledge::add_prepared(shared.knowledge->store, std::move(document));
}

// Saves the shared store under its lock; a failure is not reported, the store keeps the change.
void save_store(const KnowledgeImport& shared) {
    std::lock_guard lock(shared.knowledge->mutex);
    (void)shared.knowledge->store.save();
}

void show(const KnowledgeImport& shared, std::string text) {
    shared.status.put(std::move(text));
    shared.context->request_repaint();
}

void finish(const KnowledgeImport& shared) {
    shared.busy->store(false);
    shared.context->request_repaint();
}

bool start(const KnowledgeImport& shared, std::function<void()> body) {
    shared.busy->store(true);
    std::optional<std::thread> thread = protocol::try_spawn("", std::move(body));
    if (!thread) {
        shared.status.put(std::string(import_not_started_text));
        finish(shared);
        return false;
    }
    thread->detach();
    return true;
}

}  // namespace

platform::desktop::PickerRequest knowledge_picker_request() {
    return {"Add documents to the knowledge base",
            {{"Documents", {"pdf", "docx", "txt", "md", "html", "htm", "csv"}}}};
}

void add_files_thread_main(KnowledgeImport shared, PickFiles pick) {
    const std::optional<std::vector<std::filesystem::path>> chosen = pick(knowledge_picker_request());
    if (!chosen) {
        finish(shared);
        return;
    }
    std::string notes;
    for (const std::filesystem::path& path : *chosen) {
        show(shared, fmt::format("Reading {}…", unicode::lossy(path.native())));
        std::expected<Document, std::string> document = ai::knowledge::read_document(path);
        if (!notes.empty()) notes += " · ";
        notes += document ? added_text(add_to_store(shared, std::move(*document))) : document.error();
    }
    save_store(shared);
    shared.status.put(std::move(notes));
    finish(shared);
}

bool start_add_files(const KnowledgeImport& shared, PickFiles pick) {
    return start(shared, [shared, pick = std::move(pick)] { add_files_thread_main(shared, pick); });
}

}  // namespace app
