// The player over recordings made in the test from real H.264 streams: opening, the clock, audio,
// seeking and decoding, and its window drawn headless.
#include "player/player.h"

#include <cmath>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <imgui_internal.h>
#include <gtest/gtest.h>

#include "audio.h"
#include "fake_audio.h"
#include "h264_stream.h"
#include "log_capture.h"
#include "player/clip.h"
#include "recording_file.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::UiHarness;
using namespace player_clip;

// The RGB picture of frame `last`, decoded from frame 0 on in one go and converted once.
session::PixelBytes expected_picture(std::uint32_t last) {
    auto decoder = session::VideoDecoder::create();
    EXPECT_TRUE(decoder);
    session::PixelBytes rgb;
    for (std::uint32_t i = 0; i <= last; ++i) {
        auto picture = decoder->decode(clip()[i].data);
        EXPECT_TRUE(picture) << i << ": " << picture.error();
        if (i == last && picture && *picture) {
            rgb.resize(std::size_t{(*picture)->width} * (*picture)->height * 3);
            session::i420_to_rgb(**picture, rgb);
        }
    }
    return rgb;
}

// A player over one file, with the fake audio layer and a clock the test moves.
struct Fixture {
    TempFolder dir;
    ScopedEnv data{"VARNHOLT_DATA_DIR", dir.path().string()};
    ScopedEnv tz{"TZ", "UTC0"};
    std::shared_ptr<fake_audio::FakeHost> audio_host =
        std::make_shared<fake_audio::FakeHost>(std::vector<fake_audio::DeviceSpec>{fake_audio::speaker("Speaker")});
    std::shared_ptr<std::atomic<std::int64_t>> now_ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    fs::path path = dir / "Front desk 2024-03-05 14-07.vhrec";

    Fixture() { audio_host->set_default_output("Speaker"); }

    player::PlayerOptions options() const {
        player::PlayerOptions options;
        options.audio.host = audio_host;
        options.clock = [now = now_ns] { return player::Player::Clock::time_point(std::chrono::nanoseconds(now->load())); };
        return options;
    }
    std::expected<std::unique_ptr<player::Player>, std::string> open(const recording_file::Builder& file) {
        EXPECT_TRUE(file.write(path));
        return player::Player::open(path, options());
    }
    std::unique_ptr<player::Player> must_open(const recording_file::Builder& file) {
        auto opened = open(file);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }
    void advance(std::chrono::nanoseconds by) { *now_ns += by.count(); }
};

std::size_t first_after(const player::Player& p, std::uint32_t t_ms) {
    const auto& index = p.recording.index;
    return static_cast<std::size_t>(
        std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.t_ms > t_ms; }) - index.begin());
}

std::uint64_t pushes(const player::Player& p) {
    std::lock_guard lock(p.audio->playback->lock);
    return p.audio->playback->pushes;
}

std::vector<std::uint32_t> sources(const player::Player& p) {
    std::lock_guard lock(p.audio->playback->lock);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, buffer] : p.audio->playback->sources) ids.push_back(id);
    return ids;
}

// ---- opening ----

TEST(Player, OpeningErrors) {
    Fixture f;
    const protocol::Bytes sound = chunk(0);
    struct Case {
        const char* what;
        std::optional<recording_file::Builder> file;
        std::string raw;  // used when there is no builder
        std::string error;
    };
    recording_file::Builder no_video(recording_file::header("Desk"));
    no_video.audio(0, 5, sound).chat(10, {"10:00", "Ann", "hi", false});
    const Case cases[] = {
        {"not a recording", std::nullopt, "hello\n", "Not a Varnholt recording."},
        {"damaged header", std::nullopt, "VHREC1\n{\"version\":1}\n",
         "Damaged recording header: missing field `computer` at line 1 column 13"},
        {"audio and chat only", no_video, "", "This recording has no video."},
        {"no records", recording_file::Builder(recording_file::header("Desk")), "", "This recording has no video."},
    };
    for (const Case& c : cases) {
        if (c.file) ASSERT_TRUE(c.file->write(f.path));
        else testing_support::write_bytes(f.path, c.raw);
        auto opened = player::Player::open(f.path, f.options());
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error(), c.error) << c.what;
    }
    auto missing = player::Player::open(f.dir / "gone.vhrec", f.options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("Couldn't open {}: No such file or directory (os error 2)", (f.dir / "gone.vhrec").string()));
}

