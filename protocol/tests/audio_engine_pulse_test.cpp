// The engine on the real SDL2 audio layer through a real sound server: a PulseAudio server of the
// test's own with null sinks (their monitors record what the speaker plays) and sine sources as
// microphones, at 48 kHz and at 44.1 kHz. Remote speech sent as chunks at their own pace must
// play without dips from its first chunk on, microphone chunks must leave one by one at their
// pace, and a speaker unplugged and plugged back must be found again by its name.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio_engine.h"
#include "log_capture.h"
#include "pulse_server.h"
#include "temp_folder.h"

namespace audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t device_rates[] = {48000, 44100};

void discard_chunk(std::vector<std::uint8_t>) {}

class AudioEngineOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        // CI installs the sound server with the other packages: there the test never skips.
        if (!server.started()) {
            if (std::getenv("CI")) FAIL() << server.failure();
            GTEST_SKIP() << server.failure();
        }
    }

    EngineOptions sdl_options() {
        EngineOptions o;
        o.host = audio_device::sdl_host();
        return o;
    }

    testing_support::TempFolder data;
    testing_support::ScopedEnv data_dir{"VARNHOLT_DATA_DIR", data.path().string()};
    testing_support::PulseServer server;
};

// One chunk of a 500 Hz tone at half of full scale, continuing the phase of the chunk before.
std::vector<std::uint8_t> tone_chunk(std::size_t number, std::int32_t& index) {
    std::vector<std::int16_t> samples(chunk_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(number * chunk_samples + i) / wire_rate;
        samples[i] = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 500 * t)));
    }
    return encode_chunk(samples, index);
}

// The tone as the monitor recorded it, cut into 5 ms windows: the spans where it sounds (quiet
// for 200 ms or more between them), and in each the runs of windows inside it where it fell silent.
struct Utterance {
    double start = 0, end = 0;  // seconds into the recording
    int dips = 0;
    double dipped_ms = 0;
};

std::vector<Utterance> listen(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    const std::size_t window = rate / 200;
    const double tone_rms = 16384 / std::numbers::sqrt2;
    std::vector<bool> loud;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        loud.push_back(std::sqrt(sum / static_cast<double>(window)) > 0.5 * tone_rms);
    }
    std::vector<Utterance> heard;
    const std::size_t split = 40;  // windows: 200 ms
    for (std::size_t i = 0; i < loud.size();) {
        if (!loud[i]) {
            ++i;
            continue;
        }
        Utterance u;
        std::size_t end = i;  // the last loud window so far
        for (std::size_t j = i + 1; j < loud.size() && j - end <= split; ++j) {
            if (!loud[j]) continue;
            if (j - end > 1) {
                ++u.dips;
                u.dipped_ms += static_cast<double>(j - end - 1) * 5;
            }
            end = j;
        }
        u.start = static_cast<double>(i) * 0.005;
        u.end = static_cast<double>(end + 1) * 0.005;
        heard.push_back(u);
        i = end + 1;
    }
    return heard;
}

