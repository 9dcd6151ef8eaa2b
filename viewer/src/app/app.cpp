#include "app/app.h"

#include <imgui.h>

#include <fmt/format.h>

#include "app/pages.h"
#include "applog.h"
#include "gui/fonts.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "messages/log.h"
#include "net.h"
#include "recording/settings.h"
#include "session/session.h"
#include "threads.h"
#include "unicode.h"

namespace app {

void apply_style() {
    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = gui::to_vec4(gui::colour::text);
    c[ImGuiCol_WindowBg] = gui::to_vec4(gui::colour::white);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = gui::to_vec4(gui::colour::white);
    c[ImGuiCol_FrameBg] = gui::to_vec4(gui::colour::field_fill);
    c[ImGuiCol_FrameBgHovered] = gui::to_vec4(gui::colour::field_fill);
    c[ImGuiCol_FrameBgActive] = gui::to_vec4(gui::colour::field_fill);
    c[ImGuiCol_ScrollbarBg] = gui::to_vec4(gui::colour::field_fill);
    c[ImGuiCol_Button] = gui::to_vec4(gui::colour::white);
    c[ImGuiCol_ButtonHovered] = gui::to_vec4(gui::colour::hover);
    c[ImGuiCol_ButtonActive] = gui::to_vec4(gui::colour::pressed);
    c[ImGuiCol_Border] = gui::to_vec4(gui::colour::field_border);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_CheckMark] = gui::to_vec4(gui::colour::primary);
    c[ImGuiCol_SliderGrab] = gui::to_vec4(gui::colour::primary);
    c[ImGuiCol_SliderGrabActive] = gui::to_vec4(gui::colour::primary);
    c[ImGuiCol_Header] = gui::to_vec4(gui::colour::selected_fill);
    c[ImGuiCol_HeaderHovered] = gui::to_vec4(gui::colour::hover);
    c[ImGuiCol_HeaderActive] = gui::to_vec4(gui::colour::pressed);
    // The selection colour, made see-through so that selected text stays readable.
    ImVec4 selection = gui::to_vec4(gui::colour::primary);
    selection.w = 0.35f;
    c[ImGuiCol_TextSelectedBg] = selection;
    c[ImGuiCol_NavHighlight] = gui::to_vec4(gui::colour::primary);
    style.FrameBorderSize = 1.0f;
    style.FrameRounding = 8.0f;
    style.GrabRounding = 8.0f;
    style.PopupRounding = 8.0f;
    style.ChildBorderSize = 0.0f;
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(12, 6);
    ImGui::GetStyle() = style;
    gui::set_min_interact_height(34.0f);
    gui::set_link_colour(gui::to_vec4(gui::colour::link));
}

AudioChoices audio_choices(const protocol::Config& config) {
    return AudioChoices{config.audio_input, config.audio_output, config.mic_on, config.speaker_on};
}

std::string display_name(const Book& book, std::string_view id) {
    const Entry* entry = book.find(id);
    if (entry && !unicode::trim(entry->name).empty()) return entry->name;
    return protocol::group_in_threes(id);
}

namespace {

SaveOutcome outcome_of(const protocol::Result<void>& saved) {
    if (saved) return {};
    return std::unexpected(saved.error().text);
}

}  // namespace

void App::track_stores() {
    if (services.store_clock) unsaved = std::make_shared<UnsavedStores>(services.store_clock);
    App* owner = this;  // the App ends the savers (save_all) before it goes
    unsaved->track("viewer.json", [owner] { return outcome_of(owner->config.save("viewer.json")); });
    unsaved->track("connections.json", [owner] { return outcome_of(owner->book.write()); });
    unsaved->track("recording.json", [owner] { return outcome_of(recording::RecordSettings{owner->auto_record}.write()); });
    unsaved->track("ai.json", [owner] { return owner->ai.save(); });
    unsaved->track(std::string(ai::knowledge::store_file), [knowledge = knowledge] {
        std::lock_guard lock(knowledge->mutex);
        return knowledge->store.write();
    });
    book.on_saved = [unsaved = unsaved](const protocol::Result<void>& saved) {
        unsaved->saved("connections.json", outcome_of(saved));
    };
    // Workers save the store on their own threads; the registry is shared with them.
    knowledge->on_saved = [unsaved = unsaved](const SaveOutcome& saved) {
        unsaved->saved(ai::knowledge::store_file, saved);
    };
}

