// The Settings page in the headless harness over real files in a temporary data folder: the
// device lists write viewer.json only when the choice changes, the recording switch writes
// recording.json, the knowledge section follows the AI switch, and the About block.
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "app/pages.h"
#include "config.h"
#include "messages/log.h"
#include "net.h"
#include "recording/recorder.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using testing_support::UiHarness;

// Drives the Settings page with a fixed ID and fixed device names, so no result depends on the
// sound hardware of the machine. Saved files land in the temporary folder and are checked there.
class SettingsPage : public ::testing::Test {
protected:
    SettingsPage() : data_env("VARNHOLT_DATA_DIR", data.path().string()) {
        messages::mark_seen();
        app::apply_style();
        state.home.page = app::HomePage::Settings;
        state.config.device_id = "123456789";
        state.devices.microphones = {"Mic A", "Mic B"};
        state.devices.speakers = {"Speaker A"};
    }

    // Opens a device list and picks `option` in it.
    void pick(const std::string& list, const std::string& option) {
        // The list must have been drawn once before it can be clicked, and its entries exist only
        // from the frame after it opens. The last frame lets the page settle with the new choice.
        // A failed ASSERT leaves just this helper, and the calling test goes on.
        ui.frame(draw);
        ASSERT_TRUE(ui.click(list, draw)) << list;
        ui.frame(draw);
        ASSERT_TRUE(ui.click(option, draw)) << option;
        ui.frame(draw);
    }
    // Tells whether the file exists, not whether it changed. A test that asks about a new write
    // therefore deletes the file first.
    bool viewer_json() { return std::filesystem::exists(data / "viewer.json"); }

    // Comes before data_env, whose initialiser reads its path.
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env;
    UiHarness ui{ImVec2(1120, 1600)};  // the whole column in view
    app::App state;
    UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(state, frame); };
};

TEST_F(SettingsPage, ADeviceChoiceIsSavedOnlyWhenItChanges) {
    struct Step {
        std::string list, option;
        bool written;
        std::optional<std::string> input, output;
    };
    // Each step continues from the choice left by the one before. "Mic B" is written the first
    // time and not the second; "Default device" empties the setting instead of storing its own
    // name. The other list's choice has to survive every step.
    const Step steps[] = {
        {"settings-mic", "Mic B", true, "Mic B", std::nullopt},
        {"settings-mic", "Mic B", false, "Mic B", std::nullopt},  // the entry already chosen
        {"settings-spk", "Speaker A", true, "Mic B", "Speaker A"},
        {"settings-mic", "Default device", true, std::nullopt, "Speaker A"},
        {"settings-mic", "Default device", false, std::nullopt, "Speaker A"},
    };
    for (const Step& step : steps) {
        // With the old file gone, a file that exists after pick() was written by this very step.
        std::filesystem::remove(data / "viewer.json");
        pick(step.list, step.option);
        EXPECT_EQ(viewer_json(), step.written) << step.list << " " << step.option;
        EXPECT_EQ(state.config.audio_input, step.input);
        EXPECT_EQ(state.config.audio_output, step.output);
        if (step.written) {
            // Read back from the disk through the data folder variable, so the file is proved to
            // hold both choices and not just the one that changed.
            protocol::Config saved = protocol::Config::load("viewer.json", false);
            EXPECT_EQ(saved.audio_input, step.input);
            EXPECT_EQ(saved.audio_output, step.output);
        }
    }
    // Frames without a choice write nothing.
    std::filesystem::remove(data / "viewer.json");
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    EXPECT_FALSE(viewer_json());
}

// An open list closes on Escape, as a click outside closes it, and the choice stays.
TEST_F(SettingsPage, EscapeClosesAnOpenDeviceList) {
    // One list starts with a stored choice and the other with none, so both kinds are shown to
    // survive Escape.
    state.config.audio_input = "Mic A";
    const std::pair<std::string, std::string> lists[] = {{"settings-mic", "Mic B"}, {"settings-spk", "Speaker A"}};
    for (const auto& [list, option] : lists) {
        ui.frame(draw);
        ASSERT_TRUE(ui.click(list, draw)) << list;
        ui.frame(draw);
        // Proves that the list was open; otherwise its absence after Escape would say nothing.
        ASSERT_NE(ui.widgets().find(option), nullptr) << list << " didn't open";
        ui.press_key(27, draw);
        ui.frame(draw);
        EXPECT_EQ(ui.widgets().find(option), nullptr) << list << " stayed open";
        // With these two flags ImGui ignores the name and reports any popup at any level, so this
        // also catches one that is open but draws no entries.
        EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) << list;
    }
    EXPECT_EQ(state.config.audio_input, "Mic A");
    EXPECT_EQ(state.config.audio_output, std::nullopt);
    EXPECT_FALSE(viewer_json());
}

TEST_F(SettingsPage, AStoredDeviceMissingFromTheListStaysChosen) {
    // The name is in neither device list, like a headset that was in use before and is now gone.
    state.config.audio_input = "Unplugged headset";
    ui.frame(draw);
    ASSERT_TRUE(ui.click("settings-mic", draw));
    ui.frame(draw);
    // The list did open with the present devices, and still neither opening nor drawing it
    // replaces the stored name with one of them.
    EXPECT_NE(ui.widgets().find("Mic A"), nullptr);
    ui.frame(draw);
    EXPECT_EQ(state.config.audio_input, "Unplugged headset");
    EXPECT_FALSE(viewer_json());
}