TEST(Player, OpensWithTheFirstPictureReady) {
    Fixture f;
    testing_support::LogCapture log;
    auto p = f.must_open(clip_recording());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Front desk · 2024-03-05 14:07");
    // The chat record without "mine" is left out.
    ASSERT_EQ(p->chat.size(), 2u);
    EXPECT_EQ(p->chat[0], std::make_pair(std::uint32_t{2000}, protocol::ChatLine{"14:07", "You", "Can you see it?", true}));
    EXPECT_EQ(p->chat[1].first, 12000u);
    EXPECT_TRUE(p->playing);
    EXPECT_EQ(p->speed, 1.0f);
    EXPECT_EQ(p->position_ms, 0.0);
    EXPECT_EQ(p->next_record, first_after(*p, 0));
    EXPECT_EQ(p->duration_ms(), 19'900u);
    EXPECT_FALSE(p->error);
    ASSERT_TRUE(p->pending_frame);
    EXPECT_EQ(p->pending_frame->width, width);
    EXPECT_EQ(p->pending_frame->height, height);
    EXPECT_EQ(p->pending_frame->rgb, expected_picture(0));
    EXPECT_TRUE(log.has("INFO ", fmt::format("playing recording {} ({} records)", f.path.string(), p->recording.index.size())));
    // The speaker of the player's own audio engine runs; the microphone stays off.
    EXPECT_TRUE(p->audio->speaker.has_value());
    EXPECT_FALSE(p->audio->microphone.has_value());
    EXPECT_EQ(p->audio->role, "player");
    EXPECT_EQ(f.audio_host->count("play output 'Speaker'"), 1u);
}

// ---- the clock and what comes due ----

TEST(Player, TheClockAdvancesAtTheSpeedOnlyWhilePlaying) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);  // the first frame only sets the tick
    EXPECT_EQ(p->position_ms, 0.0);
    ASSERT_TRUE(ui.textures.entries.contains("recording"));
    EXPECT_EQ(ui.textures.entries["recording"].width, width);

    f.advance(250ms + 500us);
    ui.frame(draw);
    EXPECT_DOUBLE_EQ(p->position_ms, 250.5);
    EXPECT_EQ(p->next_record, first_after(*p, 250));

    p->playing = false;
    f.advance(1s);
    ui.frame(draw);
    EXPECT_DOUBLE_EQ(p->position_ms, 250.5);  // a pause never counts
    p->playing = true;
    p->speed = 4;
    f.advance(100ms);
    ui.frame(draw);
    EXPECT_DOUBLE_EQ(p->position_ms, 650.5);

    f.advance(60s);
    ui.frame(draw);
    EXPECT_EQ(p->position_ms, 19'900.0);
    EXPECT_FALSE(p->playing);
    EXPECT_EQ(p->next_record, p->recording.index.size());
}

TEST(Player, RepaintsAreAskedForOnlyWhilePlaying) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    for (int i = 0; i < 3; ++i) ui.frame(draw);  // the bars settle on their heights
    long before = ui.context->repaints;
    for (int i = 0; i < 4; ++i) {
        f.advance(10ms);
        ui.frame(draw);
    }
    EXPECT_EQ(ui.context->repaints - before, 4);
    p->playing = false;
    before = ui.context->repaints;
    for (int i = 0; i < 4; ++i) ui.frame(draw);
    EXPECT_EQ(ui.context->repaints, before);
    // A seek while paused asks for the frame that shows its picture, and no more.
    ASSERT_TRUE(ui.click("seek", draw));
    EXPECT_EQ(ui.context->repaints, before + 1);
    ui.frame(draw);
    EXPECT_EQ(ui.textures.entries["recording"].updates, 2u);
    ui.frame(draw);
    EXPECT_EQ(ui.context->repaints, before + 1);
}

