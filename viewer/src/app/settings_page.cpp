// The Settings page: one column of titled cards. VOICE chooses the microphone and speaker,
// RECORDING switches automatic recording, the AI ASSISTANT and KNOWLEDGE BASE sections come from
// their own files, and ABOUT shows the program's facts with a button that opens the log folder.
// Every change is saved in the frame in which it is made.
#include "app/settings_page.h"

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "config.h"
#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "net.h"
#include "recording/recorder.h"
#include "recording/settings.h"

namespace app {

namespace {

constexpr std::string_view default_device = "Default device";
constexpr float combo_width = 260;

// One titled card of the column.
void section(std::string_view title, const std::function<void()>& body) {
    gui::section_header(title);
    gui::card(gui::card_margin, [&] {
        gui::min_width(ImGui::GetContentRegionAvail().x);
        body();
    });
}

}  // namespace

void settings_page(App& app) {
    gui::text("Settings", gui::FontStyle::Strong, 20);
    gui::vertical_space(4);
    // Each section edits its record; the page saves the store that changed.
    section("VOICE", [&] {
        app.take_device_lists();
        AudioChoices choice = audio_choices(app.config);
        if (voice_settings(app.devices.microphones, app.devices.speakers, choice)) app.save_audio_settings(choice);
    });
    gui::vertical_space(8);
    section("RECORDING", [&] {
        if (recording_settings(app.auto_record)) app.save_recording_setting();
    });
    gui::vertical_space(8);
    if (ai_settings_section(app.ai_page, app.ai, app.services, app.context)) app.save_ai_settings();
    // Read after the AI section, so the switch shows or hides this section in the same frame.
    if (app.ai.enabled) {
        gui::vertical_space(8);
        section("KNOWLEDGE BASE · YOUR COMPANY'S PRODUCTS",
                [&] { knowledge_settings(app.knowledge_page, app.knowledge, app.services, app.context); });
    }
    gui::vertical_space(8);
    section("ABOUT", [&] { about_settings(app.config, app.services); });
}

void device_combo(std::string_view id, std::optional<std::string>& choice, const std::vector<std::string>& names) {
    const bool enabled = !names.empty();
    const std::string label = "##" + std::string(id);
    const std::string face = gui::display_text(choice ? std::string_view(*choice) : default_device);
    if (!enabled) ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(combo_width);
    const bool open = ImGui::BeginCombo(label.c_str(), face.c_str());
    gui::record_last_item(id);
    if (open) {
        // The option's text is drawn by the list itself, so a device name is never read as an id
        // or a format.
        auto option = [&](std::string_view text, bool selected, int index) {
            ImGui::PushID(index);
            // Where the list would draw a label of its own (its item rectangle reaches past it).
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const bool picked = ImGui::Selectable("##option", selected);
            const std::string shown = gui::display_text(text);
            ImFont* font = gui::font_for(gui::FontStyle::Regular, gui::body_size, shown);
            gui::add_text(*ImGui::GetWindowDrawList(), font, font->FontSize, at, ImGui::GetColorU32(ImGuiCol_Text), shown);
            gui::record_last_item(text);
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
            return picked;
        };
        if (option(default_device, !choice, -1)) choice.reset();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (option(names[i], choice && *choice == names[i], static_cast<int>(i))) choice = names[i];
        }
        ImGui::EndCombo();
    }
    if (!enabled) ImGui::EndDisabled();
}

bool voice_settings(const std::vector<std::string>& microphones, const std::vector<std::string>& speakers,
                    AudioChoices& choice) {
    const AudioChoices before = choice;
    gui::text("Microphone", gui::FontStyle::Strong, gui::body_size);
    device_combo("settings-mic", choice.audio_input, microphones);
    gui::text("Speaker", gui::FontStyle::Strong, gui::body_size);
    device_combo("settings-spk", choice.audio_output, speakers);
    if (microphones.empty() && speakers.empty()) {
        gui::text("This computer has no microphone or speaker.", gui::FontStyle::Regular, 12, gui::colour::secondary_text);
    }
    return choice != before;
}

bool recording_settings(bool& auto_record) {
    const bool before = auto_record;
    gui::checkbox("Record every session automatically", auto_record);
    gui::text_wrapped(fmt::format("Recordings are saved in {}. The remote computer always shows when a session is "
                                  "recorded.",
                                  recording::recordings_folder().string()),
                      gui::FontStyle::Regular, 12, gui::colour::secondary_text);
    // The new value is in force at once; a failed save is shown and made good later.
    return auto_record != before;
}

void about_grid(const protocol::Config& config) {
    struct Row {
        std::string_view label;
        std::string value;
        gui::FontStyle style;
    };
    const Row rows[] = {
        {"Version", VARNHOLT_VERSION, gui::FontStyle::Regular},
        {"Server", config.server, gui::FontStyle::Mono},
        {"This computer's ID", protocol::group_in_threes(config.device_id), gui::FontStyle::Mono},
        {"Debug logging", "on (test build)", gui::FontStyle::Regular},
    };
    float label_width = 0;
    for (const Row& row : rows) {
        label_width = std::max(label_width, gui::text_size(row.label, gui::FontStyle::Regular, gui::body_size).x);
    }
    constexpr float column_spacing = 16, row_spacing = 8;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, row_spacing));
    ImGui::BeginGroup();
    const float left = ImGui::GetCursorPosX();
    for (const Row& row : rows) {
        gui::text(row.label, gui::FontStyle::Regular, gui::body_size, gui::colour::secondary_text);
        ImGui::SameLine(left + label_width + column_spacing);
        gui::text(row.value, row.style, row.style == gui::FontStyle::Mono ? 13 : gui::body_size);
    }
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

void about_settings(const protocol::Config& config, const Services& services) {
    about_grid(config);
    // Opening the folder is left to the desktop; a failure shows nothing.
    if (gui::button("Open log folder") && services.open_folder) services.open_folder(protocol::data_path(""));
}

}  // namespace app