std::unique_ptr<App> create_app(const gui::CreationContext& creation, Services services) {
    // The messages log first, so that the lines of the loads below reach the view.
    messages::init(creation.context);
    apply_style();

    auto app = std::make_unique<App>();
    app->context = creation.context;
    app->services = std::move(services);
    gui::ContextHandle repaint = creation.context;
    app->clipboard = std::make_shared<clipboard::UiThreadLayer>(clipboard::desktop_backend(), [repaint] {
        if (repaint) repaint->request_repaint();
    });
    std::optional<protocol::IoError> config_not_written;
    app->config = protocol::Config::load("viewer.json", true, &config_not_written);
    app->book = Book::load();
    app->auto_record = recording::RecordSettings::load().auto_record;
    app->ai = ai::provider::AiConfig::load();
    app->knowledge->store = ai::knowledge::Knowledge::load();
    app->track_stores();
    if (config_not_written) {
        // The settings (a new device identity among them) live in memory only until a save works.
        applog::warn("couldn't save {}: {}", protocol::data_path("viewer.json").string(), config_not_written->text);
        app->unsaved->saved("viewer.json", std::unexpected(config_not_written->text));
    }

    // A device that was being opened when the last run died is switched off.
    if (app->services.check_crash_marker) {
        if (std::optional<std::string> marker = app->services.check_crash_marker()) {
            std::string device(unicode::trim(*marker));
            AudioChoices choices = audio_choices(app->config);
            if (device == "microphone") choices.mic_on = false;
            else choices.speaker_on = false;
            app->save_audio_settings(choices);
            app->home.show_notice(fmt::format("Your {} was switched off because Varnholt stopped while opening it "
                                              "last time. Try another device in Settings.",
                                              device),
                                  true);
        }
    }
    return app;
}

App::~App() {
    // What couldn't be saved when it changed gets its last chance.
    if (unsaved) unsaved->save_all();
    if (clipboard) clipboard->close();
}

void App::save_audio_settings(const AudioChoices& choices) {
    config.mic_on = choices.mic_on;
    config.speaker_on = choices.speaker_on;
    config.audio_input = choices.audio_input;
    config.audio_output = choices.audio_output;
    auto saved = config.save("viewer.json");
    if (!saved) applog::warn("couldn't save audio settings: {}", saved.error().text);
    unsaved->saved("viewer.json", outcome_of(saved));
}

void App::save_ai_settings() {
    const SaveOutcome saved = ai.save();
    if (!saved) applog::warn("couldn't save AI settings: {}", saved.error());
    unsaved->saved("ai.json", saved);
}

void App::save_recording_setting() {
    unsaved->saved("recording.json", outcome_of(recording::RecordSettings{auto_record}.save()));
}

void App::keep_stores_saved(gui::Frame& frame) {
    unsaved->retry_due();
    const std::optional<std::string> shown = home.notice;
    if (std::optional<std::string> failed = unsaved->take_to_show()) {
        // A session hides the home window: its toast says it there, and the notice stays for after.
        if (session) session->show_toast(*failed);
        home.show_notice(*failed, true);
        save_notice = std::move(failed);
        if (frame.context) frame.context->request_repaint();
    } else if (save_notice && home.notice == save_notice) {
        // The notice follows the stores still unsaved, and goes once all are saved.
        save_notice = unsaved->current_text();
        home.notice = save_notice;
    }
    if (home.notice != shown && frame.context) frame.context->request_repaint();
    if (const auto due = unsaved->next_due(); due && frame.context) frame.context->request_repaint_after(*due);
}

void App::take_device_lists() {
    if (std::exchange(devices.taken, true)) return;
    if (services.list_devices) std::tie(devices.microphones, devices.speakers) = services.list_devices();
}