// The frames a player asks for, each as its delay (0: at once).
class FrameRequests final : public gui::Context {
public:
    void request_repaint() override { delays.push_back(0ms); }
    void request_repaint_after(std::chrono::milliseconds delay) override { delays.push_back(delay); }
    std::vector<std::chrono::milliseconds> delays;
};

// A player's frames, drawn with the frames each asks for recorded.
struct AskingFrames {
    explicit AskingFrames(player::Player& shown) : player(shown) {}

    player::Player& player;
    UiHarness ui;
    std::shared_ptr<FrameRequests> requests = std::make_shared<FrameRequests>();

    // Draws one frame; the frames it asked for.
    std::vector<std::chrono::milliseconds> frame() {
        requests->delays.clear();
        ui.frame([&](gui::Frame& frame) {
            gui::Frame asked{requests, frame.window, frame.textures};
            player.show(asked);
        });
        return requests->delays;
    }
};

// Video every 100 ms up to 1.9 s, then one picture at 5 s (the end): between them only the time
// shown changes, once a second.
recording_file::Builder sparse_recording() {
    recording_file::Builder sparse(recording_file::header("Front desk"));
    for (std::uint32_t i = 0; i < 20; ++i) sparse.video(i * 100, clip()[i].keyframe, width, height, clip()[i].data);
    sparse.video(5000, clip()[20].keyframe, width, height, clip()[20].data);
    return sparse;
}

TEST(Player, WhilePlayingTheNextFrameComesWhenARecordOrTheNextSecondIsDueNotSoonerThanTheDisplay) {
    Fixture f;
    auto p = f.must_open(sparse_recording());
    ASSERT_TRUE(p);
    AskingFrames frames(*p);
    for (int i = 0; i < 3; ++i) frames.frame();  // the bars settle on their heights
    struct Case {
        const char* what;
        std::chrono::nanoseconds advance;
        float speed;
        std::chrono::milliseconds next;
    };
    const Case cases[] = {
        {"the next picture, 100 ms on", 0ms, 1, 100ms},
        {"the next picture, 49.5 ms on", 250ms + 500us, 1, 50ms},
        {"at 4x a picture 12.4 ms on waits for the display (60 Hz)", 0ms, 4, 17ms},
        {"the next second of the time shown", 1800ms, 1, 950ms},
        {"the last picture, at the end, at 2x", 1000ms, 2, 475ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.advance(c.advance);
        p->speed = c.speed;
        EXPECT_THAT(frames.frame(), ::testing::ElementsAre(c.next));
    }
    // At the end nothing more is asked for.
    f.advance(5s);
    EXPECT_THAT(frames.frame(), ::testing::IsEmpty());
    EXPECT_FALSE(p->playing);
}

TEST(Player, ThePositionShownMovesWithANewPictureANewSecondOrWhileNotPlaying) {
    Fixture f;
    auto p = f.must_open(sparse_recording());
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);
    struct Case {
        const char* what;
        std::chrono::milliseconds advance;
        double shown;
    };
    const Case cases[] = {
        {"no picture due yet", 50ms, 0},
        {"the picture of 100 ms", 70ms, 120},
        {"between pictures", 30ms, 120},
        {"the last picture before the gap", 1800ms, 1950},
        {"in the gap, the same second", 30ms, 1950},
        {"in the gap, the next second", 100ms, 2080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        f.advance(c.advance);
        ui.frame(draw);
        EXPECT_EQ(p->shown_ms, c.shown);
    }
    // Paused, and at a seek, it is the position.
    p->playing = false;
    ui.frame(draw);
    EXPECT_EQ(p->shown_ms, p->position_ms);
    p->playing = true;
    p->seek(4321);
    EXPECT_EQ(p->shown_ms, 4321.0);
}

TEST(Player, AudioPlaysAtNormalSpeedUnderItsSourceIds) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);
    f.advance(800ms);  // own audio at 500 ms, remote source 5 at 700 ms
    ui.frame(draw);
    EXPECT_EQ(pushes(*p), 2u);
    EXPECT_THAT(sources(*p), ::testing::ElementsAre(5u, player::own_audio_id));

    // At 2× the audio that comes due is passed over.
    p->speed = 2;
    f.advance(1s);  // to 2,800 ms: four audio records due
    ui.frame(draw);
    EXPECT_EQ(p->position_ms, 2800.0);
    EXPECT_EQ(pushes(*p), 2u);
    // Back at 1×, only what comes due from now on is heard.
    p->speed = 1;
    f.advance(1s);  // to 3,800 ms: 3,500 and 3,700 ms
    ui.frame(draw);
    EXPECT_EQ(pushes(*p), 4u);
}

