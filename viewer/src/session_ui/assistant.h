// The session window's side of the assistant: its list of questions and answers, the requests
// that fill it (each on a worker thread of its own, so the window never waits for the AI
// service), the automatic suggestion when the customer writes or speaks, and the note a solved
// session leaves in the knowledge base when it ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/assistant.h"
#include "ai/knowledge.h"
#include "ai/provider_settings.h"
#include "ai/voice.h"
#include "gui/context.h"
#include "message.h"
#include "session/session.h"
#include "session/state.h"

namespace session_ui {

// The newest frame kept for the assistant's screen snapshot.
struct AiFrame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::shared_ptr<const session::PixelBytes> rgb;
    // Where `rgb` is null: the pictures the screen is shown from, which convert the newest one at
    // full size when asked (on the request's worker, never on the UI thread).
    std::shared_ptr<session::ScreenPictures> source;
};
// The frame's RGB at full size, converted from its source when it has none yet; none when the
// source no longer holds a picture.
std::optional<AiFrame> full_rgb(const AiFrame& frame);

// The request is running.
struct AiPending {
    bool operator==(const AiPending&) const = default;
};
// The request failed with this user-facing text.
struct AiFailed {
    std::string text;
    bool operator==(const AiFailed&) const = default;
};
using AiResult = std::variant<AiPending, AiFailed, ai::assistant::AssistantAnswer>;

// One entry of the assistant's list: the question as asked and where its answer stands.
struct AiItem {
    std::string title;
    AiResult result;
    bool pending() const { return std::holds_alternative<AiPending>(result); }
    bool operator==(const AiItem&) const = default;
};

// The window's list, oldest first, shared with the workers that fill it.
using AiItems = std::shared_ptr<session::Guarded<std::vector<AiItem>>>;
inline AiItems make_ai_items() { return std::make_shared<session::Guarded<std::vector<AiItem>>>(); }

// The title of a request without a question.
inline constexpr std::string_view suggest_title = "Suggest what to do next";

// What one assistant request works from: its own copies of the settings and the conversation,
// and shared references to the store it searches, the list it answers into and the frame it
// shows the service.
struct SuggestRequest {
    ai::provider::AiConfig config;
    std::vector<protocol::ChatLine> chat;
    std::vector<ai::voice::TranscriptLine> transcript;
    std::optional<std::string> question;
    ai::knowledge::KnowledgeHandle knowledge;
    AiItems items;
    std::optional<AiFrame> frame;
    std::size_t index = 0;  // of its item in `items`
    gui::ContextHandle context;
};

// The worker of one request: the snapshot (when a frame came along), the assistant's request,
// the answer or the error put into its own item (dropped when the list has no such item), and a
// repaint.
void suggest_thread_main(SuggestRequest request);

// A request whose worker can't be started fails at once with this text rather than staying
// "Thinking…".
inline constexpr std::string_view not_started_text = "The assistant couldn't start its request.";

// Starts the worker of the item at `index`, which fails with not_started_text when no thread can
// be started, and with protocol::stopped_text when the worker fails inside (after the crash
// report of its thread) instead of staying "Thinking…".
void start_item_worker(std::function<void()> body, const AiItems& items, std::size_t index, gui::ContextHandle context);

// A private copy of the whole store, taken under its lock (the search then runs without it).
ai::knowledge::Knowledge knowledge_copy(const ai::knowledge::KnowledgeHandle& knowledge);

// Copies of the session's chat lines and call transcript, each taken under its own lock.
std::vector<protocol::ChatLine> chat_copy(const session::Session& session);
std::vector<ai::voice::TranscriptLine> transcript_copy(const session::Session& session);

// Sets the result of the item at `index`, when the list has one.
void store_result(const AiItems& items, std::size_t index, AiResult result);

// Whether some item of the list is still waiting for its answer.
bool any_pending(const AiItems& items);

// What the end-of-session note works from.
struct SummaryRequest {
    ai::provider::AiConfig config;
    std::vector<protocol::ChatLine> chat;
    std::vector<ai::voice::TranscriptLine> transcript;
    std::string title;
    ai::knowledge::KnowledgeHandle knowledge;
};

// The title of a session's note: "Solved session · {name} · {HH:MM}".
std::string summary_title(std::string_view name, std::string_view clock_text);

// The worker of the note: the service asked for it, and a note it writes added to the store as a
// "SESSION" source and saved (the store's lock held for both).
void summary_thread_main(SummaryRequest request);

}  // namespace session_ui