TEST_F(SettingsPage, ListsWithoutDevices) {
    const std::string none = "This computer has no microphone or speaker.";
    struct Case {
        std::vector<std::string> microphones, speakers;
        bool mic_enabled, speaker_enabled, none_line;
    };
    // Each list is disabled by its own lack of devices, but the line about having none appears
    // only when both are empty: no microphone and one speaker disables just the first list.
    const Case cases[] = {
        {{"Mic A"}, {"Speaker A"}, true, true, false},
        {{}, {"Speaker A"}, false, true, false},
        {{}, {}, false, false, true},
    };
    for (const Case& c : cases) {
        state.devices.microphones = c.microphones;
        state.devices.speakers = c.speakers;
        ui.frame(draw);
        ASSERT_NE(ui.widgets().find("settings-mic"), nullptr);
        EXPECT_EQ(ui.widgets().find("settings-mic")->enabled, c.mic_enabled);
        EXPECT_EQ(ui.widgets().find("settings-spk")->enabled, c.speaker_enabled);
        EXPECT_EQ(ui.widgets().find_text(none) != nullptr, c.none_line);
        // The click comes first in the condition, so it is tried in every case. It must fail on a
        // disabled list, and its result doesn't matter when there are microphones.
        EXPECT_FALSE(ui.click("settings-mic", draw) && c.microphones.empty());
    }
}

TEST_F(SettingsPage, TheRecordingSwitchWritesRecordingJson) {
    ui.frame(draw);
    // Recording starts switched off, so the first click turns it on and the second off again.
    for (bool expected : {true, false}) {
        ASSERT_TRUE(ui.click("Record every session automatically", draw));
        EXPECT_EQ(state.auto_record, expected);
        // Compares the exact bytes, with an indent of two blanks and no line break at the end. A
        // missing file reads as empty and fails too.
        EXPECT_EQ(testing_support::read_bytes(data / "recording.json"),
                  std::string("{\n  \"auto\": ") + (expected ? "true" : "false") + "\n}");
        // Deleted so that the next click must write it again, and so that the frame after the loop
        // can show that drawing alone writes nothing.
        std::filesystem::remove(data / "recording.json");
    }
    ui.frame(draw);
    EXPECT_FALSE(std::filesystem::exists(data / "recording.json"));
    // The folder is asked for at run time because it depends on the environment of the test.
    EXPECT_NE(ui.widgets().find_text("Recordings are saved in " + recording::recordings_folder().string() +
                                     ". The remote computer always shows when a session is recorded."),
              nullptr);
}

TEST_F(SettingsPage, SectionsInOrderAndTheKnowledgeSectionFollowsTheAiSwitch) {
    const std::string knowledge = "KNOWLEDGE BASE · YOUR COMPANY'S PRODUCTS";
    // On and then off again, so the section must also disappear once it has been shown.
    for (bool enabled : {false, true, false}) {
        state.ai.enabled = enabled;
        ui.frame(draw);
        std::vector<std::string> headers;
        // The texts are recorded in the order they are drawn, so the comparison checks the order
        // of the sections and would also catch a header shown twice.
        for (const gui::WidgetRecord& text : ui.widgets().texts) {
            if (text.label == "VOICE" || text.label == "RECORDING" || text.label == "AI ASSISTANT" ||
                text.label == knowledge || text.label == "ABOUT") {
                headers.push_back(text.label);
            }
        }
        std::vector<std::string> expected = {"VOICE", "RECORDING", "AI ASSISTANT"};
        if (enabled) expected.push_back(knowledge);
        expected.push_back("ABOUT");
        EXPECT_EQ(headers, expected) << enabled;
    }
}

TEST_F(SettingsPage, AboutShowsTheProgramsFactsAndOpensTheLogFolder) {
    std::vector<std::filesystem::path> opened;
    // Records the folder instead of opening a file manager on the machine running the tests.
    state.services.open_folder = [&](const std::filesystem::path& folder) { opened.push_back(folder); };
    ui.frame(draw);
    // The version is written out here and has to change together with the program's. The ID is the
    // fixture's 123456789 in its grouped form.
    for (const std::string& text : {std::string("Version"), std::string("0.18.2"), std::string("Server"),
                                    state.config.server, std::string("This computer's ID"), std::string("123 456 789"),
                                    std::string("Debug logging"), std::string("on (test build)")}) {
        EXPECT_NE(ui.widgets().find_text(text), nullptr) << text;
    }
    // The values stand in one column to the right of the labels.
    EXPECT_FLOAT_EQ(ui.widgets().find_text("0.18.2")->min.x, ui.widgets().find_text("on (test build)")->min.x);
    // At least 16 pixels lie between the end of this label and the column of values.
    EXPECT_GE(ui.widgets().find_text("0.18.2")->min.x,
              ui.widgets().find_text("This computer's ID")->max.x + 16);
    ASSERT_TRUE(ui.click("Open log folder", draw));
    ASSERT_EQ(opened.size(), 1u);
    // An empty name gives the data folder itself, which is where the log is kept.
    EXPECT_EQ(opened[0], protocol::data_path(""));
}

}  // namespace