TEST_F(AudioEngineOnPulse, SpeechFromTheHostPlaysWithoutDipsFromItsFirstChunk) {
    // Eight utterances of 0.4 s, each starting from an empty buffer as the host's speech does, the
    // chunks at their own pace, one every 20 ms. The pauses between them grow in steps of 11 ms,
    // so that the utterances start at every point of a device cycle of up to 88 ms: a device
    // buffer that takes more than a source holds when it starts playing runs it dry at some of
    // those points.
    constexpr int utterances = 8;
    constexpr std::size_t chunks_each = 20;
    // The chunks stand for what the network brings on time: on a loaded machine this thread would
    // otherwise be late itself now and then. The threads it starts (the speaker's) inherit the
    // priority. Without the right to raise it the test runs as it is.
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const int nice_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(self), -10);
    for (const std::uint32_t rate : device_rates) {
        SCOPED_TRACE(rate);
        const std::string sink = fmt::format("speaker{}", rate);
        const std::string name = fmt::format("Speaker{}", rate);
        ASSERT_TRUE(server.load_null_sink(sink, name, rate)) << server.last_error();
        testing_support::MonitorRecording recording(server, sink, rate, data / (sink + ".raw"));
        ASSERT_TRUE(recording.started());
        ASSERT_TRUE(recording.wait_until_recording());

        AudioEngine engine("player", discard_chunk, sdl_options());
        engine.apply_settings({std::nullopt, name, false, true});
        ASSERT_TRUE(engine.speaker.has_value()) << engine.problem.value_or("");
        std::int32_t index = 0;
        double late = 0;
        Clock::time_point next = Clock::now() + 200ms;
        for (int u = 0; u < utterances; ++u) {
            for (std::size_t n = 0; n < chunks_each; ++n) {
                std::this_thread::sleep_until(next);
                late = std::max(late, std::chrono::duration<double, std::milli>(Clock::now() - next).count());
                engine.play(1, tone_chunk(n, index));
                next += 20ms;
            }
            next += 300ms + u * 11ms;
        }
        std::this_thread::sleep_until(next);
        engine.apply_settings({});
        const std::vector<Utterance> heard = listen(recording.stop(), rate);

        int dips = 0, dipped = 0, stuttered = 0;
        double dipped_ms = 0;
        for (const Utterance& u : heard) {
            EXPECT_NEAR(u.end - u.start, 0.4, 0.1);
            dips += u.dips;
            dipped += u.dips > 0;
            stuttered += u.dips > 1;
            dipped_ms += u.dipped_ms;
        }
        std::printf("[ figures ] %u Hz speaker: %zu utterances, %d dips in %d of them, %.0f ms silent inside them "
                    "(chunks handed over up to %.1f ms late)\n",
                    rate, heard.size(), dips, dipped, dipped_ms, late);
        ASSERT_EQ(heard.size(), static_cast<std::size_t>(utterances));
        // The fault makes an utterance stutter, several dips in a row; one lone dip in all of them
        // can be a loaded machine's scheduling.
        EXPECT_EQ(stuttered, 0);
        EXPECT_LE(dipped, 1);
    }
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(self), nice_before);
}

TEST_F(AudioEngineOnPulse, MicrophoneChunksLeaveOneByOneAtTheirPace) {
    for (const std::uint32_t rate : device_rates) {
        SCOPED_TRACE(rate);
        // The microphone hears what a player plays into a sink of its own: ten seconds of tone.
        const std::string feed = fmt::format("feed{}", rate);
        const std::string name = fmt::format("Mic{}", rate);
        ASSERT_TRUE(server.load_null_sink(feed, "Feed", rate)) << server.last_error();
        ASSERT_TRUE(server.load_microphone(fmt::format("mic{}", rate), name, feed)) << server.last_error();
        std::string tone;
        for (std::uint32_t i = 0; i < rate * 10; ++i) {
            const auto s = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 500 * i / rate)));
            tone.push_back(static_cast<char>(s & 0xFF));
            tone.push_back(static_cast<char>((s >> 8) & 0xFF));
        }
        testing_support::write_bytes(data / (feed + ".raw"), tone);
        const std::unique_ptr<testing_support::RunningChild> player = server.play(feed, rate, data / (feed + ".raw"));
        ASSERT_TRUE(player->started());

        struct Arrivals {
            std::mutex lock;
            std::vector<Clock::time_point> times;
            int loudest = 0;
        };
        auto arrivals = std::make_shared<Arrivals>();
        MicChunkCallback callback = [arrivals](std::vector<std::uint8_t> chunk) {
            const std::vector<std::int16_t> samples = decode_chunk(chunk, chunk_samples);
            std::lock_guard guard(arrivals->lock);
            arrivals->times.push_back(Clock::now());
            for (const std::int16_t s : samples) arrivals->loudest = std::max(arrivals->loudest, std::abs(int{s}));
        };
        AudioEngine engine("viewer", callback, sdl_options());
        engine.apply_settings({name, std::nullopt, true, false});
        ASSERT_TRUE(engine.microphone.has_value()) << engine.problem.value_or("");
        // Two seconds of chunks after the first few.
        constexpr std::size_t wanted = 106;
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard guard(arrivals->lock);
                if (arrivals->times.size() >= wanted) break;
            }
            ASSERT_LT(Clock::now(), deadline);
            std::this_thread::sleep_for(20ms);
        }
        engine.apply_settings({});
        player->stop(5s);

        std::lock_guard guard(arrivals->lock);
        std::vector<double> gaps;
        for (std::size_t i = 6; i < wanted; ++i) {
            gaps.push_back(std::chrono::duration<double, std::milli>(arrivals->times[i] - arrivals->times[i - 1]).count());
        }
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2];
        const double p95 = gaps[gaps.size() * 95 / 100];
        std::printf("[ figures ] %u Hz microphone: chunk gaps median %.1f ms, p95 %.1f ms, max %.1f ms\n", rate, median,
                    p95, gaps.back());
        EXPECT_GT(arrivals->loudest, 4000);  // the tone, not silence
        // One chunk every 20 ms. A device buffer longer than a chunk hands several over at once:
        // most gaps are then near zero and the rest the buffer's length.
        EXPECT_GT(median, 10.0);
        EXPECT_LT(p95, 50.0);
    }
}

