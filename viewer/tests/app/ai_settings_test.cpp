// The AI ASSISTANT section in the headless harness over a temporary data folder and user key:
// the fields per provider, the provider switch, the typed key stored whole, the readiness note and
// the connection test against the fake AI service.
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include "ai/provider_settings.h"
#include "app/app.h"
#include "app/pages.h"
#include "fake_ai.h"
#include "log_capture.h"
#include "messages/log.h"
#include "secret.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using ai::provider::Provider;
using testing_support::UiHarness;
using namespace std::chrono_literals;

// Looked for both ways: it must show while a needed field is empty and go away once the fields
// suffice.
constexpr std::string_view not_complete = "Not complete yet: fill in the fields above.";

class AiSettingsSection : public ::testing::Test {
protected:
    // Both variables point into the temporary folder before anything is loaded or saved, so
    // ai.json is written under home/data and the user's own files stay untouched.
    AiSettingsSection()
        : data_env("VARNHOLT_DATA_DIR", (home / "data").string()), key_env("XDG_DATA_HOME", (home / "xdg").string()) {
        messages::mark_seen();
        app::apply_style();
        state.home.page = app::HomePage::Settings;
        state.config.device_id = "123456789";
        state.services = app::real_services();
        // Only the OpenAI address leads to the fake service, so the tests that expect an answer
        // run with OpenAI chosen.
        state.services.ai_endpoints.openai = fake.url();
        state.services.ai_endpoints.timeout = 20s;
        state.context = ui.context;
        state.ai.enabled = true;
    }

    // shows looks for a widget by its id and says looks for displayed text. Both read the recorded
    // widgets, so a frame must be drawn after a change before they can see it.
    bool shows(std::string_view id) { return ui.widgets().find(id) != nullptr; }
    bool says(std::string_view text) { return ui.widgets().find_text(text) != nullptr; }
    // Reads the file afresh on each call, so it tells what was really written and not what the
    // state holds.
    ai::provider::AiConfig saved() { return ai::provider::AiConfig::load(home / "data" / "ai.json"); }
    // Draws frames until the test's result is in its slot (or five seconds passed).
    void until_tested() {
        // Waits at most 500 times 10 ms without drawing; the one frame afterwards lets the page
        // take up the result and show it.
        for (int i = 0; i < 500 && !state.ai_page.test_result.has_value(); ++i) std::this_thread::sleep_for(10ms);
        ui.frame(draw);
    }

    // Must stay above the two environment members: members are built in the order of declaration,
    // and both take their paths from this folder.
    testing_support::TempFolder home;
    testing_support::ScopedEnv data_env;
    testing_support::ScopedEnv key_env;
    testing_support::FakeAiService fake;
    UiHarness ui{ImVec2(1120, 2000)};  // the whole column in view
    app::App state;
    UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(state, frame); };
};

TEST_F(AiSettingsSection, OffShowsOnlyTheHeaderRow) {
    state.ai.enabled = false;
    ui.frame(draw);
    EXPECT_TRUE(shows("Enabled"));
    EXPECT_FALSE(shows("ai-model"));
    EXPECT_FALSE(says("AI provider (your own account)"));
    ASSERT_TRUE(ui.click("Enabled", draw));
    // The fields are looked for in a frame drawn wholly with the section switched on.
    ui.frame(draw);
    EXPECT_TRUE(state.ai.enabled);
    EXPECT_TRUE(shows("ai-model"));
    EXPECT_TRUE(saved().enabled);
}

TEST_F(AiSettingsSection, FieldsPerProvider) {
    struct Case {
        Provider provider;
        bool key, address, speech;
    };
    // Ollama needs an address but no key, while Azure and Compatible need both. Claude is not the
    // only one without speech: Ollama lacks it too.
    const std::vector<Case> cases = {
        {Provider::OpenAi, true, false, true},  {Provider::Gemini, true, false, true},
        {Provider::Claude, true, false, false}, {Provider::Azure, true, true, true},
        {Provider::Ollama, false, true, false}, {Provider::Compatible, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ai::provider::variant_name(c.provider));
        // Set directly instead of by a click, so that only the drawing is tested and not what a
        // switch does to the model and the address.
        state.ai.provider = c.provider;
        ui.frame(draw);
        EXPECT_EQ(shows("ai-api-key"), c.key);
        EXPECT_EQ(shows("ai-address"), c.address);
        EXPECT_TRUE(shows("ai-model"));
        EXPECT_TRUE(shows("ai-language"));
        EXPECT_EQ(shows("Listen to the call (speech to text) and allow voice questions"), c.speech);
        EXPECT_EQ(shows("ai-stt-model"), c.speech);
        const std::string cant = fmt::format(
            "{} can't transcribe speech, so voice features are off. Choose OpenAI, Azure OpenAI or Gemini for voice.",
            ai::provider::label(c.provider));
        // The note must name the provider, and it must be absent where speech works.
        EXPECT_EQ(says(cant), !c.speech);
    }
    // With Claude, use_voice keeps its value in the file.
    EXPECT_TRUE(saved().use_voice);
}

