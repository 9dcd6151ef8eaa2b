// The application state of the home window and the owner of everything that lives as long as the
// window: the settings, the stores, the open session window and player, and the workers' result
// slots. Created once when the window exists; its update runs once a frame on the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/knowledge.h"
#include "ai/provider.h"
#include "ai/provider_settings.h"
#include "app/ai_settings.h"
#include "app/book.h"
#include "app/connect_form.h"
#include "app/home.h"
#include "app/recordings_page.h"
#include "app/saved_computers.h"
#include "app/knowledge_settings.h"
#include "app/knowledge_workers.h"
#include "app/services.h"
#include "app/unsaved.h"
#include "app/views.h"
#include "clipboard_ui.h"
#include "config.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "gui/result_slot.h"

namespace app {

struct App final : gui::Application {
    ~App() override;

    std::unique_ptr<SessionView> session;
    std::unique_ptr<PlayerView> player;
    protocol::Config config;
    Book book;
    ai::provider::AiConfig ai;
    // The audio device names, from `services.list_devices` once `take_device_lists` has run.
    std::vector<std::string> microphones;
    std::vector<std::string> speakers;
    bool device_lists_taken = false;
    ai::knowledge::KnowledgeHandle knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
    // The stores whose save failed, saved again until they are; shared with the knowledge
    // store's savers on other threads.
    std::shared_ptr<UnsavedStores> unsaved = std::make_shared<UnsavedStores>();
    // The notice a failed save put up: it follows the stores still unsaved and goes once all are
    // saved. Any other notice put in its place stays.
    std::optional<std::string> save_notice;
    bool auto_record = false;
    // The home window's frame: the page shown and the notice.
    HomeWindow home;
    // The Recordings page: its listing of the folder and the notice a Play left.
    RecordingsPage recordings_page;
    // The connect card: what is typed in it, the key to remember and the connect in progress.
    ConnectForm form;
    // The saved computers' cards: the search text and the card being renamed.
    SavedComputersPage saved_computers;
    // The knowledge section: the address field and what the import workers report.
    KnowledgePage knowledge_page;
    // The AI section: the typed key not yet stored and the connection test.
    AiPage ai_page;

    gui::ContextHandle context;
    Services services;
    // The clipboard, whose calls run on the UI thread: served at the start of every frame.
    std::shared_ptr<clipboard::UiThreadLayer> clipboard;

    void update(gui::Frame& frame) override;
    // Serves the clipboard requests of the session threads, also while the window is minimized.
    void before_frame() override;
    // Starts a connect on its own thread; the result arrives through `form.pending_connect`.
    void connect(const gui::ContextHandle& context, std::string host_id, std::string secret, bool with_password);
    // Copies the audio choices into `config` and saves viewer.json (a failure is logged, shown
    // and made good later, as for every store).
    void save_audio_settings(const AudioChoices& choices);
    // Saves ai.json after the AI settings changed (a failure is logged, shown and made good later).
    void save_ai_settings();
    // Saves recording.json after the automatic-recording setting changed (likewise).
    void save_recording_setting();
    // At the end of each frame: saves again the stores whose save failed when that is due, and
    // keeps the notice (or, in a session, the toast) in step with them.
    void keep_stores_saved(gui::Frame& frame);
    // Fills `microphones` and `speakers` the first time they are needed (the settings page, a
    // session), not at start: listing may wait for the sound system, which the first frame doesn't.
    void take_device_lists();
};

// Builds the App once the window exists: the messages log first, then the light style, every
// store and the audio crash guard.
std::unique_ptr<App> create_app(const gui::CreationContext& creation, Services services = real_services());

// The light style of the window (colours, rounding, spacing).
void apply_style();

// The display name of a connected computer: its saved name when that isn't blank, else the ID
// in groups of three.
std::string display_name(const Book& book, std::string_view id);

// Home window frame: the side panel and the central panel with the notice and the current page.
void home_window(App& app, gui::Frame& frame);
void central_panel(App& app, gui::Frame& frame);
// The page that `app.home.page` names.
void home_page(App& app, gui::Frame& frame);

}  // namespace app