TEST_F(AudioEngineOnPulse, ASpeakerPluggedBackIsFoundAgainByItsName) {
    ASSERT_TRUE(server.load_null_sink("desk", "Desk", 48000)) << server.last_error();
    const std::optional<std::string> headset = server.load_null_sink("headset", "Headset", 48000);
    ASSERT_TRUE(headset) << server.last_error();
    ASSERT_TRUE(server.pactl({"set-default-sink", "desk"})) << server.last_error();
    // The microphone keeps SDL's audio up meanwhile, and with it SDL's list of devices.
    ASSERT_TRUE(server.load_module("module-sine-source", {"source_name=mic", "rate=48000", "frequency=440"}))
        << server.last_error();
    AudioEngine engine("viewer", discard_chunk, sdl_options());
    const AudioSettings both{"Sine source at 440 Hz", "Headset", true, true};
    engine.apply_settings(both);
    ASSERT_TRUE(engine.microphone.has_value()) << engine.problem.value_or("");
    ASSERT_TRUE(engine.speaker.has_value()) << engine.problem.value_or("");
    EXPECT_EQ(server.sinks_played_to(), std::vector<std::string>{*server.sink_index("headset")});

    // Plugged back while SDL still lists the headset as it was: SDL names it "Headset (2)" (as
    // when the removal reaches SDL's list only after the device is back). Then the old one goes.
    ASSERT_TRUE(server.load_null_sink("headset_again", "Headset", 48000)) << server.last_error();
    const std::optional<std::string> plugged = server.sink_index("headset_again");
    ASSERT_TRUE(plugged);
    const std::vector<std::string> expected = {"Idle", "Desk", "Headset (2)"};
    bool added = false;
    std::vector<std::string> speakers;
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
        speakers = list_devices(audio_device::sdl_host()).speakers;
        if (!added && std::find(speakers.begin(), speakers.end(), "Headset (2)") != speakers.end()) {
            added = true;
            ASSERT_TRUE(server.unload_module(*headset)) << server.last_error();
        }
        if (speakers == expected) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(speakers, expected);

    // The speaker is switched off and on again (as the session window's button does): it opens on
    // the headset, not on the default.
    testing_support::LogCapture log;
    engine.apply_settings({both.mic_device, both.speaker_device, true, false});
    engine.apply_settings(both);
    ASSERT_TRUE(engine.speaker.has_value()) << engine.problem.value_or("");
    EXPECT_TRUE(log.has("INFO ", "audio: speaker device found: 'Headset (2)'")) << log.text();
    EXPECT_FALSE(log.has("WARN ", "audio: device 'Headset' not found, using the default")) << log.text();
    EXPECT_EQ(server.sinks_played_to(), std::vector<std::string>{*plugged});
    engine.apply_settings({});
}

}  // namespace
}  // namespace audio
