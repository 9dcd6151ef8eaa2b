// The window of one live session: the record the App keeps for it, its opening, the per-frame
// entry that draws it, and the recording operations of the toolbar and the App.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "ai/assistant.h"
#include "ai/knowledge.h"
#include "ai/provider_settings.h"
#include "ai/voice.h"
#include "audio_engine.h"
#include "gui/context.h"
#include "gui/result_slot.h"
#include "gui/window.h"
#include "message.h"
#include "session/session.h"
#include "session_ui/assistant.h"
#include "session_ui/desktop_services.h"
#include "session_ui/input.h"
#include "stats.h"

namespace session_ui {

// The right-hand panel shown beside the remote screen.
enum class SidePanel : std::uint8_t { None = 0, Chat = 1, Files = 2, Ai = 3 };

// The on-screen guide being walked through.
struct ActiveGuide {
    std::vector<ai::assistant::GuideStepDraft> steps;
    std::uint64_t index = 0;  // the current step, from 0
    bool shown = false;       // the current step is shown on the customer's screen too
};

// Starts the assistant's listening to the call for a session: the voice capture, a copy of the
// settings and the GUI context for repaint requests.
using VoiceStart = std::function<void(std::shared_ptr<ai::voice::VoiceCapture>, ai::provider::AiConfig, gui::ContextHandle)>;

// What a window is opened with besides its session.
struct OpenArgs {
    std::string name;  // the display name of the remote computer
    audio::AudioSettings audio;
    std::vector<std::string> mic_devices;
    std::vector<std::string> speaker_devices;
    ai::provider::AiConfig ai_config;
    ai::knowledge::KnowledgeHandle knowledge;
    gui::ContextHandle gui_context;  // used only while opening
    // Whether the stored AI key can be opened; absent: secret::unprotect.
    ai::provider::CanUnprotect can_unprotect;
    // Starts the voice capture; absent: the call is not transcribed.
    VoiceStart start_voice;
    // The clock of the "input sent" statistics; absent: the monotonic clock.
    protocol::StatsReporter::Clock stats_clock;
    // The file picker and file manager of the files panel.
    Desktop desktop;
};

// The text of the service in the host's AI notice, by provider.
std::string_view provider_text(ai::provider::Provider provider);

struct SessionWindow {
    std::unique_ptr<session::Session> session;
    ImTextureID texture = nullptr;  // "remote-screen", holding the newest frame
    std::string name;
    protocol::StatsReporter input_stats;
    std::vector<std::string> mic_devices;
    std::vector<std::string> speaker_devices;
    std::string chat_draft;
    std::string question_draft;
    std::optional<std::string> mic_device;
    std::optional<std::string> speaker_device;
    bool mic_on = false;
    bool speaker_on = false;
    // The assistant's settings for this session; none: the assistant is off for the whole session.
    std::optional<ai::provider::AiConfig> ai;
    std::optional<ActiveGuide> guide;
    std::chrono::steady_clock::time_point last_keyframe_request;
    // Paths chosen in the file picker, waiting to be sent (filled by the picker thread).
    gui::ResultSlot<std::vector<std::filesystem::path>> picked_files;
    ai::knowledge::KnowledgeHandle knowledge;
    // The questions asked of the assistant and their answers, oldest first (filled by workers).
    AiItems ai_items = make_ai_items();
    std::uint64_t frame_width = 0;
    std::uint64_t frame_height = 0;
    // The texture's size when its picture was made at the size it is shown at (else empty).
    session::ShownSize texture_shown;
    std::uint64_t seen_chat = 0;
    gui::ContextHandle gui_context;  // this frame's; worker threads ask for repaints through it
    std::optional<AiFrame> ai_frame;
    // What the host has been sent of the supporter's keys, buttons, wheel and pointer.
    RemoteInput remote_input;
    bool fullscreen = false;
    bool messages_open = false;
    SidePanel side_panel = SidePanel::None;
    // A menu or pop-up was open as this frame began: it has the keyboard and the presses.
    bool menu_open = false;
    // The file picker and file manager of the files panel.
    Desktop desktop;

    SessionWindow(std::unique_ptr<session::Session> session, OpenArgs& args);
    SessionWindow(const SessionWindow&) = delete;
    SessionWindow& operator=(const SessionWindow&) = delete;

    // Opens the window of a session that has just connected: tells the host which inputs a ready
    // assistant reads (nothing when it isn't ready) and starts listening to the call when it uses
    // voice.
    static std::unique_ptr<SessionWindow> open(std::unique_ptr<session::Session> session, OpenArgs args);

    // Draws the whole window for this frame; the end reason once the session is over (nothing is
    // drawn then).
    std::optional<std::string> show(gui::Frame& frame);

    // Starts recording the session (telling the host, asking for a keyframe); a failure becomes
    // the toast and a WARN line.
    void start_recording();
    // Ends a running recording (telling the host, with a toast naming the file). A recording that
    // a failed write ends, now or while it ran, tells the host it stopped and shows the reason as
    // the toast (the handler `open` gives the recorder).
    void stop_recording();

    // Whether the customer allows AI: 1 allowed, 0 refused, 2 not answered yet.
    std::uint8_t ai_status() const;

    // Asks the assistant (about `question`, or for the next step) on a worker thread: nothing
    // without an assistant or the customer's yes; else a pending item whose worker fills it.
    // True when the request was made.
    bool request_suggestion(std::optional<std::string> question);
    // Once per frame: a suggestion when the customer spoke on the call or someone else wrote in
    // the chat, unless one is pending or the settings don't ask by themselves.
    void auto_suggest();
    // At the session's end: the note of the solved problem, made on a worker thread when the
    // assistant was on, its settings save notes and the customer allowed it.
    void save_solved_summary(const std::string& display_name);
    // Shows the guide's current step on the customer's screen (or takes it off when there is none)
    // while the guide is shown there.
    void send_guide_step();

    // The audio settings of the toolbar's choices.
    audio::AudioSettings audio_settings() const;
};

// The path of the remote folder listing when one is held and its path isn't empty: the
// destination of uploads.
std::optional<std::string> current_remote_folder(const session::SharedState& state);

// Sets the session's toast to `text`, shown from now.
void set_toast(const session::SharedState& state, std::string text);

// The toast of a recording that a failed write ended: the file's name, the system's text, and
// whether anything of it was kept.
std::string recording_stopped_text(const recording::WriteFailure& failure);

}  // namespace session_ui