// Audio is handed over ahead of its time while playing at normal speed, so that a late frame
// leaves no gap; a pause, a seek or another speed drops what was handed but not heard, and what
// wasn't due yet is handed again when normal play resumes. The last sound of a recording that ends
// plays out.
TEST(Player, AudioIsHandedOverAheadOfItsTimeAndDroppedWhenPlayStops) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Front desk"));
    file.video(0, clip()[0].keyframe, width, height, clip()[0].data);
    for (std::uint32_t t = 100; t <= 1000; t += 100) file.audio(t, 5, chunk(0));
    file.video(1000, clip()[1].keyframe, width, height, clip()[1].data);
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    AskingFrames frames(*p);
    ASSERT_EQ(player::audio_lead_ms, 200u);
    struct Case {
        const char* what;
        std::function<void()> act;
        std::uint64_t pushes;  // chunks handed over so far
        bool queued;           // the engine holds sound of the recording
    };
    const Case cases[] = {
        {"at the start: the chunks of 100 and 200 ms", [] {}, 2, true},
        {"at 100 ms: the chunk of 300 ms", [&] { f.advance(100ms); }, 3, true},
        {"paused: what was handed goes", [&] { p->playing = false; }, 3, false},
        {"resumed: the chunks of 200 and 300 ms again", [&] { p->playing = true; }, 5, true},
        {"a seek to 600 ms: the chunks of 700 and 800 ms", [&] { p->seek(600); }, 7, true},
        {"at 2x: nothing, and what was handed goes", [&] { p->speed = 2; }, 7, false},
        {"at 2x, later: passed over", [&] { f.advance(100ms); }, 7, false},
        {"back at 1x at 800 ms: the chunks of 900 and 1,000 ms", [&] { p->speed = 1; }, 9, true},
        {"at the end: the last sound plays out", [&] { f.advance(1s); }, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        frames.frame();
        EXPECT_EQ(pushes(*p), c.pushes);
        EXPECT_EQ(!sources(*p).empty(), c.queued);
    }
    EXPECT_FALSE(p->playing);

    // While playing, the next frame comes when the next chunk is to be handed over.
    p->seek(0);
    p->playing = true;
    EXPECT_THAT(frames.frame(), ::testing::ElementsAre(100ms));  // the chunk of 300 ms, at 100 ms
}

// ---- seeking ----

