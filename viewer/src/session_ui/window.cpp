/*
 * Opens a session's window and runs its recording, keeping the host and the supporter informed.
 * Opening announces a ready assistant, gives the recorder its write-failure handler and only then
 * moves the session into the new window. Starting and stopping a recording tell the host through
 * the outbox and the supporter through the toast in the shared state. The failure handler may run
 * on another thread, so it works through that state and weak handles, not through the window.
 */
#include "session_ui/window.h"

#include <fmt/format.h>

#include "applog.h"
#include "net.h"
#include "recording/recorder.h"

namespace session_ui {

using protocol::Message;

std::string_view provider_text(ai::provider::Provider provider) {
    using ai::provider::Provider;
    switch (provider) {
    case Provider::OpenAi: return "OpenAI (ChatGPT)";
    case Provider::Gemini: return "Google (Gemini)";
    case Provider::Claude: return "Anthropic (Claude)";
    case Provider::Azure: return "Microsoft Azure OpenAI";
    case Provider::Ollama: return "a local AI model on the supporter's network";
    case Provider::Compatible: return "the supporter's AI service";
    }
    // Reached only by a value outside the listed providers. Without a `default`, the compiler can
    // warn when a new provider has no case.
    return "the supporter's AI service";
}

// Moves most fields out of `args`, so they mustn't be read afterwards. The assistant's settings
// aren't taken here; `open` sets `ai` once the window exists.
SessionWindow::SessionWindow(std::unique_ptr<session::Session> session_, OpenArgs& args)
    : session(std::move(session_)),
      name(std::move(args.name)),
      input_stats("input sent", 10, args.stats_clock ? args.stats_clock : protocol::StatsReporter::default_clock()),
      mic_devices(std::move(args.mic_devices)),
      speaker_devices(std::move(args.speaker_devices)),
      mic_device(std::move(args.audio.mic_device)),
      speaker_device(std::move(args.audio.speaker_device)),
      mic_on(args.audio.mic_on),
      speaker_on(args.audio.speaker_on),
      last_keyframe_request(std::chrono::steady_clock::now()),
      knowledge(std::move(args.knowledge)),
      desktop(std::move(args.desktop)) {}

std::unique_ptr<SessionWindow> SessionWindow::open(std::unique_ptr<session::Session> session, OpenArgs args) {
    // The assistant: on for the whole session only when its settings are ready now.
    const bool ready = args.can_unprotect ? args.ai_config.is_ready(args.can_unprotect) : args.ai_config.is_ready();
    std::optional<ai::provider::AiConfig> ai;
    if (ready) {
        const ai::provider::AiConfig& config = args.ai_config;
        // "chat" is there from the start, so the list is never empty when `back()` is called
        // below.
        std::vector<std::string> uses{"chat"};
        if (config.use_screen) uses.emplace_back("screen");
        if (config.use_voice && ai::provider::can_transcribe(config.provider)) uses.emplace_back("voice");
        // "voice" is the last use that can be added, so a look at the end is enough; a use
        // appended after it would break this test.
        if (uses.back() == "voice" && args.start_voice) args.start_voice(session->voice, config.clone(), args.gui_context);
        session->outbox.send(Message::AiStatus{true, std::string(provider_text(config.provider)), std::move(uses)});
        // `config` refers to `args.ai_config`, so this move has to come after its last use.
        ai = std::move(args.ai_config);
    }
    // A recording that a failed write ends mustn't leave the customer told that they are recorded,
    // whichever thread's write failed: the host hears at once, and the supporter sees why.
    session->recorder->on_write_failure(
        [outbox = session->outbox.weak(), state = session->state,
         repaint = std::weak_ptr<gui::Context>(args.gui_context)](const recording::WriteFailure& failure) {
            // If the outbox or the GUI context is already gone, that step is skipped. The toast is
            // set regardless, as the handler shares ownership of the state.
            if (const std::optional<protocol::Outbox> open = outbox.lock()) open->send(Message::RecordingState{false});
            set_toast(state, recording_stopped_text(failure));
            if (const gui::ContextHandle context = repaint.lock()) context->request_repaint();
        });
    // `session` is empty after this move, so all that uses it, the handler above included, has to
    // come first.
    auto window = std::make_unique<SessionWindow>(std::move(session), args);
    window->ai = std::move(ai);
    // The context is this frame's; `show` takes each frame's own.
    args.gui_context.reset();
    return window;
}

std::uint8_t SessionWindow::ai_status() const {
    return session->state->with([](const session::SessionState& s) -> std::uint8_t {
        if (!s.ai_permission) return 2;
        return s.ai_permission->allowed ? 1 : 0;
    });
}

audio::AudioSettings SessionWindow::audio_settings() const {
    return audio::AudioSettings{mic_device, speaker_device, mic_on, speaker_on};
}

void SessionWindow::start_recording() {
    const std::string host = protocol::collapse_whitespace(session->host_id);
    auto started = recording::start(*session->recorder, name, host);
    if (!started) {
        applog::warn("recording: {}", started.error());
        set_toast(session->state, started.error());
        return;
    }
    // Sent only after the recorder has started, so a failed start never tells the host of a
    // recording.
    session->outbox.send(Message::RecordingState{true});
    // A keyframe can be decoded without earlier frames, which gives the new file a picture to
    // begin from. The time is noted as for the latest request.
    session->outbox.send(Message::KeyframeRequest{});
    last_keyframe_request = std::chrono::steady_clock::now();
}

void SessionWindow::stop_recording() {
    std::optional<std::filesystem::path> path = recording::stop(*session->recorder);
    // Without a path there is no saved file to name, so neither the message nor the toast goes out
    // from here.
    if (!path) return;
    session->outbox.send(Message::RecordingState{false});
    set_toast(session->state, fmt::format("Recording saved: {} (Recordings page)", path->filename().string()));
}

std::optional<std::string> current_remote_folder(const session::SharedState& state) {
    return state->with([](const session::SessionState& s) -> std::optional<std::string> {
        if (!s.listing || s.listing->path.empty()) return std::nullopt;
        return s.listing->path;
    });
}

void set_toast(const session::SharedState& state, std::string text) {
    // Replaces the whole toast, so an earlier one is dropped and the display time starts afresh.
    state->with([&](session::SessionState& s) { s.toast = session::Toast{std::move(text), std::chrono::steady_clock::now()}; });
}

std::string recording_stopped_text(const recording::WriteFailure& failure) {
    const std::string name = failure.path.filename().string();
    if (failure.removed) {
        return fmt::format("Recording stopped: couldn't write {}: {}. Nothing of it could be kept.", name, failure.error);
    }
    return fmt::format("Recording stopped: couldn't write {}: {}. What was recorded until then is on the Recordings page.",
                       name, failure.error);
}

}  // namespace session_ui
