// What the App drives besides its own pages: the open session window and the recording player
// behind small interfaces, and the connect that opens a session window.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/knowledge.h"
#include "ai/provider.h"
#include "clipboard.h"
#include "config.h"
#include "gui/context.h"
#include "gui/window.h"

namespace app {

// The four audio choices of viewer.json, as the session window and the voice settings change them.
struct AudioChoices {
    std::optional<std::string> audio_input;
    std::optional<std::string> audio_output;
    bool mic_on = false;
    bool speaker_on = true;
    bool operator==(const AudioChoices&) const = default;
};
AudioChoices audio_choices(const protocol::Config& config);

// The open session window as the App drives it; the session window implements it.
class SessionView {
public:
    virtual ~SessionView() = default;
    // Draws the whole window for this frame; the user-facing end reason once the session ended.
    virtual std::optional<std::string> show(gui::Frame& frame) = 0;
    // The display name the window was opened with.
    virtual const std::string& name() const = 0;
    // The audio choices as the user has set them in the window.
    virtual AudioChoices audio() const = 0;
    virtual void start_recording() = 0;
    virtual void stop_recording() = 0;
    // Starts the knowledge-base note of a solved session (when the assistant allows it).
    virtual void save_solved_summary(const std::string& name) = 0;
    // Shows the text as the session's toast (what the home window's notice says while the
    // session hides it).
    virtual void show_toast(std::string) {}
};

// The recording player as the App drives it.
class PlayerView {
public:
    virtual ~PlayerView() = default;
    // Draws the whole window; true when the user closed the player in this frame.
    virtual bool show(gui::Frame& frame) = 0;
};
// A player opened on a recording, or the error text for the recordings page.
using PlayerResult = std::expected<std::unique_ptr<PlayerView>, std::string>;

// What the session window is opened with, besides the session itself.
struct SessionWindowArgs {
    std::string name;
    AudioChoices audio;
    std::vector<std::string> microphones;
    std::vector<std::string> speakers;
    ai::provider::AiConfig ai;
    ai::knowledge::KnowledgeHandle knowledge;
    gui::ContextHandle context;
};

// A connected session whose window isn't open yet. Opening the window hands the session to it;
// dropping it unopened drops the session (which shuts its connection down).
using ConnectedSession = std::move_only_function<std::unique_ptr<SessionView>(SessionWindowArgs)>;
using ConnectResult = std::expected<ConnectedSession, std::string>;

struct ConnectRequest {
    protocol::Config config;  // a copy of the App's settings
    std::string host_id;
    std::string secret;       // the access code, or the password key made from the password
    bool with_password = false;
    gui::ContextHandle context;
    std::shared_ptr<clipboard::Layer> clipboard;  // the local clipboard, for the session's watcher
};

// The error of a connect when no connect sequence is built in.
inline constexpr std::string_view no_connect_text = "Connecting to computers isn't available in this build.";

}  // namespace app