TEST(Player, SeekLandsOnWholeMillisecondsWithinTheRecording) {
    Fixture f;
    auto p = f.must_open(clip_recording());
    ASSERT_TRUE(p);
    struct Case {
        double ms;
        std::uint32_t position;
        std::uint32_t frame;  // the picture shown: the last frame at or before the position
    };
    const Case cases[] = {
        {-5, 0, 0},          {1e12, 19'900, 199}, {12'345.7, 12'345, 123}, {4'999.9, 4'999, 49},
        {5'000, 5'000, 50},  {0.4, 0, 0},         {19'899.99, 19'899, 198}, {std::nan(""), 0, 0},
    };
    p->playing = false;
    p->speed = 2;
    for (const Case& c : cases) {
        p->pending_frame.reset();
        p->seek(c.ms);
        EXPECT_EQ(p->position_ms, c.position) << c.ms;
        EXPECT_EQ(p->next_record, first_after(*p, c.position)) << c.ms;
        ASSERT_TRUE(p->pending_frame) << c.ms;
        EXPECT_EQ(p->pending_frame->rgb, expected_picture(c.frame)) << c.ms;
    }
    // A seek changes neither the state nor the speed, and no error came up.
    EXPECT_FALSE(p->playing);
    EXPECT_EQ(p->speed, 2.0f);
    EXPECT_FALSE(p->error);
    EXPECT_EQ(p->chat.size(), 2u);
}

TEST(Player, ASeekUploadsOnlyItsLastPicture) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    p->playing = false;
    ui.frame(draw);
    const std::uint64_t uploads = ui.textures.entries["recording"].updates;
    p->seek(14'950);  // 49 pictures after the keyframe at 10 s
    ui.frame(draw);
    EXPECT_EQ(ui.textures.entries["recording"].updates, uploads + 1);
    ui.frame(draw);
    EXPECT_EQ(ui.textures.entries["recording"].updates, uploads + 1);
}

TEST(Player, DamagedRecordsAfterThePictureKeepItAndShowTheError) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Desk"));
    for (std::uint32_t i = 0; i <= 10; ++i) file.video(i * 100, clip()[i].keyframe, width, height, clip()[i].data);
    // A unit the decoder can't use, then one without data, then audio.
    const std::string broken = "\x00\x00\x00\x01\x65" + std::string(40, '\x5a');
    file.raw(1, 1050, std::string("\x00\x80\x00\x60\x00", 5) + broken).raw(1, 1060, std::string("\x00\x80\x00\x60\x00", 5));
    file.raw(1, 1070, "\x00\x80").audio(1080, 5, chunk(0));
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    p->pending_frame.reset();
    p->seek(1100);
    ASSERT_TRUE(p->pending_frame);
    EXPECT_EQ(p->pending_frame->rgb, expected_picture(10));
    ASSERT_TRUE(p->error);
    EXPECT_THAT(*p->error, ::testing::StartsWith("Video error: "));
}

TEST(Player, WithoutAKeyframeEveryVideoRecordIsDecodedFromTheFirst) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Desk"));
    for (std::uint32_t i = 1; i < 20; ++i) file.video(i * 100, false, width, height, clip()[i].data);
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->next_record, 0u);  // the first record lies after position 0
    ASSERT_TRUE(p->error);
    EXPECT_THAT(*p->error, ::testing::StartsWith("Video error: "));
    p->error.reset();
    p->seek(1'550);
    EXPECT_TRUE(p->error);
    EXPECT_EQ(p->next_record, 15u);
}

TEST(Player, AKeyframeAfterTheTargetIsDecodedAtTheSeekAndAgainWhenDue) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Desk"));
    file.audio(0, 5, chunk(0)).video(500, true, width, height, clip()[0].data).video(600, false, width, height, clip()[1].data);
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->pending_frame);  // the keyframe at 500 ms, decoded by the seek to 0
    EXPECT_EQ(p->pending_frame->rgb, expected_picture(0));
    EXPECT_EQ(p->next_record, 1u);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);
    f.advance(550ms);
    ui.frame(draw);
    EXPECT_EQ(p->next_record, 2u);
    EXPECT_EQ(ui.textures.entries["recording"].updates, 2u);  // the same picture once more
    EXPECT_FALSE(p->error);
}

TEST(Player, ARecordingOfDurationZeroStopsAtOnce) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Desk"));
    file.video(0, true, width, height, clip()[0].data).audio(0, 5, chunk(0)).video(0, false, width, height, clip()[1].data);
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->next_record, 3u);
    UiHarness ui;
    ui.frame([&](gui::Frame& frame) { p->show(frame); });
    EXPECT_FALSE(p->playing);
    EXPECT_EQ(p->position_ms, 0.0);
    EXPECT_EQ(p->duration_ms(), 0u);
}