void App::connect(const gui::ContextHandle& repaint, std::string host_id, std::string secret, bool with_password) {
    home.notice.reset();
    applog::info("connecting to {} via {} using {}", host_id, config.server, with_password ? "password" : "access code");
    gui::ResultSlot<ConnectResult> slot;
    ConnectRequest request{config, host_id, std::move(secret), with_password, repaint, clipboard};
    auto body = [run = services.connect, request = std::move(request), slot]() mutable {
        const gui::ContextHandle repaint = request.context;
        auto connect = [&] {
            return run ? run(std::move(request)) : ConnectResult(std::unexpected(std::string(no_connect_text)));
        };
        session::connect_thread_main(connect, slot, repaint);
    };
    // A connect that fails inside ends with its text in place of a result, as a refused one does.
    auto stopped = [slot, repaint](const std::string& message) {
        slot.put(ConnectResult(std::unexpected(protocol::stopped_text(message))));
        if (repaint) repaint->request_repaint();
    };
    protocol::spawn_detached("", protocol::with_failure(std::move(body), std::move(stopped)));
    // An earlier pending connect is dropped with its slot: its thread runs to its end unseen.
    form.pending_connect = PendingConnect{std::move(host_id), std::move(slot)};
}

void App::before_frame() {
    if (clipboard) clipboard->serve();
}

void App::update(gui::Frame& frame) {
    if (clipboard) clipboard->serve();
    // Characters first seen in a font already replaced in this frame are baked in the next one,
    // which is drawn without waiting for input.
    struct GlyphsWaiting {
        gui::Frame& frame;
        ~GlyphsWaiting() {
            if (gui::glyphs_waiting() && frame.context) frame.context->request_repaint();
        }
    } glyphs_waiting{frame};
    // Once this frame's changes are saved, whichever way the frame ends: the stores whose save
    // failed are saved again when due, and what the user is told of them follows.
    struct StoresKept {
        App& app;
        gui::Frame& frame;
        ~StoresKept() { app.keep_stores_saved(frame); }
    } stores_kept{*this, frame};

    // 1. The connect result.
    if (form.pending_connect) {
        std::optional<ConnectResult> arrived = form.pending_connect->result.take();
        if (arrived) {
            std::string id = std::move(form.pending_connect->id);
            form.pending_connect.reset();
            if (!*arrived) {
                form.remember_password.reset();
                applog::info("connect to {} failed: {}", id, applog::escaped(arrived->error()));
                home.show_notice(arrived->error(), true);
                // The code (or password) is what to type again: the field takes the keyboard with
                // it selected, so that the new one replaces it.
                gui::focus_field(code_field, gui::Caret::SelectAll);
            } else {
                applog::info("connected to {}", id);
                book.touch(id);
                if (std::optional<std::string> key = std::exchange(form.remember_password, std::nullopt)) {
                    std::optional<std::string> stored = services.protect ? services.protect(*key) : std::nullopt;
                    if (stored) {
                        book.set_saved_key(id, std::move(*stored));
                        applog::info("password for {} remembered", id);
                    }
                }
                form.code_text.clear();
                frame.window.maximize();
                take_device_lists();
                SessionWindowArgs args{display_name(book, id), audio_choices(config), devices.microphones,
                                       devices.speakers,       ai.clone(),            knowledge,
                                       frame.context};
                session = std::move(**arrived)(std::move(args));
                if (session && auto_record) session->start_recording();
            }
        }
    }

    // 2. The audio choices before the session window may change them.
    const AudioChoices before = audio_choices(config);

    // 3. The session takes the whole window while it runs.
    if (session) {
        std::optional<std::string> ended = session->show(frame);
        AudioChoices now = session->audio();
        if (now != before) save_audio_settings(now);
        if (!ended) return;
        applog::info("session ended: {}", applog::escaped(*ended));
        session->stop_recording();
        session->save_solved_summary(std::string(session->name()));
        home.show_notice(*ended, false);
        session.reset();
    }

    // 4. An open player takes the window, also in the frame in which it closes.
    if (player) {
        if (player->show(frame)) player.reset();
        return;
    }

    // 5. The home window.
    home_window(*this, frame);
}


}  // namespace app
