// The assistant's side of the session window in tests: a local model at the fake AI service (ready
// without a key) and a window on the fake host with the AI panel open and the customer's answer
// about AI given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_ai.h"
#include "session_ui/assistant.h"
#include "session_ui/support.h"

namespace session_ui_support {

// An Ollama model at the fake service, asking nothing by itself and reading only the chat.
inline ai::provider::AiConfig local_model(const testing_support::FakeAiService& fake) {
    ai::provider::AiConfig config;
    config.enabled = true;
    config.provider = ai::provider::Provider::Ollama;
    config.model = "llama3";
    config.endpoint = fake.url();
    config.auto_suggest = false;
    config.use_screen = false;
    config.use_voice = false;
    return config;
}

// Opening arguments with this configuration (any stored key opening), a store of `sources`
// documents and the computer's microphones.
inline session_ui::OpenArgs assistant_args(ai::provider::AiConfig config, std::size_t sources = 0,
                                           std::vector<std::string> microphones = {"Built-in microphone"}) {
    session_ui::OpenArgs args;
    args.ai_config = std::move(config);
    args.can_unprotect = [](std::string_view) { return true; };
    args.mic_devices = std::move(microphones);
    args.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
    for (std::size_t i = 0; i < sources; ++i) {
        args.knowledge->store.add_source(fmt::format("doc-{}.txt", i), "TXT", {"some text"}, 9, 0);
    }
    return args;
}

// The customer's answer about AI, sent by the host; frames until the window has it.
inline void give_permission(OpenWindow& open, bool allowed) {
    open.host().send(protocol::Message::AiPermission{allowed, allowed ? "" : "Not today, thanks."});
    EXPECT_TRUE(open.frames_until([&] { return open.window->ai_status() == (allowed ? 1 : 0); }));
    // The receive thread may have put the answer in the state just after the last frame was
    // drawn: one more frame has seen it.
    open.frames(1);
}

inline std::vector<session_ui::AiItem> items_of(OpenWindow& open) {
    return open.window->ai_items->with([](const std::vector<session_ui::AiItem>& list) { return list; });
}

// Draws frames until no item is pending.
inline bool all_answered(OpenWindow& open) {
    return open.frames_until([&] { return !session_ui::any_pending(open.window->ai_items); });
}

// A window with the AI panel open; `allowed`: the customer's answer, none for no answer yet.
struct AiWindow {
    explicit AiWindow(session_ui::OpenArgs args, std::optional<bool> allowed = true) : open({}, std::move(args)) {
        open.window->side_panel = session_ui::SidePanel::Ai;
        if (allowed) give_permission(open, *allowed);
        open.frames(2);
    }
    bool shows(std::string_view text) const { return open.shows(text); }
    const gui::WidgetRecord* widget(std::string_view label, std::size_t nth = 0) const { return open.widget(label, nth); }
    // Adds an item as a worker would, and draws it.
    void add(session_ui::AiItem item) {
        open.window->ai_items->with([&](std::vector<session_ui::AiItem>& list) { list.push_back(std::move(item)); });
        open.frames(2);
    }
    OpenWindow open;
};

}  // namespace session_ui_support