TEST(Player, ThePictureKeepsTheDecodedSize) {
    Fixture f;
    recording_file::Builder file(recording_file::header("Desk"));
    file.video(0, true, 1, 1, clip()[0].data).video(100, false, 4000, 3000, clip()[1].data);
    auto p = f.must_open(file);
    ASSERT_TRUE(p);
    UiHarness ui;
    ui.frame([&](gui::Frame& frame) { p->show(frame); });
    EXPECT_EQ(p->texture_width, width);
    EXPECT_EQ(p->texture_height, height);
    EXPECT_EQ(ui.textures.entries["recording"].width, width);
}

// ---- texts ----

TEST(PlayerTexts, TimeText) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},          {999.9, "00:00"},        {83'999, "01:23"},     {3'599'999, "59:59"},
        {3'600'000, "1:00:00"}, {3'723'000, "1:02:03"}, {4'294'967'295, "1193:02:47"}, {-20, "00:00"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(player::time_text(ms), text) << ms;
}

TEST(PlayerTexts, ChatRowsFollowThePosition) {
    Fixture f;
    auto p = f.must_open(clip_recording());
    ASSERT_TRUE(p);
    const auto shown = [&] {
        std::vector<std::string> texts;
        for (const auto* row : player::visible_chat(*p)) texts.push_back(row->second.text);
        return texts;
    };
    EXPECT_THAT(shown(), ::testing::IsEmpty());
    p->seek(2'000);
    EXPECT_THAT(shown(), ::testing::ElementsAre("Can you see it?"));
    p->seek(15'000);
    EXPECT_THAT(shown(), ::testing::ElementsAre("Can you see it?", "Yes, thanks"));
    p->seek(1'999);  // backwards: the rows go again
    EXPECT_THAT(shown(), ::testing::IsEmpty());
}

// ---- the window ----

// The screen rectangle of the image drawn with `texture` in the last frame.
std::optional<ImRect> image_rect(ImDrawData* data, ImTextureID texture) {
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TextureId != texture || cmd.ElemCount == 0) continue;
            ImRect rect(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
            for (unsigned i = 0; i < cmd.ElemCount; ++i) rect.Add(list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset].pos);
            return rect;
        }
    }
    return std::nullopt;
}

TEST(PlayerWindow, TransportControls) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    bool closed = false;
    auto draw = [&](gui::Frame& frame) { closed = p->show(frame) || closed; };
    ui.frame(draw);
    ui.frame(draw);

    ASSERT_TRUE(ui.click("⏸ Pause", draw));
    EXPECT_FALSE(p->playing);
    ui.frame(draw);
    EXPECT_NE(ui.widgets().find("▶ Play"), nullptr);

    // Play in the middle goes on from there.
    p->seek(5'000);
    ASSERT_TRUE(ui.click("▶ Play", draw));
    EXPECT_TRUE(p->playing);
    EXPECT_EQ(p->position_ms, 5'000.0);  // the clock stands still in this test

    // Play at the end starts again from the beginning.
    p->seek(1e9);
    ui.frame(draw);
    EXPECT_FALSE(p->playing);
    ASSERT_TRUE(ui.click("▶ Play", draw));
    EXPECT_TRUE(p->playing);
    EXPECT_EQ(p->position_ms, 0.0);

    for (const auto& [label, speed] : {std::pair{"2×", 2.0f}, {"4×", 4.0f}, {"1×", 1.0f}}) {
        ASSERT_TRUE(ui.click(label, draw)) << label;
        EXPECT_EQ(p->speed, speed) << label;
    }

    // A click on the middle of the slider's rail seeks to about the middle.
    ASSERT_TRUE(ui.click("seek", draw));
    EXPECT_NEAR(p->position_ms, 9'950, 1'500);
    EXPECT_EQ(p->next_record, first_after(*p, static_cast<std::uint32_t>(p->position_ms)));

    EXPECT_FALSE(closed);
    ASSERT_TRUE(ui.click("Close", draw));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(ui.textures.entries.contains("recording"));
}

TEST(PlayerWindow, DraggingTheSliderSeeksWhenTheDragEnds) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);
    ui.frame(draw);
    const gui::WidgetRecord* slider = ui.widgets().find("seek");
    ASSERT_NE(slider, nullptr);
    const float y = (slider->min.y + slider->max.y) * 0.5f;
    const float left = slider->min.x, right = slider->max.x;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(left + (right - left) * 0.25f, y);
    io.MouseDown[0] = true;
    ui.frame(draw);
    io.MousePos = ImVec2(left + (right - left) * 0.75f, y);
    f.advance(100ms);
    ui.frame(draw);
    // Playback went on while the handle is held.
    EXPECT_EQ(p->position_ms, 100.0);
    io.MouseDown[0] = false;
    ui.frame(draw);
    EXPECT_NEAR(p->position_ms, 0.75 * 19'900, 1'500);
}

