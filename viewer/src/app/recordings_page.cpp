// The Recordings page of the home window: the recordings folder's files as cards, newest first,
// each with Play and Delete; Refresh reads the folder again and Open folder shows it in the
// file manager.
#include "app/recordings_page.h"

#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "files.h"
#include "gui/look.h"
#include "gui/row.h"
#include "gui/widgets.h"
#include "recording/recorder.h"

namespace app {

namespace {
// The least width of a card's two lines, cut with "…".
constexpr float least_texts_width = 120;
}  // namespace

namespace {
// " · {date} {time}": the end of a card's title, which tells the recordings of one computer apart.
std::string title_end(const recording::RecordingSummary& summary) {
    const auto [date, time] = recording::recorded_date_time(summary.started);
    return fmt::format(" · {} {}", date, time);
}
}  // namespace

std::string recording_card_title(const recording::RecordingSummary& summary) {
    return summary.computer + title_end(summary);
}

std::string recording_card_details(const recording::RecordingSummary& summary) {
    return fmt::format("{:02}:{:02} · {} · {}", summary.duration_ms / 60000, summary.duration_ms / 1000 % 60,
                       files::format_size(summary.size), summary.host_id);
}

void recording_card(const recording::RecordingSummary& summary, RecordingRequests& requests) {
    const std::string title = recording_card_title(summary);
    const std::string end = title_end(summary);
    const std::string details = recording_card_details(summary);
    const ImVec2 title_size = gui::text_size(title, gui::FontStyle::Strong, gui::body_size);
    const ImVec2 details_size = gui::text_size(details, gui::FontStyle::Regular, 12);
    const float texts_width = std::max(title_size.x, details_size.x);
    // The title keeps its date and time after the "…" of a cut computer name, the details their
    // computer's ID.
    const std::string id_end = fmt::format(" · {}", summary.host_id);
    const float least_ends = std::max(gui::text_size("…" + end, gui::FontStyle::Strong, gui::body_size).x,
                                       gui::text_size("…" + id_end, gui::FontStyle::Regular, 12).x);
    // The badge and the two lines on the left (the name of the title, and the details, end in "…"
    // where the card is narrow), "Delete" at the far right with "▶ Play" to its left; where even
    // that doesn't fit, the buttons go on under the texts.
    std::vector<gui::RowItem> left{
        {ImVec2(40, 40), [] { gui::badge("⏺", gui::colour::error_fill, gui::colour::error_text); }},
        {ImVec2(texts_width, title_size.y + details_size.y),
         [&] {
             ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
             ImGui::BeginGroup();
             gui::text_cut(title, gui::FontStyle::Strong, gui::body_size, std::nullopt, end.size());
             gui::text_cut(details, gui::FontStyle::Regular, 12, gui::colour::secondary_text, id_end.size());
             ImGui::EndGroup();
             ImGui::PopStyleVar();
         },
         0, std::min(texts_width, std::max(least_ends, least_texts_width))},
    };
    std::vector<gui::RowItem> right{
        {gui::button_size("Delete", {}), [&] {
             if (gui::button("Delete")) requests.remove = summary.path;
         }},
        {gui::button_size("▶ Play", gui::primary_look()), [&] {
             if (gui::primary_button("▶ Play")) requests.play = summary.path;
         }},
    };
    gui::min_width(ImGui::GetContentRegionAvail().x);
    gui::row(left, right, ImGui::GetStyle().ItemSpacing.x);
}

void recordings_empty() {
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
    gui::text("No recordings yet.", gui::FontStyle::Regular, gui::body_size, gui::colour::secondary_text);
}

void recordings_page(RecordingsPage& page, HomeWindow& home, std::unique_ptr<PlayerView>& player,
                     const Services& services) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 refresh = gui::button_size("Refresh", {});
    const ImVec2 open = gui::button_size("Open folder", {});
    gui::title_row("Recordings", 20, refresh.x + spacing + open.x, std::max(refresh.y, open.y), [&] {
        if (gui::button("Refresh")) page.recordings.reset();
        ImGui::SameLine();
        if (gui::button("Open folder")) {
            const std::filesystem::path folder = recording::recordings_folder();
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
            if (services.open_folder) services.open_folder(folder);
        }
    });
    gui::text_wrapped("Click ⏺ Record in a session's toolbar to record it. The remote computer always sees that it's "
                      "being recorded.",
                      gui::FontStyle::Regular, 13, gui::colour::secondary_text);
    gui::vertical_space(6);

    // The folder is read only when the listing is absent, never every frame.
    if (!page.recordings) page.recordings = recording::list_recordings();
    const std::vector<recording::RecordingSummary> list = *page.recordings;

    if (list.empty()) {
        gui::card(gui::card_margin, [] { recordings_empty(); });
        return;
    }
    RecordingRequests requests;
    for (std::size_t i = 0; i < list.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        gui::card(gui::card_margin, [&] { recording_card(list[i], requests); });
        ImGui::PopID();
    }

    if (requests.play && services.open_player) {
        PlayerResult opened = services.open_player(*requests.play);
        if (opened) {
            player = std::move(*opened);
            if (home.notice && home.notice == page.recording_notice) home.notice.reset();
            page.recording_notice.reset();
        } else {
            home.show_notice(std::move(opened.error()), true);
            page.recording_notice = home.notice;
        }
    }
    if (requests.remove) {
        std::error_code ignored;
        std::filesystem::remove(*requests.remove, ignored);
        page.recordings.reset();
    }
}

}  // namespace app
