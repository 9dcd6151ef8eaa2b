// The knowledge base's import workers: files chosen in the desktop's file picker, and one web
// page. Each runs on an unnamed thread of its own, reads and cuts its documents without the
// store's lock and takes the lock only to add each finished source and to save, so that a
// session note or a Remove made meanwhile stays in the store.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/knowledge.h"
#include "ai/knowledge_import.h"
#include "desktop.h"
#include "gui/context.h"
#include "gui/result_slot.h"

namespace app {

// The desktop's file picker for several files: the chosen paths, or absent when cancelled.
using PickFiles =
    std::function<std::optional<std::vector<std::filesystem::path>>(const platform::desktop::PickerRequest&)>;

// Starts a body on an unnamed worker thread, detached; false when no thread could be started.
using StartWorker = std::function<bool(std::function<void()>)>;
// The program's own way: a thread through the project's thread helper.
bool spawn_worker(std::function<void()> body);

// What the settings page shares with its import workers.
struct KnowledgeImport {
    ai::knowledge::KnowledgeHandle knowledge;
    // The last progress or result text; each new text replaces the one before.
    gui::ResultSlot<std::string> status;
    // Set while an import runs (from the click that starts it until the worker ends).
    std::shared_ptr<std::atomic<bool>> busy;
    gui::ContextHandle context;
    // What reading one document may take.
    ai::knowledge::ReadLimits limits;
};

// The picker the file import opens: "Add documents to the knowledge base", one filter.
platform::desktop::PickerRequest knowledge_picker_request();

// Opens the picker, then imports the chosen files in order: "Reading {path}…" before each, and
// at the end the notes of all files ("Added {} ({} passages)" or the error text) joined by " · ",
// after one save. When that save fails, "Couldn't save knowledge.json: {error}" stands first in
// place of the "Added" notes. A cancelled picker changes nothing but the busy flag, which every
// way out clears.
void add_files_thread_main(KnowledgeImport shared, PickFiles pick);

// Fetches the page and cuts its text without the store's lock, then adds it to the store as it is
// then and saves; the status becomes "Added {} ({} passages)", "Couldn't save knowledge.json:
// {error}" when the save failed, or the import's error text, and the busy flag is cleared.
void add_link_thread_main(std::string address, KnowledgeImport shared,
                          std::chrono::milliseconds timeout = ai::knowledge::link_timeout);

// Start the workers after setting the busy flag, so that a second click can't start a second
// import (for the files, while the picker is still open). When no thread can be started the flag
// is cleared again and the status says so; false then. A worker that fails (an exception, a lack
// of memory) is reported as a crash of its thread; the status then says it stopped
// (protocol::stopped_text) and the flag is cleared.
bool start_add_files(const KnowledgeImport& shared, PickFiles pick, const StartWorker& start_worker = spawn_worker);
bool start_add_link(const KnowledgeImport& shared, std::string address, const StartWorker& start_worker = spawn_worker);

// The status shown when an import's thread couldn't be started.
inline constexpr std::string_view import_not_started_text = "Couldn't start the import. Try again.";

}  // namespace app