TEST(PlayerWindow, TheChatColumnShowsOnlyWithChat) {
    for (bool with_chat : {false, true}) {
        Fixture f;
        auto p = f.must_open(clip_recording(with_chat));
        ASSERT_TRUE(p);
        UiHarness ui;
        auto draw = [&](gui::Frame& frame) { p->show(frame); };
        ui.frame(draw);
        ui.frame(draw);
        EXPECT_EQ(ui.widgets().find("resize chat") != nullptr, with_chat);
        // The picture, smaller than the view, at its own size in the middle of the view.
        auto rect = image_rect(ui.draw_data(), p->texture);
        ASSERT_TRUE(rect) << with_chat;
        EXPECT_FLOAT_EQ(rect->GetWidth(), width);
        EXPECT_FLOAT_EQ(rect->GetHeight(), height);
        const float view_right = with_chat ? 1120 - 280 : 1120;
        EXPECT_NEAR(rect->GetCenter().x, view_right / 2, 1) << with_chat;
    }
}

TEST(PlayerWindow, ChatColumnIsResizedByItsEdge) {
    Fixture f;
    auto p = f.must_open(clip_recording());
    ASSERT_TRUE(p);
    UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    ui.frame(draw);
    const gui::WidgetRecord* edge = ui.widgets().find("resize chat");
    ASSERT_NE(edge, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((edge->min.x + edge->max.x) * 0.5f, (edge->min.y + edge->max.y) * 0.5f);
    io.MouseDown[0] = true;
    ui.frame(draw);
    io.MousePos.x -= 100;
    ui.frame(draw);
    io.MouseDown[0] = false;
    ui.frame(draw);
    EXPECT_FLOAT_EQ(p->chat_width, 380);
    // Never narrower than 96 points.
    io.MousePos = ImVec2(1120 - 380, io.MousePos.y);
    io.MouseDown[0] = true;
    ui.frame(draw);
    io.MousePos.x = 1110;
    ui.frame(draw);
    ui.frame(draw);
    io.MouseDown[0] = false;
    ui.frame(draw);
    EXPECT_FLOAT_EQ(p->chat_width, 96);
}

TEST(PlayerWindow, ALargePictureIsShrunkToFitTheView) {
    Fixture f;
    auto p = f.must_open(clip_recording(false));
    ASSERT_TRUE(p);
    UiHarness ui(ImVec2(200, 200));
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    auto rect = image_rect(ui.draw_data(), p->texture);
    ASSERT_TRUE(rect);
    EXPECT_LT(rect->GetHeight(), height);
    EXPECT_NEAR(rect->GetWidth() / rect->GetHeight(), static_cast<float>(width) / height, 0.01);
    EXPECT_NEAR(rect->GetCenter().x, 100, 1);
}

}  // namespace
