// The Recordings page of the home window: the recordings folder's files as cards, newest first,
// each with Play and Delete; Refresh reads the folder again and Open folder shows it in the
// file manager.
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "app/pages.h"
#include "app/widgets.h"
#include "files.h"
#include "gui/widgets.h"
#include "recording/recorder.h"

namespace app {

std::string recording_card_title(const recording::RecordingSummary& summary) {
    const auto [date, time] = recording::recorded_date_time(summary.started);
    return fmt::format("{} · {} {}", summary.computer, date, time);
}

std::string recording_card_details(const recording::RecordingSummary& summary) {
    return fmt::format("{:02}:{:02} · {} · {}", summary.duration_ms / 60000, summary.duration_ms / 1000 % 60,
                       files::format_size(summary.size), summary.host_id);
}

void recording_card(const recording::RecordingSummary& summary, RecordingRequests& requests) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;

    badge("⏺", colour::error_fill, colour::error_text);
    const float badge_height = ImGui::GetItemRectSize().y;
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    gui::text(recording_card_title(summary), gui::FontStyle::Strong, gui::body_size);
    gui::text(recording_card_details(summary), gui::FontStyle::Regular, 12, colour::secondary_text);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    const float height = std::max(badge_height, ImGui::GetItemRectMax().y - start.y);

    // Right-aligned: "Delete" at the far right, "▶ Play" to its left.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 remove = gui::button_size("Delete", {});
    const ImVec2 play = gui::button_size("▶ Play", primary_look());
    float x = start.x + width - remove.x;
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (height - remove.y) * 0.5f));
    if (gui::button("Delete")) requests.remove = summary.path;
    x -= spacing + play.x;
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (height - play.y) * 0.5f));
    if (primary_button("▶ Play")) requests.play = summary.path;

    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
}

void recordings_empty() {
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
    gui::text("No recordings yet.", gui::FontStyle::Regular, gui::body_size, colour::secondary_text);
}

void recordings_page(App& app, gui::Frame&) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 refresh = gui::button_size("Refresh", {});
    const ImVec2 open = gui::button_size("Open folder", {});
    title_row("Recordings", 20, refresh.x + spacing + open.x, std::max(refresh.y, open.y), [&] {
        if (gui::button("Refresh")) app.recordings.reset();
        ImGui::SameLine();
        if (gui::button("Open folder")) {
            const std::filesystem::path folder = recording::recordings_folder();
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
            if (app.services.open_folder) app.services.open_folder(folder);
        }
    });
    gui::text("Click ⏺ Record in a session's toolbar to record it. The remote computer always sees that it's being "
              "recorded.",
              gui::FontStyle::Regular, 13, colour::secondary_text);
    space(6);

    // The folder is read only when the listing is absent, never every frame.
    if (!app.recordings) app.recordings = recording::list_recordings();
    const std::vector<recording::RecordingSummary> list = *app.recordings;

    if (list.empty()) {
        card(card_margin, [] { recordings_empty(); });
        return;
    }
    RecordingRequests requests;
    for (std::size_t i = 0; i < list.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        card(card_margin, [&] { recording_card(list[i], requests); });
        ImGui::PopID();
    }

    if (requests.play && app.services.open_player) {
        PlayerResult opened = app.services.open_player(*requests.play);
        if (opened) {
            app.player = std::move(*opened);
            if (app.notice && app.notice == app.recording_notice) app.notice.reset();
            app.recording_notice.reset();
        } else {
            app.notice = std::move(opened.error());
            app.notice_is_error = true;
            app.recording_notice = app.notice;
        }
    }
    if (requests.remove) {
        std::error_code ignored;
        std::filesystem::remove(*requests.remove, ignored);
        app.recordings.reset();
    }
}

}  // namespace app
