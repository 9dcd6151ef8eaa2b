// The application state of the home window and the owner of everything that lives as long as the
// window: the stores, the open session window and player, and each page's state. Created once
// when the window exists; its update runs once a frame on the UI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/knowledge.h"
#include "ai/provider.h"
#include "app/ai_settings.h"
#include "app/book.h"
#include "app/connect_form.h"
#include "app/home.h"
#include "app/knowledge_settings.h"
#include "app/recordings_page.h"
#include "app/saved_computers.h"
#include "app/services.h"
#include "app/unsaved.h"
#include "app/views.h"
#include "clipboard_ui.h"
#include "config.h"
#include "gui/window.h"

namespace app {

// The audio device names for the voice settings and the session window.
struct AudioDevices {
    std::vector<std::string> microphones;
    std::vector<std::string> speakers;
    // Listed already (App::take_device_lists lists them once).
    bool taken = false;
};

struct App;

// Builds the App once the window exists: the messages log first, then the light style, every
// store and the audio crash guard.
std::unique_ptr<App> create_app(const gui::CreationContext& creation, Services services = real_services());

// What lives as long as the window. Each page keeps what it needs between frames in a member of
// its own type, declared beside the page; the update hands each page its state and the stores and
// services it uses.
struct App final : gui::Application {
    ~App() override;

    // What takes the whole window: the open session window, else the open player.
    std::unique_ptr<SessionView> session;
    std::unique_ptr<PlayerView> player;

    // The stores, loaded at creation and saved when they change (a failed save is shown and made
    // good later): viewer.json, connections.json, ai.json, recording.json's automatic recording,
    // and the knowledge base, shared with the session window's assistant and the import workers.
    protocol::Config config;
    Book book;
    ai::provider::AiConfig ai;
    bool auto_record = false;
    ai::knowledge::KnowledgeHandle knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
    // Filled from `services.list_devices` the first time they are needed (take_device_lists).
    AudioDevices devices;

    // The pages' state, each type declared beside its page: the page shown and the notice, the
    // connect card with the connect in progress, the saved computers' search and rename, the
    // recordings' listing, the AI section's typed key and test, the knowledge section's address
    // and imports.
    HomeWindow home;
    ConnectForm form;
    SavedComputersPage saved_computers;
    RecordingsPage recordings_page;
    AiPage ai_page;
    KnowledgePage knowledge_page;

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
    // Fills `devices` the first time they are needed (the settings page, a session), not at start:
    // listing may wait for the sound system, which the first frame doesn't.
    void take_device_lists();

private:
    friend std::unique_ptr<App> create_app(const gui::CreationContext& creation, Services services);
    // How each store is saved again while its save fails, and the stores that save themselves
    // telling the App how each save ended.
    void track_stores();
    // At the end of each frame: saves again the stores whose save failed when that is due, and
    // keeps the notice (or, in a session, the toast) in step with them.
    void keep_stores_saved(gui::Frame& frame);

    // The stores whose save failed, saved again until they are; shared with the knowledge
    // store's savers on other threads.
    std::shared_ptr<UnsavedStores> unsaved = std::make_shared<UnsavedStores>();
    // The notice a failed save put up: it follows the stores still unsaved and goes once all are
    // saved. Any other notice put in its place stays.
    std::optional<std::string> save_notice;
};

// The light style of the window (colours, rounding, spacing).
void apply_style();

// The display name of a connected computer: its saved name when that isn't blank, else the ID
// in groups of three.
std::string display_name(const Book& book, std::string_view id);

// Home window frame: the side panel and the central panel with the notice and the current page.
void home_window(App& app, gui::Frame& frame);
void central_panel(App& app, gui::Frame& frame);
// The page that `app.home.page` names, each given its state and what it uses.
void home_page(App& app, gui::Frame& frame);

}  // namespace app
