/*
 * Connects to a remote computer and turns the result into a window the App can drive. A successful
 * connect_session returns a callable that holds the live session; calling it with the window's
 * arguments runs open_session_window, which moves the session into a SessionWindow behind the
 * SessionView interface. Ownership thus passes in one line from the connect outcome through the
 * callable to the window, and a failed connect returns its error before a callable exists.
 */
#include "app/session.h"

#include "ai/voice.h"

namespace app {

namespace {

class WindowView final : public SessionView {
public:
    explicit WindowView(std::unique_ptr<session_ui::SessionWindow> window) : window_(std::move(window)) {}

    std::optional<std::string> show(gui::Frame& frame) override { return window_->show(frame); }
    const std::string& name() const override { return window_->name; }
    AudioChoices audio() const override {
        return AudioChoices{window_->mic_device, window_->speaker_device, window_->mic_on, window_->speaker_on};
    }
    void start_recording() override { window_->start_recording(); }
    void stop_recording() override { window_->stop_recording(); }
    void save_solved_summary(const std::string& name) override { window_->save_solved_summary(name); }
    // The toast goes into the session's state, not the window's own fields, so the window must
    // still hold its session here.
    void show_toast(std::string text) override { session_ui::set_toast(window_->session->state, std::move(text)); }

private:
    std::unique_ptr<session_ui::SessionWindow> window_;
};

}  // namespace

ConnectedSession connected(std::unique_ptr<session::Session> session, session_ui::OpenArgs window_options) {
    // Good for one call: it is mutable because the call moves the captured session and options
    // out, and a second call would pass on a null session. The captured unique_ptr also makes the
    // callable move-only.
    return [session = std::move(session), window_options = std::move(window_options)](SessionWindowArgs args) mutable {
        return open_session_window(std::move(session), std::move(args), std::move(window_options));
    };
}

ConnectResult connect_session(ConnectRequest request, session::ConnectOptions options) {
    // A clipboard already in the options stays when the request brings none.
    if (request.clipboard) options.clipboard = request.clipboard;
    session::ConnectOutcome outcome = session::connect(request.config, request.host_id, request.secret,
                                                       request.with_password, request.context, options);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return connected(std::move(*outcome));
}

std::unique_ptr<SessionView> open_session_window(std::unique_ptr<session::Session> session, SessionWindowArgs args,
                                                 session_ui::OpenArgs window_options) {
    // The App's arguments overwrite these fields even where window_options had set them; its other
    // fields, such as start_voice, pass through.
    session_ui::OpenArgs open = std::move(window_options);
    open.name = std::move(args.name);
    open.audio = audio::AudioSettings{std::move(args.audio.audio_input), std::move(args.audio.audio_output),
                                      args.audio.mic_on, args.audio.speaker_on};
    open.mic_devices = std::move(args.microphones);
    open.speaker_devices = std::move(args.speakers);
    open.ai_config = std::move(args.ai);
    open.knowledge = std::move(args.knowledge);
    open.gui_context = std::move(args.context);
    // The call is transcribed by the real voice threads unless the caller brought its own start.
    if (!open.start_voice) {
        open.start_voice = [](std::shared_ptr<ai::voice::VoiceCapture> voice, ai::provider::AiConfig config,
                              gui::ContextHandle context) {
            ai::voice::start(std::move(voice), std::move(config), std::move(context));
        };
    }
    return std::make_unique<WindowView>(session_ui::SessionWindow::open(std::move(session), std::move(open)));
}

}  // namespace app
