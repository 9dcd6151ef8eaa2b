// The Recordings page with the App: cards of the recordings folder, Refresh, Delete, Open folder,
// Play into the real player and back, and the errors of Play in the home notice.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/pages.h"
#include "app/player.h"
#include "fake_audio.h"
#include "files.h"
#include "h264_stream.h"
#include "messages/log.h"
#include "recording_file.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::UiHarness;

// Only the length, the size and the start vary between cases. The default start, 1709647650, is
// 2024-03-05 14:07:30 UTC.
recording::RecordingSummary summary(std::uint32_t duration_ms, std::uint64_t size, std::uint64_t started = 1709647650) {
    recording::RecordingSummary s;
    s.path = "/x/y.vhrec";
    s.computer = "Front desk";
    s.host_id = "123 456 789";
    s.app_version = "0.18.2";
    s.started = started;
    s.version = 1;
    s.size = size;
    s.duration_ms = duration_ms;
    return s;
}

TEST(RecordingCards, Texts) {
    // A full POSIX rule rather than a zone name: UTC+1 in winter and UTC+2 from the last Sunday of
    // March to the last Sunday of October, so no zone database is needed to get both offsets.
    ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        std::uint32_t duration_ms;
        std::uint64_t size;
        std::string details;
    };
    // Minutes don't roll over into hours, and a part of a second is dropped rather than rounded:
    // 4,505,000 ms is 4505 s, so 75:05, and 9,900 ms is 00:09. The last case is the largest 32-bit
    // value: 4,294,967 whole seconds are 71582 minutes and 47 seconds. The size text comes from
    // files::format_size itself, so these cases pin only its place in the line, not its format.
    const Case cases[] = {
        {4'505'000, 0, fmt::format("75:05 · {} · 123 456 789", files::format_size(0))},
        {9'900, 1'500'000, fmt::format("00:09 · {} · 123 456 789", files::format_size(1'500'000))},
        {0, 512, fmt::format("00:00 · {} · 123 456 789", files::format_size(512))},
        {4'294'967'295, 7, fmt::format("71582:47 · {} · 123 456 789", files::format_size(7))},
    };
    for (const Case& c : cases) EXPECT_EQ(app::recording_card_details(summary(c.duration_ms, c.size)), c.details);
    // The date and time with the offset of the recording's own moment: winter, then summer.
    EXPECT_EQ(app::recording_card_title(summary(0, 0, 1709647650)), "Front desk · 2024-03-05 15:07");
    // 12:00 UTC shown as 14:00. With the winter offset applied to every date it would read 13:00.
    EXPECT_EQ(app::recording_card_title(summary(0, 0, 1719835200)), "Front desk · 2024-07-01 14:00");
}

// The App over a recordings folder of the test's own, with the real player on the fake audio layer.
class RecordingsPage : public ::testing::Test {
protected:
    // The member initialisers have run by now, so HOME, TZ and the data folder already point at
    // the test's own values when create_app is called. Keep the app's creation here, after them.
    RecordingsPage() {
        audio_->set_default_output("Speaker");
        app::Services services;
        // The lambda holds its own shared pointer to the fake host, so each player opened from the
        // page uses the same one.
        services.open_player = [audio = audio_](const fs::path& path) {
            player::PlayerOptions options;
            options.audio.host = audio;
            return app::open_player(path, options);
        };
        // Records the path instead of opening a file manager, so a test can check which folder was
        // asked for.
        services.open_folder = [this](const fs::path& path) { opened_folders_.push_back(path); };
        state_ = app::create_app(gui::CreationContext{ui_.context}, std::move(services));
        state_->home.page = app::HomePage::Recordings;
        messages::mark_seen();
    }

    // Follows from HOME being the temporary folder. It doesn't exist until a recording is added or
    // the page makes it.
    fs::path folder() const { return home_ / "Varnholt Recordings"; }

    // A recording with one picture of the test clip.
    void add(const std::string& name, const std::string& computer, std::uint64_t started, bool video = true) {
        // Encoded once and kept for the later calls, as the same pictures serve every recording.
        static const std::vector<h264_stream::Unit> units = [] {
            auto encoded = h264_stream::encode_test_stream(64, 48, 2);
            EXPECT_TRUE(encoded);
            return encoded.value_or(std::vector<h264_stream::Unit>{});
        }();
        // The second picture comes at 1500 ms, which a card shows as 00:01. Without video the file
        // holds a single chat message: it can still be listed, but Play has to refuse it.
        recording_file::Builder file(recording_file::header(computer, started));
        if (video) file.video(0, true, 64, 48, units[0].data).video(1500, false, 64, 48, units[1].data);
        else file.chat(0, {"10:00", "Ann", "hi", false});
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(file.write(folder() / name));
    }

    void frame() { ui_.frame(draw_); }
    bool click(std::string_view label) { return ui_.click(label, draw_); }
    // Keeps the page's own order. A list not read yet and an empty one both give an empty result,
    // so a test that cares about the difference must look at `recordings` itself.
    std::vector<std::string> listed() const {
        std::vector<std::string> computers;
        if (state_->recordings_page.recordings) {
            for (const auto& s : *state_->recordings_page.recordings) computers.push_back(s.computer);
        }
        return computers;
    }
    // One Play button per card, so this is the number of cards drawn.
    int plays() const {
        int n = 0;
        for (const auto& widget : ui_.widgets().widgets) n += widget.label == "▶ Play";
        return n;
    }

    // The order of these members matters: home_ comes before the variables built from its path,
    // and the variables before state_, so the app is destroyed while they are still set.
    TempFolder home_;
    ScopedEnv home_env_{"HOME", home_.path().string()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv data_env_{"VARNHOLT_DATA_DIR", (home_ / "data").string()};
    ScopedEnv tz_{"TZ", "UTC0"};
    UiHarness ui_;
    std::shared_ptr<fake_audio::FakeHost> audio_ =
        std::make_shared<fake_audio::FakeHost>(std::vector<fake_audio::DeviceSpec>{fake_audio::speaker("Speaker")});
    std::vector<fs::path> opened_folders_;
    std::unique_ptr<app::App> state_;
    // state_ is still null when this is made. That is fine because the lambda reads it through
    // `this` only when a frame is drawn.
    UiHarness::Draw draw_ = [this](gui::Frame& frame) { state_->update(frame); };
};

TEST_F(RecordingsPage, ListsTheFolderOnceNewestFirst) {
    add("a.vhrec", "Older", 1000);
    add("b.vhrec", "Newer", 2000);
    frame();
    EXPECT_THAT(listed(), ::testing::ElementsAre("Newer", "Older"));
    EXPECT_EQ(plays(), 2);
    const auto size = fs::file_size(folder() / "b.vhrec");
    // 2000 seconds after the epoch is 00:33:20, shown without the seconds and in UTC because of
    // tz_.
    EXPECT_NE(ui_.widgets().find_text("Newer · 1970-01-01 00:33"), nullptr);
    EXPECT_NE(ui_.widgets().find_text(fmt::format("00:01 · {} · 123 456 789", files::format_size(size))), nullptr);
    // Read only while absent: a file added now shows after Refresh.
    add("c.vhrec", "Newest", 3000);
    frame();
    EXPECT_EQ(listed().size(), 2u);
    ASSERT_TRUE(click("Refresh"));
    EXPECT_THAT(listed(), ::testing::ElementsAre("Newest", "Newer", "Older"));
}

TEST_F(RecordingsPage, AnEmptyFolderShowsNoCards) {
    frame();
    // Tells a folder that was read and found empty from one that was never read, which listed()
    // can't.
    ASSERT_TRUE(state_->recordings_page.recordings.has_value());
    EXPECT_TRUE(state_->recordings_page.recordings->empty());
    EXPECT_EQ(plays(), 0);
    EXPECT_NE(ui_.widgets().find_text("No recordings yet."), nullptr);
    EXPECT_NE(ui_.widgets().find("Refresh"), nullptr);
}

TEST_F(RecordingsPage, DeleteRemovesTheFileAndListsAgain) {
    add("a.vhrec", "Only", 1000);
    frame();
    ASSERT_TRUE(click("Delete"));
    // One click is enough: the file is gone without a further question.
    EXPECT_FALSE(fs::exists(folder() / "a.vhrec"));
    frame();
    EXPECT_THAT(listed(), ::testing::IsEmpty());
    EXPECT_EQ(plays(), 0);
    EXPECT_NE(ui_.widgets().find_text("No recordings yet."), nullptr);

    // A file another program removed first: the card still goes, silently.
    add("b.vhrec", "Gone", 1000);
    // The card has to be listed before the file is removed, otherwise there would be nothing to
    // click.
    ASSERT_TRUE(click("Refresh"));
    fs::remove(folder() / "b.vhrec");
    ASSERT_TRUE(click("Delete"));
    frame();
    EXPECT_THAT(listed(), ::testing::IsEmpty());
    EXPECT_FALSE(state_->home.notice.has_value());
}

TEST_F(RecordingsPage, OpenFolderMakesTheFolderAndShowsIt) {
    frame();
    // Drawing the page doesn't create the folder; only the button does.
    EXPECT_FALSE(fs::exists(folder()));
    ASSERT_TRUE(click("Open folder"));
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_THAT(opened_folders_, ::testing::ElementsAre(folder()));
    EXPECT_FALSE(state_->home.notice.has_value());
}

TEST_F(RecordingsPage, PlayOpensThePlayerInPlaceOfTheHomePagesUntilClose) {
    add("a.vhrec", "Front desk", 1709647650);
    frame();
    ASSERT_TRUE(click("▶ Play"));
    ASSERT_NE(state_->player, nullptr);
    frame();
    EXPECT_NE(ui_.widgets().find("Close"), nullptr);
    EXPECT_EQ(ui_.widgets().find("Recordings"), nullptr);
    // The picture's texture exists only while the player is open: the check after Close expects it
    // gone.
    EXPECT_TRUE(ui_.textures.entries.contains("recording"));

    // Closing shows the page again with the list it had.
    add("b.vhrec", "Added meanwhile", 1709647999);
    ASSERT_TRUE(click("Close"));
    EXPECT_EQ(state_->player, nullptr);
    EXPECT_FALSE(ui_.textures.entries.contains("recording"));
    frame();
    EXPECT_NE(ui_.widgets().find("Recordings"), nullptr);
    // The file added during playback is missing here, which shows that closing the player doesn't
    // read the folder again.
    EXPECT_THAT(listed(), ::testing::ElementsAre("Front desk"));
}

TEST_F(RecordingsPage, PlayErrorsGoToTheNoticeAndThePageStays) {
    add("a.vhrec", "No picture", 1000, false);
    add("b.vhrec", "Damaged later", 2000);
    frame();
    ASSERT_EQ(plays(), 2);
    ASSERT_TRUE(click("▶ Play"));  // the first card: "Damaged later", still fine
    ASSERT_NE(state_->player, nullptr);
    frame();
    ASSERT_TRUE(click("Close"));
    frame();

    // The list isn't read again, so the card of the now damaged file is still there to click. The
    // header is valid JSON without `computer`, and column 13 in the message is its closing brace.
    testing_support::write_bytes(folder() / "b.vhrec", "VHREC1\n{\"version\":1}\n");
    ASSERT_TRUE(click("▶ Play"));
    EXPECT_EQ(state_->player, nullptr);
    EXPECT_EQ(state_->home.notice, "Damaged recording header: missing field `computer` at line 1 column 13");
    EXPECT_TRUE(state_->home.notice_is_error);
    EXPECT_EQ(state_->home.page, app::HomePage::Recordings);

    // The second card's Play, once the notice above the page has moved the cards down.
    frame();
    // Index 1 is the older recording, the one without video, since the newest comes first. Its
    // error replaces the one before.
    ASSERT_TRUE(ui_.click("▶ Play", draw_, 1));
    EXPECT_EQ(state_->player, nullptr);
    EXPECT_EQ(state_->home.notice, "This recording has no video.");
}

TEST_F(RecordingsPage, APlayErrorGoesWhenAnotherRecordingPlays) {
    add("a.vhrec", "No picture", 1000, false);
    add("b.vhrec", "Fine", 2000);
    frame();
    // Again the older card, "No picture"; the plain click further down plays "Fine", the first
    // card.
    ASSERT_TRUE(ui_.click("▶ Play", draw_, 1));
    ASSERT_EQ(state_->home.notice, "This recording has no video.");
    frame();
    ASSERT_NE(ui_.widgets().find_text("This recording has no video."), nullptr);
    // The notice was about that recording: it goes when another one plays, and isn't back after.
    ASSERT_TRUE(click("▶ Play"));
    ASSERT_NE(state_->player, nullptr);
    EXPECT_FALSE(state_->home.notice.has_value());
    frame();
    ASSERT_TRUE(click("Close"));
    frame();
    EXPECT_EQ(ui_.widgets().find_text("This recording has no video."), nullptr);

    // A notice about something else stays when a recording plays.
    ASSERT_TRUE(ui_.click("▶ Play", draw_, 1));
    // Put in place of the play error just raised, so an app that only remembered "a play error was
    // shown" and cleared whatever notice is there would fail here.
    state_->home.notice = "The connection was closed by the remote computer or the server.";
    state_->home.notice_is_error = false;
    frame();
    ASSERT_TRUE(click("▶ Play"));
    ASSERT_NE(state_->player, nullptr);
    EXPECT_EQ(state_->home.notice, "The connection was closed by the remote computer or the server.");
}

}  // namespace
