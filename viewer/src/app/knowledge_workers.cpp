/*
 * Runs a knowledge import from the click to its final status text. The two start functions wrap a
 * thread body with their own copies of the shared state and pass it to one common starter, which
 * raises the busy flag and hands the body to the worker starter. On its thread the body reads
 * without the store's lock, adds and saves under it, then leaves its result in the status slot.
 * Each way out ends by clearing the flag and asking for a repaint.
 */
#include "app/knowledge_workers.h"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ai/knowledge_import.h"
#include "app/unsaved.h"
#include "threads.h"
#include "unicode.h"

namespace app {

namespace {

using ai::knowledge::Document;
using ai::knowledge::Source;

std::string added_text(const Source& source) { return fmt::format("Added {} ({} passages)", source.name, source.chunks); }

// Adds the prepared document to the shared store under its lock.
Source add_to_store(const KnowledgeImport& shared, Document document) {
    // Held for this one add; the reading came before, so a slow document doesn't keep the settings
    // page waiting for the store.
    std::lock_guard lock(shared.knowledge->mutex);
    return ai::knowledge::add_prepared(shared.knowledge->store, std::move(document));
}

// Saves the shared store under its lock: the store keeps the change whatever the outcome, and a
// failure is made good later by the App (SharedKnowledge::on_saved).
std::expected<void, std::string> save_store(const KnowledgeImport& shared) {
    std::lock_guard lock(shared.knowledge->mutex);
    return shared.knowledge->save_change();
}

// The failed save's text, which stands in for the "Added …" notes: what was added isn't on disk.
std::string not_saved_text(const std::string& error) {
    return save_failed_text(ai::knowledge::store_file, error);
}

void show(const KnowledgeImport& shared, std::string text) {
    shared.status.put(std::move(text));
    shared.context->request_repaint();
}

// Called last, after any final text is put: once the flag is off another import may start and
// write to the same status.
void finish(const KnowledgeImport& shared) {
    shared.busy->store(false);
    shared.context->request_repaint();
}

bool start(const KnowledgeImport& shared, std::function<void()> body, const StartWorker& start_worker) {
    // Set on the caller's thread before the worker exists; set inside the body, it would leave a
    // gap in which a second click gets through.
    shared.busy->store(true);
    // Captures a copy, because it may run on the worker long after this function has returned.
    auto stopped = [shared](const std::string& message) {
        shared.status.put(protocol::stopped_text(message));
        finish(shared);
    };
    if (!start_worker || !start_worker(protocol::with_failure(std::move(body), std::move(stopped)))) {
        shared.status.put(std::string(import_not_started_text));
        finish(shared);
        return false;
    }
    return true;
}

}  // namespace

bool spawn_worker(std::function<void()> body) { return protocol::try_spawn_detached("", std::move(body)); }

platform::desktop::PickerRequest knowledge_picker_request() {
    return {"Add documents to the knowledge base",
            {{"Documents", {"pdf", "docx", "txt", "md", "html", "htm", "csv"}}}};
}

void add_files_thread_main(KnowledgeImport shared, PickFiles pick) {
    // Without a picker there is nothing to choose from: as if cancelled.
    const std::optional<std::vector<std::filesystem::path>> chosen =
        pick ? pick(knowledge_picker_request()) : std::nullopt;
    // A cancelled picker leaves the store and the last status as they were.
    if (!chosen) {
        finish(shared);
        return;
    }
    struct Note {
        std::string text;
        bool added;
    };
    std::vector<Note> notes;
    for (const std::filesystem::path& path : *chosen) {
        show(shared, fmt::format("Reading {}…", unicode::lossy(path.native())));
        std::expected<Document, std::string> document = ai::knowledge::read_document(path, shared.limits);
        if (document) notes.push_back({added_text(add_to_store(shared, std::move(*document))), true});
        else notes.push_back({std::move(document.error()), false});
    }
    // One save covers the whole batch, so its outcome applies to every added file alike.
    const std::expected<void, std::string> saved = save_store(shared);
    if (!saved) {
        // The files that couldn't be read keep their notes after the save's.
        std::erase_if(notes, [](const Note& note) { return note.added; });
        // With a.pdf added, b.pdf unreadable and the save failed, the status reads: the save's
        // error · b.pdf's error.
        notes.insert(notes.begin(), Note{not_saved_text(saved.error()), false});
    }
    std::string status;
    for (const Note& note : notes) {
        if (!status.empty()) status += " · ";
        status += note.text;
    }
    shared.status.put(std::move(status));
    finish(shared);
}

void add_link_thread_main(std::string address, KnowledgeImport shared, std::chrono::milliseconds timeout) {
    std::expected<Document, std::string> page = ai::knowledge::read_link(address, timeout);
    std::string result;
    if (page) {
        result = added_text(add_to_store(shared, std::move(*page)));
        // The save's error replaces the "Added" text.
        if (const std::expected<void, std::string> saved = save_store(shared); !saved) result = not_saved_text(saved.error());
    } else {
        result = std::move(page.error());
    }
    shared.status.put(std::move(result));
    finish(shared);
}

bool start_add_files(const KnowledgeImport& shared, PickFiles pick, const StartWorker& start_worker) {
    // The body owns copies of everything it uses, since the caller's references may be gone when
    // it runs.
    return start(shared, [shared, pick = std::move(pick)] { add_files_thread_main(shared, pick); }, start_worker);
}

bool start_add_link(const KnowledgeImport& shared, std::string address, const StartWorker& start_worker) {
    return start(shared, [shared, address = std::move(address)] { add_link_thread_main(address, shared); },
                 start_worker);
}

}  // namespace app
