// A recording made by the real recorder during a loopback session with the fake host (video,
// audio both ways, chat), played back by the player. The recorder's clock is the test's, so the
// records lie seconds apart while the session lasts a moment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"
#include "player/player.h"
#include "session/session.h"
#include "session/state.h"
#include "session/support.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Record;
using protocol::Message;
using session_support::eventually;

// A clock that moves when a test sets it. The count is shared and atomic, so a reader handed to
// the recorder or player keeps working on its own copy of the pointer and sees later changes, from
// other threads too.
struct Clock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(7'000'000'000);
    // Times are relative to the starting value of 7 s: set_ms(1500) makes the readers return 8.5
    // s. A clock not yet set therefore reads the same as set_ms(0).
    void set_ms(std::int64_t ms) { *ns = 7'000'000'000 + ms * 1'000'000; }
    std::function<std::chrono::steady_clock::time_point()> reader() const {
        return [n = ns] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
    }
};

// The index starts from 0 on each call, so a chunk doesn't depend on one encoded before it.
protocol::Bytes chunk(std::int16_t level) {
    std::vector<std::int16_t> samples(audio::chunk_samples, level);
    std::int32_t index = 0;
    return audio::encode_chunk(samples, index);
}

// An empty path means that no recording was made; the test checks for that before it opens the
// file.
struct Recorded {
    std::filesystem::path path;
    std::vector<protocol::ChatLine> chat;  // as the session showed it
};

// Recording and playback run on separate clocks, so playback starts at its own zero however far
// the recorder's clock was moved.
class PlaybackOfALiveSession : public ::testing::Test {
protected:
    PlaybackOfALiveSession() { options_.recorder.clock = recorder_clock_.reader(); }

    // Returns null after a failed connect, so callers must check. It waits until the host has
    // noted the session's start before anything is asked of it.
    std::unique_ptr<session::Session> connect(Host& host) {
        auto outcome = session::connect(session_support::config_for(host), "123456789", "123456", false,
                                        std::make_shared<gui::CountingContext>(), options_);
        EXPECT_TRUE(outcome) << outcome.error();
        if (!outcome) return nullptr;
        EXPECT_TRUE(host.wait_until([](const Record& r) { return r.session_started; }, 20s));
        return std::move(*outcome);
    }

    // One picture from the host, recorded (the receive loop records before it shows).
    void next_picture(Host& host, session::Session& session) {
        // Clearing the old frame first makes has_value() mean that a new picture came. Since that
        // picture is recorded by then, the caller may move the recorder's clock on without
        // changing its time.
        session.state->with([](session::SessionState& s) { s.frame.reset(); });
        ASSERT_TRUE(host.run(fake_host::step::StreamVideo{1}));
        ASSERT_TRUE(eventually([&] { return session.state->with([](const session::SessionState& s) { return s.frame.has_value(); }); }));
    }
    // `requests` is the total the host should have counted since the session began, not an
    // increment: the first call passes 1, the second 2. Waiting for it ensures that the request is
    // in before the next picture is streamed.
    void keyframe(Host& host, session::Session& session, std::size_t requests) {
        session.outbox.send(Message::KeyframeRequest{});
        ASSERT_TRUE(host.wait_until([&](const Record& r) { return r.count<Message::KeyframeRequest>() == requests; }, 20s));
        next_picture(host, session);
    }
    // `lines` is the exact length of the whole chat, earlier lines included.
    void wait_for_chat(session::Session& session, std::size_t lines) {
        ASSERT_TRUE(eventually([&] { return session.state->with([&](const session::SessionState& s) { return s.chat.size() == lines; }); }));
    }

    // Sets the clock before each step and waits for what arrives over the connection, so that each
    // record gets the intended time. Pictures lie at 0, 3, 4, 5, 10, 12 and 13 s, with keyframes
    // requested for 0 and 10; own audio at 0.5 and 14 s, the host's at 1 s; chat at 1 s and twice
    // at 2 s.
    Recorded record_session() {
        fake_host::Options host_options;
        host_options.lifetime = 120s;
        host_options.reactions.echo_chat = true;
        host_options.video = session_support::test_video(320, 240);
        Host host(host_options);
        auto session = connect(host);
        if (!session) return {};
        next_picture(host, *session);  // before the recording: not recorded

        recorder_clock_.set_ms(0);
        auto started = recording::start(*session->recorder, "Front desk", "123 456 789");
        EXPECT_TRUE(started) << started.error();
        keyframe(host, *session, 1);
        recorder_clock_.set_ms(500);
        // Calls the engine directly with an encoded chunk, so own audio is recorded at a chosen
        // time without a real microphone.
        session->audio->with([&](audio::AudioEngine& engine) { engine.callback(own_); });

        recorder_clock_.set_ms(1000);
        // The audio has no wait of its own: it is sent ahead of the chat line that is waited for
        // below.
        EXPECT_TRUE(host.send(Message::Audio{5, remote_}));
        EXPECT_TRUE(host.send(Message::Chat{"Ann", "Hello from the host"}));
        wait_for_chat(*session, 1);

        recorder_clock_.set_ms(2000);
        session->send_chat("Recording this");
        wait_for_chat(*session, 3);  // and the host's echo

        for (std::int64_t t : {3000, 4000, 5000}) {
            recorder_clock_.set_ms(t);
            next_picture(host, *session);
        }
        recorder_clock_.set_ms(10'000);
        keyframe(host, *session, 2);
        for (std::int64_t t : {12'000, 13'000}) {
            recorder_clock_.set_ms(t);
            next_picture(host, *session);
        }
        recorder_clock_.set_ms(14'000);
        session->audio->with([&](audio::AudioEngine& engine) { engine.callback(own_); });

        Recorded recorded;
        recorded.chat = session->state->with([](const session::SessionState& s) { return s.chat; });
        auto path = recording::stop(*session->recorder);
        EXPECT_TRUE(path);
        recorded.path = path.value_or("");
        return recorded;
    }

    // Null when the recording can't be opened, with the failure already reported.
    std::unique_ptr<player::Player> open(const std::filesystem::path& path) {
        player::PlayerOptions options;
        options.audio.host = player_audio_;
        options.clock = player_clock_.reader();
        auto opened = player::Player::open(path, options);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? std::move(*opened) : nullptr;
    }

    // Declared first because the data folder and the connect options below are made from it;
    // members are built in this order and destroyed in reverse.
    session_support::Environment environment_;
    testing_support::ScopedEnv data_{"VARNHOLT_DATA_DIR", (environment_.folder / "data").string()};
    session::ConnectOptions options_ = environment_.options();
    Clock recorder_clock_;
    Clock player_clock_;
    std::shared_ptr<fake_audio::FakeHost> player_audio_ =
        std::make_shared<fake_audio::FakeHost>(std::vector<fake_audio::DeviceSpec>{fake_audio::speaker("Speaker")});
    const protocol::Bytes own_ = chunk(800);
    const protocol::Bytes remote_ = chunk(-800);
};

// The picture of the recorded video records up to the one at `t_ms`, decoded in one go.
session::Frame decoded_until(const std::filesystem::path& path, std::uint32_t t_ms) {
    auto file = recording::Recording::open(path);
    EXPECT_TRUE(file);
    auto decoder = session::VideoDecoder::create();
    session::Frame frame;
    for (const auto& entry : file->index) {
        // Skips other kinds of record and later pictures. For 12'345 that leaves the six pictures
        // from 0 to 12 s, decoded from the very start rather than from the keyframe at 10 s.
        if (entry.kind != 1 || entry.t_ms > t_ms) continue;
        const protocol::Bytes payload = file->read_payload(entry);
        auto picture = decoder->decode(std::span<const std::uint8_t>(payload).subspan(5));
        EXPECT_TRUE(picture) << picture.error();
        // Decoding can succeed without giving a picture; the frame then keeps the one before.
        if (picture && *picture) {
            frame.width = (*picture)->width;
            frame.height = (*picture)->height;
            frame.rgb.resize(frame.width * frame.height * 3);
            session::i420_to_rgb(**picture, frame.rgb);
        }
    }
    return frame;
}

TEST_F(PlaybackOfALiveSession, PlaysPictureAudioAndChatAtTheirTimes) {
    std::filesystem::create_directories(environment_.folder / "data");
    const Recorded recorded = record_session();
    ASSERT_FALSE(recorded.path.empty());
    player_audio_->set_default_output("Speaker");
    auto p = open(recorded.path);
    ASSERT_TRUE(p);
    // The length is the time of the last record, here the own audio at 14 s, not the last picture
    // at 13 s.
    EXPECT_EQ(p->duration_ms(), 14'000u);

    // The first picture is ready at once, with the test picture's colours.
    ASSERT_TRUE(p->pending_frame);
    session::Frame first;
    first.width = p->pending_frame->width;
    first.height = p->pending_frame->height;
    first.rgb = p->pending_frame->rgb;
    EXPECT_EQ(first.width, 320u);
    EXPECT_EQ(first.height, 240u);
    session_support::expect_bars(first, 12);

    // The chat lines at the times they were recorded, as the session showed them.
    ASSERT_EQ(recorded.chat.size(), 3u);
    ASSERT_EQ(p->chat.size(), 3u);
    EXPECT_EQ(p->chat[0], std::make_pair(std::uint32_t{1000}, recorded.chat[0]));
    EXPECT_EQ(p->chat[1], std::make_pair(std::uint32_t{2000}, recorded.chat[1]));
    EXPECT_EQ(p->chat[2], std::make_pair(std::uint32_t{2000}, recorded.chat[2]));
    EXPECT_EQ(p->chat[0].second.text, "Hello from the host");
    EXPECT_TRUE(p->chat[1].second.mine);

    // Playing: the own audio goes to the engine as 9999, the host's under its own source.
    testing_support::UiHarness ui;
    auto draw = [&](gui::Frame& frame) { p->show(frame); };
    // This frame sets the starting point at clock 0. The next, 1500 ms later, makes the audio at
    // 500 and 1000 ms due: two pushes.
    ui.frame(draw);
    player_clock_.set_ms(1500);
    ui.frame(draw);
    {
        std::lock_guard lock(p->audio->playback->lock);
        EXPECT_EQ(p->audio->playback->pushes, 2u);
        std::vector<std::uint32_t> ids;
        for (const auto& [id, buffer] : p->audio->playback->sources) ids.push_back(id);
        EXPECT_THAT(ids, ::testing::ElementsAre(5u, player::own_audio_id));
    }

    // Seeks: below 0, beyond the end, and between two pictures after the second keyframe.
    p->seek(-250);
    EXPECT_EQ(p->position_ms, 0.0);
    p->seek(1e9);
    EXPECT_EQ(p->position_ms, 14'000.0);
    // At the end, next_record is one past the last index, so it can't be used to read a record.
    EXPECT_EQ(p->next_record, p->recording.index.size());
    // Cleared so that the frame checked below must come from this seek.
    p->pending_frame.reset();
    // The fraction is dropped, and next_record becomes the first record after the position: 13 s,
    // with 12 s just before it.
    p->seek(12'345.7);
    EXPECT_EQ(p->position_ms, 12'345.0);
    ASSERT_LT(p->next_record, p->recording.index.size());
    EXPECT_EQ(p->recording.index[p->next_record].t_ms, 13'000u);
    EXPECT_EQ(p->recording.index[p->next_record - 1].t_ms, 12'000u);
    ASSERT_TRUE(p->pending_frame);
    const session::Frame expected = decoded_until(recorded.path, 12'345);
    // Seeking must give exactly the same pixels as decoding from the start.
    EXPECT_EQ(p->pending_frame->rgb, expected.rgb);

    // At 2× the audio that comes due is skipped.
    p->seek(0);
    p->speed = 2;
    p->playing = true;
    // The clock still stands at 1500, so this frame adds no time. The following 7'500 ms count
    // double, 15'000, which is past the end: the position stops at 14'000 and playing ends.
    ui.frame(draw);
    player_clock_.set_ms(1500 + 7'500);
    ui.frame(draw);
    EXPECT_EQ(p->position_ms, 14'000.0);
    EXPECT_FALSE(p->playing);
    std::lock_guard lock(p->audio->playback->lock);
    // Still the two pushes from normal speed, though the audio at 0.5, 1 and 14 s was passed
    // again.
    EXPECT_EQ(p->audio->playback->pushes, 2u);
}

TEST_F(PlaybackOfALiveSession, ARecordingWithoutVideoDoesNotOpen) {
    std::filesystem::create_directories(environment_.folder / "data");
    fake_host::Options host_options;
    host_options.lifetime = 60s;
    // No picture is requested from this host, so the recording holds just sound and chat.
    Host host(host_options);
    auto session = connect(host);
    ASSERT_TRUE(session);
    auto started = recording::start(*session->recorder, "Front desk", "123 456 789");
    ASSERT_TRUE(started) << started.error();
    session->audio->with([&](audio::AudioEngine& engine) { engine.callback(own_); });
    session->send_chat("No picture today");
    auto path = recording::stop(*session->recorder);
    ASSERT_TRUE(path);
    player::PlayerOptions options;
    options.audio.host = player_audio_;
    // Opened directly, since the fixture's open() counts a failure to open as a test failure.
    auto opened = player::Player::open(*path, options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "This recording has no video.");
}

}  // namespace