TEST_F(AiSettingsSection, SwitchingTheProviderSetsItsModelAndEmptiesTheAddress) {
    state.ai.endpoint = "https://old.example";
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Azure OpenAI", draw));
    EXPECT_EQ(state.ai.provider, Provider::Azure);
    // Azure gets no default model, so together with the emptied address the section is incomplete
    // right after the switch.
    EXPECT_EQ(state.ai.model, "");
    EXPECT_EQ(state.ai.endpoint, "");
    ui.frame(draw);
    EXPECT_TRUE(says(not_complete));
    // The bytes C2 B7 are the middle dot in UTF-8. A hex escape goes on for as long as hex digits
    // follow, so the space after it is needed to end it.
    ASSERT_TRUE(ui.click("OpenAI \xc2\xb7 ChatGPT", draw));
    EXPECT_EQ(state.ai.model, "gpt-4o");
    EXPECT_EQ(saved().provider, Provider::OpenAi);
    EXPECT_EQ(saved().model, "gpt-4o");
    // Choosing the current provider changes nothing.
    state.ai.model = "gpt-4o-mini";
    ASSERT_TRUE(ui.click("OpenAI \xc2\xb7 ChatGPT", draw));
    EXPECT_EQ(state.ai.model, "gpt-4o-mini");
}

TEST_F(AiSettingsSection, TheTypedKeyIsStoredWholeWhenTheFieldLetsGo) {
    ui.frame(draw);
    EXPECT_TRUE(says(not_complete));
    ASSERT_TRUE(ui.click("ai-api-key", draw));
    // The pieces add up to "  sk-abc ", which is stored as "sk-abc": blanks at both ends are cut,
    // and the key reaches the state in one go.
    for (const char* piece : {"  sk-", "ab", "c "}) {
        ui.type(piece, draw);
        EXPECT_EQ(state.ai.api_key, "") << "stored while typing";
    }
    ASSERT_TRUE(ui.click("ai-model", draw));  // the key field lets go
    ui.frame(draw);
    EXPECT_EQ(state.ai_page.api_key_text, "");
    EXPECT_EQ(secret::unprotect(state.ai.api_key), "sk-abc");
    EXPECT_FALSE(says(not_complete));
    const std::string file = testing_support::read_bytes(home / "data" / "ai.json").value();
    // The plain key must not be in the file. The protected form must be there exactly as the state
    // holds it.
    EXPECT_EQ(file.find("sk-abc"), std::string::npos);
    EXPECT_NE(file.find(state.ai.api_key), std::string::npos);

    // Blanks only are never stored.
    const std::string stored = state.ai.api_key;
    ASSERT_TRUE(ui.click("ai-api-key", draw));
    ui.type("   ", draw);
    // Letting go of a field with nothing but blanks must not replace or delete the key stored
    // before.
    ASSERT_TRUE(ui.click("ai-model", draw));
    EXPECT_EQ(state.ai.api_key, stored);
}

TEST_F(AiSettingsSection, AKeyThatCantBeProtectedLeavesTheStoredOne) {
    state.ai.api_key = secret::protect("sk-old").value();
    // Every attempt to protect a key now fails. The old key was protected before this, so it can
    // still be read back below.
    state.services.protect = [](std::string_view) { return std::optional<std::string>(); };
    testing_support::LogCapture log;
    ui.frame(draw);
    ASSERT_TRUE(ui.click("ai-api-key", draw));
    ui.type("sk-new", draw);
    ASSERT_TRUE(ui.click("ai-model", draw));
    EXPECT_EQ(secret::unprotect(state.ai.api_key), "sk-old");
    // The typed text is wiped although it couldn't be stored, and the log mentions the failure
    // without the key itself.
    EXPECT_EQ(state.ai_page.api_key_text, "");
    EXPECT_TRUE(log.has("WARN ", "couldn't protect the new API key; the stored key is kept"));
    EXPECT_EQ(log.text().find("sk-new"), std::string::npos);
}

