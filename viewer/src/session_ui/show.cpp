// The session window's frame: the end check, the new picture, picked files, audio and the panels.
#include <chrono>

#include "gui/input.h"
#include "gui/panels.h"
#include "session_ui/ai_panel.h"
#include "session_ui/bars.h"
#include "session_ui/guide.h"
#include "session_ui/look.h"
#include "session_ui/remote_screen.h"
#include "session_ui/side_panels.h"
#include "session_ui/toolbar.h"
#include "session_ui/window.h"

namespace session_ui {

namespace {

using namespace std::chrono_literals;
using protocol::Message;

constexpr std::string_view ended_by_user = "You ended the session.";
constexpr std::string_view screen_texture = "remote-screen";
constexpr auto toast_life = 8s;
constexpr auto keyframe_every = 10s;

const gui::PanelLook toolbar_look{gui::colour::white, gui::colour::card_border, ImVec2(14, 6)};
const gui::PanelLook bar_look{std::nullopt, std::nullopt, ImVec2(0, 0)};
const gui::PanelLook side_look{gui::colour::white, gui::colour::card_border, ImVec2(14, 14)};
const gui::PanelLook messages_look{gui::colour::white, gui::colour::card_border, ImVec2(16, 8)};
const gui::PanelLook central_look{gui::colour::picture_fill, std::nullopt, ImVec2(14, 14)};

// What the frame shows of the session state, copied once.
struct Snapshot {
    bool you_control = false;
    std::optional<std::string> controller;
    std::uint32_t viewers = 1;
    bool control_requested = false;
    std::optional<session::ControlRequestEntry> control_request;
    std::optional<std::string> toast;
    std::uint64_t unread_chat = 0;
};

Snapshot take_snapshot(session::SessionState& s) {
    if (s.toast && std::chrono::steady_clock::now() - s.toast->since >= toast_life) s.toast.reset();
    Snapshot snapshot;
    snapshot.you_control = s.you_control;
    snapshot.controller = s.controller;
    snapshot.viewers = s.viewers;
    snapshot.control_requested = s.control_requested;
    snapshot.control_request = s.pending_control_request;
    if (s.toast) snapshot.toast = s.toast->text;
    snapshot.unread_chat = s.chat_received;
    return snapshot;
}

}  // namespace

std::optional<std::string> SessionWindow::show(gui::Frame& frame) {
    // This frame's context, for repaint requests of workers.
    gui_context = frame.context;
    // Whether a menu holds the input in this frame, also when it closes in it (Escape, a click).
    menu_open = gui::popup_open_as_frame_began();

    // The window goes: full screen ends with it, and so does its picture.
    auto end = [&](std::string reason) -> std::optional<std::string> {
        if (fullscreen || frame.window.fullscreen()) frame.window.set_fullscreen(false);
        fullscreen = false;
        frame.textures.remove(screen_texture);
        texture = nullptr;
        texture_shown = {};
        return reason;
    };

    // The end check.
    if (auto reason = session->state->with([](const session::SessionState& s) { return s.end_reason; })) {
        return end(std::move(*reason));
    }

    // The newest picture becomes the texture; the renderer's upload is its only copy.
    std::optional<session::Frame> picture = session->state->with([](session::SessionState& s) {
        return std::exchange(s.frame, std::nullopt);
    });
    if (picture) {
        frame_width = picture->width;
        frame_height = picture->height;
        if (picture->sized()) {
            const session::ShownSize shown = picture->shown;
            texture = frame.textures.set_pixels(screen_texture, shown.width, shown.height, picture->order, picture->pixels,
                                                std::size_t(shown.width) * 4);
            texture_shown = texture ? shown : session::ShownSize{};
            // The assistant's view of the screen is converted at full size when it is asked for.
            if (ai) ai_frame = AiFrame{picture->width, picture->height, nullptr, session->pictures};
        } else {
            texture = frame.textures.set_rgb(screen_texture, static_cast<std::uint32_t>(picture->width),
                                             static_cast<std::uint32_t>(picture->height), picture->rgb);
            texture_shown = {};
            if (ai) {
                ai_frame = AiFrame{picture->width, picture->height,
                                   std::make_shared<const session::PixelBytes>(std::move(picture->rgb)), nullptr};
            }
        }
    }

    // Files chosen in the picker; only the viewer in control sends files.
    if (std::optional<std::vector<std::filesystem::path>> picked = picked_files.take()) {
        if (session::in_control(session->state)) {
            std::optional<std::string> destination = current_remote_folder(session->state);
            for (const std::filesystem::path& path : *picked) session->send_files(path, destination);
            side_panel = SidePanel::Files;
        } else {
            set_toast(session->state, "Only the viewer in control can send files.");
        }
    }

    // Audio follows the toolbar (and a spoken question needs the microphone).
    audio::AudioSettings audio = audio_settings();
    audio.mic_on = (mic_on || session->voice->asking.load()) && !mic_devices.empty();
    audio.speaker_on = speaker_on && !speaker_devices.empty();
    session->audio->with([&](audio::AudioEngine& engine) { engine.apply_settings(audio); });

    // What the rest of the frame shows of the state.
    const Snapshot snapshot = session->state->with(take_snapshot);

    gui::PanelLayout panels;
    // The toolbar.
    bool disconnect = false;
    ToolbarInputs inputs{snapshot.you_control, snapshot.controller, snapshot.viewers, snapshot.control_requested,
                         snapshot.unread_chat};
    panels.top("toolbar", toolbar_look, 20, [&] { toolbar_panel(*this, inputs, frame, disconnect); });

    // Disconnect: the connection is shut down without a word to the host.
    if (disconnect) {
        session->shutdown();
        return end(std::string(ended_by_user));
    }

    // One bar under the toolbar.
    if (snapshot.control_request) {
        panels.top("control-request", bar_look, 20, [&] { control_request_bar(*session, *snapshot.control_request); });
    } else if (snapshot.control_requested && !snapshot.you_control) {
        const std::string controller = snapshot.controller.value_or(std::string(default_controller_text()));
        panels.top("request-pending", bar_look, 20, [&] { request_pending_bar(*session, controller); });
    } else if (snapshot.toast) {
        panels.top("toast", bar_look, 20, [&] { toast_bar(*snapshot.toast); });
        // The toast goes on time without other events.
        if (frame.context) frame.context->request_repaint_after(500ms);
    }

    // Keyframes while recording, so that a recording can be played from any point.
    if (session->recorder->active.load() && std::chrono::steady_clock::now() - last_keyframe_request >= keyframe_every) {
        session->outbox.send(Message::KeyframeRequest{});
        last_keyframe_request = std::chrono::steady_clock::now();
    }

    // The on-screen guide: the customer's hiding of it, a refused permission, its bar.
    guide_frame(*this, panels);

    // The call is transcribed while the assistant listens and the customer allows it.
    const std::uint8_t allowed = ai_status();
    session->voice->listening = ai && ai->use_voice && ai::provider::can_transcribe(ai->provider) && allowed == 1;
    // A refusal ends a spoken question being recorded, its audio dropped: the panel no longer
    // offers the button that would send it, and the microphone would stay open for it.
    if (allowed == 0 && session->voice->asking.load()) (void)session->voice->finish_question();

    // The customer wrote or spoke: the assistant may suggest by itself.
    auto_suggest();

    // The side panel: new chat lines bring the chat up (unless the assistant is open); losing
    // control closes the files.
    if (snapshot.unread_chat != 0 && (side_panel == SidePanel::None || side_panel == SidePanel::Files)) {
        side_panel = SidePanel::Chat;
    } else if (side_panel == SidePanel::Files && !snapshot.you_control) {
        side_panel = SidePanel::None;
    }
    switch (side_panel) {
    case SidePanel::Chat: panels.right("chat", side_look, 320, 96, [&] { chat_panel(*this); }); break;
    case SidePanel::Files: panels.right("files", side_look, 360, 96, [&] { files_panel(*this); }); break;
    case SidePanel::Ai: panels.right("ai", side_look, 380, 96, [&] { ai_panel(*this); }); break;
    case SidePanel::None: break;
    }

    // The messages log.
    if (messages_open) panels.bottom("session-messages", messages_look, 170, 20, [] { messages_panel(); });

    // The remote screen.
    panels.central("remote-screen-panel", central_look, [&] { remote_screen_view(*this, frame); });
    return std::nullopt;
}

}  // namespace session_ui
