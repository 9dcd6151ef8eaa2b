#include "app/session.h"

#include <algorithm>

#include <imgui.h>

#include "applog.h"
#include "gui/widgets.h"
#include "net.h"
#include "recording/recorder.h"

namespace app {

namespace {

constexpr std::string_view ended_by_user = "You ended the session.";
constexpr std::string_view screen_texture = "remote-screen";

class BasicSessionView final : public SessionView {
public:
    BasicSessionView(std::unique_ptr<session::Session> session, SessionWindowArgs args)
        : session_(std::move(session)), args_(std::move(args)) {}

    std::optional<std::string> show(gui::Frame& frame) override {
        if (ended_) return ended_;
        std::optional<session::Frame> picture;
        {
            auto state = session_->state->lock();
            if (state->end_reason) ended_ = state->end_reason;
            else picture = std::exchange(state->frame, std::nullopt);
        }
        if (ended_) return end(frame);
        session_->audio->with([&](audio::AudioEngine& engine) {
            engine.apply_settings(audio::AudioSettings{args_.audio.audio_input, args_.audio.audio_output,
                                                       args_.audio.mic_on, args_.audio.speaker_on});
        });
        if (picture) {
            texture_ = frame.textures.set_rgb(screen_texture, static_cast<std::uint32_t>(picture->width),
                                              static_cast<std::uint32_t>(picture->height), picture->rgb);
            texture_size_ = ImVec2(static_cast<float>(picture->width), static_cast<float>(picture->height));
        }

        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(viewport->WorkPos);
        ImGui::SetNextWindowSize(viewport->WorkSize);
        ImGui::Begin("##session", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        gui::text(args_.name);
        ImGui::SameLine();
        bool disconnect = gui::button("Disconnect");
        ImVec2 room = ImGui::GetContentRegionAvail();
        if (texture_ && texture_size_.x > 0 && texture_size_.y > 0 && room.x > 0 && room.y > 0) {
            float scale = std::min(room.x / texture_size_.x, room.y / texture_size_.y);
            ImGui::Image(texture_, ImVec2(texture_size_.x * scale, texture_size_.y * scale));
        }
        ImGui::End();

        if (disconnect) {
            session_->shutdown();
            ended_ = std::string(ended_by_user);
            return end(frame);
        }
        // Recordings ask for a keyframe every 10 s so that a file can be played from any point.
        if (session_->recorder->active && std::chrono::steady_clock::now() - last_keyframe_request_ >= keyframe_every) {
            session_->outbox.send(protocol::Message::KeyframeRequest{});
            last_keyframe_request_ = std::chrono::steady_clock::now();
        }
        return std::nullopt;
    }

    const std::string& name() const override { return args_.name; }
    AudioChoices audio() const override { return args_.audio; }

    void start_recording() override {
        if (session_->recorder->active) return;
        auto started = recording::start(*session_->recorder, args_.name, protocol::group_in_threes(session_->host_id));
        if (!started) {
            applog::warn("recording: {}", started.error());
            return;
        }
        session_->outbox.send(protocol::Message::RecordingState{true});
        session_->outbox.send(protocol::Message::KeyframeRequest{});
        last_keyframe_request_ = std::chrono::steady_clock::now();
    }

    void stop_recording() override {
        if (!session_->recorder->active) return;
        recording::stop(*session_->recorder);
        session_->outbox.send(protocol::Message::RecordingState{false});
    }

    // The assistant's session notes need the assistant, which this view doesn't run.
    void save_solved_summary(const std::string&) override {}

private:
    static constexpr std::chrono::seconds keyframe_every{10};

    // The texture goes with the session; the reason is what the App shows.
    std::optional<std::string> end(gui::Frame& frame) {
        frame.textures.remove(screen_texture);
        texture_ = nullptr;
        return ended_;
    }

    std::unique_ptr<session::Session> session_;
    SessionWindowArgs args_;
    ImTextureID texture_ = nullptr;
    ImVec2 texture_size_{};
    std::optional<std::string> ended_;
    std::chrono::steady_clock::time_point last_keyframe_request_ = std::chrono::steady_clock::now();
};

}  // namespace

ConnectedSession connected(std::unique_ptr<session::Session> session) {
    return [session = std::move(session)](SessionWindowArgs args) mutable {
        return open_basic_session_view(std::move(session), std::move(args));
    };
}

ConnectResult connect_session(ConnectRequest request, session::ConnectOptions options) {
    if (request.clipboard) options.clipboard = request.clipboard;
    session::ConnectOutcome outcome = session::connect(request.config, request.host_id, request.secret,
                                                       request.with_password, request.context, options);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return connected(std::move(*outcome));
}

std::unique_ptr<SessionView> open_basic_session_view(std::unique_ptr<session::Session> session,
                                                     SessionWindowArgs args) {
    return std::make_unique<BasicSessionView>(std::move(session), std::move(args));
}

}  // namespace app