TEST_F(AiSettingsSection, ConnectionTestAgainstTheService) {
    state.ai.api_key = secret::protect("sk-old").value();
    state.ai_page.api_key_text = "sk-typed";  // stored before the test starts
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Test connection", draw));
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));
    until_tested();
    EXPECT_FALSE(state.ai_page.test_running);
    EXPECT_TRUE(says("\xe2\x9c\x94 Connected \xc2\xb7 gpt-4o answered \xe2\x80\x9cOK\xe2\x80\x9d"));
    // The request carries the typed key and not sk-old, which proves that the key was stored
    // before the test read it.
    EXPECT_EQ(fake.last_request()->header("authorization"), "Bearer sk-typed");
    // The result stays until the next test.
    ui.frame(draw);
    EXPECT_TRUE(says("\xe2\x9c\x94 Connected \xc2\xb7 gpt-4o answered \xe2\x80\x9cOK\xe2\x80\x9d"));

    // Queues a refusal with status 401 and an empty body for the next request, so the message
    // shown can't come from the service's answer.
    fake.push({401, "", "text/plain", {}, 0ms});
    ASSERT_TRUE(ui.click("Test connection", draw));
    // A new test clears the old result at once. Otherwise until_tested would find the slot full
    // and return before the second answer.
    EXPECT_FALSE(says("\xe2\x9c\x94 Connected \xc2\xb7 gpt-4o answered \xe2\x80\x9cOK\xe2\x80\x9d"));
    until_tested();
    EXPECT_TRUE(says("The AI service refused the API key (401). Check the key in Settings."));
}

TEST_F(AiSettingsSection, AChangeOfServiceClearsTheTestResult) {
    // A success shown for a service that was never tested would be wrong: choosing another
    // service clears the result, also the one of a test still running.
    const std::string connected = "\xe2\x9c\x94 Connected \xc2\xb7 gpt-4o answered \xe2\x80\x9cOK\xe2\x80\x9d";
    state.ai.api_key = secret::protect("sk-old").value();
    // A successful test, then a click on a service's button.
    auto tested_then_choose = [&](std::string_view service) {
        // A failed ASSERT leaves only this lambda, so the calls are wrapped in
        // ASSERT_NO_FATAL_FAILURE to end the whole test.
        ASSERT_TRUE(ui.click("Test connection", draw));
        until_tested();
        ASSERT_TRUE(says(connected));
        ASSERT_TRUE(ui.click(service, draw));
        ui.frame(draw);
    };
    ui.frame(draw);
    ASSERT_NO_FATAL_FAILURE(tested_then_choose("Local (Ollama)"));
    EXPECT_EQ(state.ai.provider, Provider::Ollama);
    // The switch also changes the model to llama3.1, so a success left over could now be shown
    // under that name.
    EXPECT_FALSE(says("\xe2\x9c\x94 Connected \xc2\xb7 llama3.1 answered \xe2\x80\x9cOK\xe2\x80\x9d"));
    EXPECT_FALSE(state.ai_page.test_result.has_value());
    EXPECT_TRUE(shows("Test connection"));
    // Clicking the service already chosen changes nothing.
    ASSERT_TRUE(ui.click("OpenAI \xc2\xb7 ChatGPT", draw));
    // The click before this one really switched, from Ollama back to OpenAI. The choice that
    // changes nothing is the one in the next call.
    ui.frame(draw);
    ASSERT_NO_FATAL_FAILURE(tested_then_choose("OpenAI \xc2\xb7 ChatGPT"));
    EXPECT_TRUE(says(connected));

    // A test still running when the service changes: its answer, when it comes, is not shown.
    fake.hold_next();
    ASSERT_TRUE(ui.click("Test connection", draw));
    // The two finished tests made one request each, so the third is the one held back. Waiting for
    // it makes sure the test is really under way when the service changes.
    ASSERT_TRUE(fake.wait_for_requests(3, 10s));
    ui.frame(draw);
    EXPECT_TRUE(says("Testing\xe2\x80\xa6"));
    ASSERT_TRUE(ui.click("Google Gemini", draw));
    ui.frame(draw);
    // The page gives the test up at once, although its request has not been answered yet.
    EXPECT_FALSE(state.ai_page.test_running);
    EXPECT_TRUE(shows("Test connection"));
    fake.release();
    std::this_thread::sleep_for(200ms);  // the old test's answer arrives meanwhile, unseen
    ui.frame(draw);
    // Searches every text for the bare word, so a late success is found whichever model it names.
    for (const gui::WidgetRecord& text : ui.widgets().texts) {
        EXPECT_EQ(text.label.find("Connected"), std::string::npos) << text.label;
    }
    EXPECT_FALSE(state.ai_page.test_result.has_value());
}

TEST_F(AiSettingsSection, ATestWhoseWorkerCantStartShowsAnError) {
    // The job is refused and never run, so no result will ever come. The page has to leave the
    // running state by itself and offer the button again.
    state.services.start_worker = [](std::function<void()>) { return false; };
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Test connection", draw));
    ui.frame(draw);
    EXPECT_FALSE(state.ai_page.test_running);
    EXPECT_FALSE(says("Testing\xe2\x80\xa6"));
    EXPECT_TRUE(says(app::test_not_started_text));
    EXPECT_TRUE(shows("Test connection"));
}

}  // namespace
