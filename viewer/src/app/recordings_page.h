// The Recordings page: the recordings folder's files as cards, newest first, and the state the
// page keeps: its listing of the folder and the notice a Play left.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/home.h"
#include "app/services.h"
#include "app/views.h"
#include "recording/list.h"

namespace app {

struct RecordingsPage {
    // The listing of the folder; absent: read the folder on the next draw.
    std::optional<std::vector<recording::RecordingSummary>> recordings;
    // The notice a recording's Play left (its error): it belongs to that recording and goes when
    // another recording plays. Any other notice put in its place stays.
    std::optional<std::string> recording_notice;
};

// The page; a Play that opens sets `player`, one that fails puts up the error notice.
void recordings_page(RecordingsPage& page, HomeWindow& home, std::unique_ptr<PlayerView>& player,
                     const Services& services);
// What the cards ask for in one frame, carried out after the list is drawn.
struct RecordingRequests {
    std::optional<std::filesystem::path> play;
    std::optional<std::filesystem::path> remove;
};
// One card: badge, the two lines of texts, "▶ Play" and "Delete".
void recording_card(const recording::RecordingSummary& summary, RecordingRequests& requests);
// The box shown instead of the cards when the folder holds no recording.
void recordings_empty();
// "{computer} · {date} {time}", the date and time in force at the recording's start.
std::string recording_card_title(const recording::RecordingSummary& summary);
// "{minutes:02}:{seconds:02} · {size} · {host_id}"; the minutes aren't wrapped at 60.
std::string recording_card_details(const recording::RecordingSummary& summary);

}  // namespace app
