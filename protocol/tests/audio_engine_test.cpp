/*
 * Runs the audio engine against a scripted host, so that devices can hang, fail or vanish on
 * demand. A test gives the host its device list, applies settings, then plays the device's part by
 * pulling output or feeding input. Received speech goes in as encoded chunks through play() and
 * comes out mixed in the device's sample format; captured sound comes back as encoded chunks
 * through the callback. Results are read from the engine's fields, the host's list of events and
 * the captured log. The device list has to be in place before the settings are applied, because
 * the engine looks devices up during the start.
 */
#include "audio_engine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_audio.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace audio {
namespace {

using namespace std::chrono_literals;
using audio_device::SampleFormat;
using audio_device::StreamConfig;
using fake_audio::Behaviour;
using fake_audio::FakeHost;
using testing_support::LogCapture;

std::vector<std::uint8_t> constant_chunk(std::int16_t value) {
    // From step index 0 a steady value codes without error.
    std::int32_t index = 0;
    return encode_chunk(std::vector<std::int16_t>(chunk_samples, value), index);
}

// Shared setup of the engine tests. The order of the members matters: data_dir takes its value
// from data, so the folder must be built first, and it is destroyed after the variable. Engines
// made here hold lambdas that capture the fixture, so an engine must not outlive the test that
// made it.
class AudioEngineTest : public ::testing::Test {
protected:
    testing_support::TempFolder data;
    testing_support::ScopedEnv data_dir{"VARNHOLT_DATA_DIR", data.path().string()};
    // Shared with the engines through options(), so a test can still read the events after its
    // engine is gone. A test that replaces this pointer must do so before it calls engine(), or
    // the engine keeps the old host.
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    // The engine's time, read through the clock in options(). It stands still until a test adds to
    // it, which makes the retry limits exact to the millisecond without sleeping.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

    std::mutex chunk_lock;
    std::vector<std::vector<std::uint8_t>> chunks;

    // Starting point for a test that needs other values: take these and change a field. Building
    // an EngineOptions from nothing loses the fake host and the clock.
    EngineOptions options() {
        EngineOptions o;
        o.host = host;
        o.start_wait = 20s;  // a working fake device reports at once; only hanging ones wait
        o.poll = 20ms;
        o.clock = [this] { return now; };
        return o;
    }

    // Options without a host are replaced as a whole, not filled in. Passing just a start_wait of
    // 100 ms would therefore be ignored, which is why the test of the hanging device copies
    // options() first.
    std::unique_ptr<AudioEngine> engine(std::string role = "viewer", EngineOptions o = {}) {
        if (!o.host) o = options();
        return std::make_unique<AudioEngine>(
            std::move(role),
            [this](std::vector<std::uint8_t> chunk) {
                std::lock_guard guard(chunk_lock);
                chunks.push_back(std::move(chunk));
            },
            std::move(o));
    }

    // Hands out a copy made under the lock, so a test can go through the chunks without holding up
    // the callback.
    std::vector<std::vector<std::uint8_t>> received() {
        std::lock_guard guard(chunk_lock);
        return chunks;
    }

    bool marker_exists(std::string_view role = "viewer") { return std::filesystem::exists(marker_path(role)); }
};

// The fields in order are microphone name, speaker name, microphone on, speaker on. No name asks
// for the default device.
AudioSettings mic(std::optional<std::string> name = std::nullopt) { return {name, std::nullopt, true, false}; }
AudioSettings spk(std::optional<std::string> name = std::nullopt) { return {std::nullopt, name, false, true}; }

// ---- speaker output ----

template <class T>
std::vector<T> pull(FakeHost& host, std::size_t values) {
    // The size counts values over all channels, not frames: 800 values are 400 frames in stereo.
    std::vector<T> buffer(values);
    // This takes the place of the device asking for sound. The result has to be checked, because
    // the buffer starts as zeros and a failed pull would otherwise pass for silence in the signed
    // and float formats.
    EXPECT_TRUE(host.pull_output(std::span<T>(buffer)));
    return buffer;
}

// Both arguments must have the same element type, hence calls such as std::int16_t{0}. The
// comparison is made in double, where the difference of two 32-bit or unsigned values can't wrap
// around.
template <class T>
void expect_all_near(const std::vector<T>& values, T expected, double tolerance, const std::string& what) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A failed ASSERT leaves this helper at the first wrong value but not the calling test,
        // which goes on with its next step. The unary plus makes small integer types print as
        // numbers.
        ASSERT_LE(std::abs(static_cast<double>(values[i]) - static_cast<double>(expected)), tolerance)
            << what << " at " << i << ": " << +values[i] << " vs " << +expected;
    }
}

TEST_F(AudioEngineTest, TwoSourcesMixedInEachOutputFormat) {
    struct Mix {
        std::int16_t a;
        std::int16_t b;
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
        float f32;
    };
    // How a row comes about: 8192 and 4096 are 0.25 and 0.125 of 32768, together 0.375. As I16
    // that is 0.375 * 32767 = 12287.625, cut to 12287; U16 adds 32768 and gives 45055. The limit
    // is applied to the sum, so 1.25 becomes 1.0 and not a wrapped value. The negative limit is
    // -32767, not -32768, which is why U16 ends at 1 instead of 0.
    const Mix mixes[] = {
        {8192, 4096, 12287, 45055, 805306367, 0.375f},               // 0.25 + 0.125
        {24576, 16384, 32767, 65535, 2147483647, 1.0f},              // 1.25, limited after summing
        {-24576, -16384, -32767, 1, -2147483647, -1.0f},             // -1.25
        {16384, -16384, 0, 32768, 0, 0.0f},                          // cancel out
    };
    const SampleFormat formats[] = {SampleFormat::I16, SampleFormat::U16, SampleFormat::I32, SampleFormat::F32};
    // 16000 Hz is the rate of the chunks themselves, so samples pass straight through; 48000 Hz
    // makes the engine interpolate between them.
    for (const std::uint32_t rate : {16000u, 48000u}) {
        for (const SampleFormat format : formats) {
            for (const Mix& m : mixes) {
                const std::string what = fmt::format("{} Hz {} {}+{}", rate, audio_device::short_name(format), m.a, m.b);
                host->set_devices({fake_audio::speaker("Speakers", StreamConfig{2, rate, std::nullopt, format})});
                auto e = engine();
                e->apply_settings(spk());
                ASSERT_TRUE(e->speaker.has_value()) << what << ": " << e->problem.value_or("");
                EXPECT_FALSE(e->problem.has_value());
                // A source stays silent until it has enough buffered, and three chunks are not
                // enough. Four give 1280 samples per source, while the pull below uses 400 of them
                // at 16000 Hz and about a third of that at 48000 Hz, so neither source runs dry.
                for (int i = 0; i < 4; ++i) {
                    e->play(1, constant_chunk(m.a));
                    e->play(2, constant_chunk(m.b));
                }
                // Linear interpolation of a steady value may differ in the last bit at 48 kHz.
                const bool exact = rate == 16000;
                const std::size_t values = 2 * 400;
                // I16 and U16 need no tolerance even at 48 kHz: a tiny error in 12287.625
                // disappears when the fraction is cut off. In I32 the same error shows, and 256
                // out of 2^31 allows about 1.2e-7 of full scale.
                switch (format) {
                    case SampleFormat::I16: expect_all_near(pull<std::int16_t>(*host, values), m.i16, 0, what); break;
                    case SampleFormat::U16: expect_all_near(pull<std::uint16_t>(*host, values), m.u16, 0, what); break;
                    case SampleFormat::I32:
                        expect_all_near(pull<std::int32_t>(*host, values), m.i32, exact ? 0 : 256, what);
                        break;
                    default: expect_all_near(pull<float>(*host, values), m.f32, exact ? 0 : 1e-6, what); break;
                }
            }
        }
    }
}

TEST_F(AudioEngineTest, SpeakerOpensWithTheDeviceConfiguration) {
    host->set_devices({fake_audio::speaker("Speakers", StreamConfig{6, 44100, std::nullopt, SampleFormat::U16})});
    auto e = engine();
    e->apply_settings(spk());
    ASSERT_TRUE(e->speaker.has_value());
    // The requested buffer is 20 ms at the device's own rate: 44100 / 50 = 882 frames. The stream
    // is built first and set playing in a second step, and either step can fail by itself.
    EXPECT_EQ(host->events(), (std::vector<std::string>{"build output 'Speakers' 6 ch 44100 Hz U16, 882 frames", "play output 'Speakers'"}));
    // Silence while nothing is received.
    expect_all_near(pull<std::uint16_t>(*host, 6 * 100), std::uint16_t{32768}, 0, "silence");
}

// Three chunks go in before the speaker is switched off and one after it is on again. Had the old
// ones survived, the source would hold four, begin to play, and the last pull would return their
// sound instead of zeros.
TEST_F(AudioEngineTest, SpeakerOffDropsBufferedAndLaterAudio) {
    host->set_devices({fake_audio::speaker("Speakers", StreamConfig{1, 16000, std::nullopt, SampleFormat::I16})});
    auto e = engine();
    LogCapture log;
    e->apply_settings(spk());
    for (int i = 0; i < 3; ++i) e->play(1, constant_chunk(1000));  // buffered, not yet playing
    e->apply_settings({});
    EXPECT_FALSE(e->speaker.has_value());
    EXPECT_TRUE(log.has("INFO ", "audio: speaker stopped"));
    EXPECT_EQ(host->count("close output 'Speakers'"), 1u);
    e->play(1, constant_chunk(1000));  // dropped: the speaker is off
    {
        // The buffered sources belong to the playback object, which exists even while the speaker
        // is off. Its lock has to be held to look at them.
        std::lock_guard guard(e->playback->lock);
        EXPECT_TRUE(e->playback->sources.empty());
    }
    e->apply_settings(spk());
    e->play(1, constant_chunk(1000));  // the fourth chunk overall, but the first one kept
    expect_all_near(pull<std::int16_t>(*host, 200), std::int16_t{0}, 0, "nothing old played");
}

// ---- microphone capture ----

TEST_F(AudioEngineTest, MicrophoneChunksReachTheCallbackInOrder) {
    // Mono at 16000 Hz matches the chunks, so decoded samples can be compared with the fed ones
    // position by position.
    host->set_devices({fake_audio::microphone("Mic", StreamConfig{1, 16000, std::nullopt, SampleFormat::I16})});
    auto e = engine();
    e->apply_settings(mic());
    ASSERT_TRUE(e->microphone.has_value());
    std::vector<std::int16_t> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(i) / 16000));
    }
    // The pieces are 160 samples, half a chunk, so the engine has to join two device buffers for
    // one chunk.
    for (std::size_t at = 0; at < tone.size(); at += 160) {
        ASSERT_TRUE(host->feed_input(std::span<const std::int16_t>(tone.data() + at, 160)));
    }
    const auto got = received();
    // 16000 samples would make exactly 50 chunks of 320. With one held back 15999 are left, which
    // fill 49 and leave the last one incomplete.
    ASSERT_EQ(got.size(), 49u);  // one second, less the sample the resampler holds back
    std::vector<std::int16_t> decoded;
    bool index_moved = false;
    for (const auto& chunk : got) {
        ASSERT_EQ(chunk.size(), chunk_bytes);
        // Byte 2 of a chunk holds the step index its coding starts from. It is 0 in the first
        // chunk, and a later value other than 0 shows that the encoder's state was carried over.
        if (chunk[2] != 0) index_moved = true;
        const auto samples = decode_chunk(chunk, 320);
        decoded.insert(decoded.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(got[0][2], 0);
    EXPECT_TRUE(index_moved);  // the step index runs on from chunk to chunk
    double signal = 0;
    double error = 0;
    // Sample i of the output is set against sample i of the tone, so a lost, doubled or swapped
    // chunk would spoil the ratio just as bad coding would. Above 20 dB the error has less than a
    // hundredth of the signal's power. The loop ends with the decoded samples, as the tone is
    // longer.
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        signal += static_cast<double>(tone[i]) * tone[i];
        error += (static_cast<double>(tone[i]) - decoded[i]) * (static_cast<double>(tone[i]) - decoded[i]);
    }
    EXPECT_GT(10 * std::log10(signal / error), 20.0);
}

// 321 frames are one chunk plus the sample the resampler holds back, so exactly one chunk must
// arrive.
TEST_F(AudioEngineTest, MicrophoneInEachInputFormat) {
    struct Case {
        SampleFormat format;
        std::function<bool(FakeHost&)> feed;  // 321 frames of one steady value
        std::int16_t expected;
    };
    // Input is scaled to -1..1 and then by 32767, cutting towards zero: -16384 is -0.5, giving
    // -16383.5 and so -16383. For I32, 1 << 30 is 0.5 and gives 16383. U16 has its middle at
    // 32768, so 0 is the lowest point, -1.0.
    const Case cases[] = {
        {SampleFormat::I16, [](FakeHost& h) { std::vector<std::int16_t> b(321, -16384); return h.feed_input(std::span<const std::int16_t>(b)); }, -16383},
        {SampleFormat::I32, [](FakeHost& h) { std::vector<std::int32_t> b(321, 1 << 30); return h.feed_input(std::span<const std::int32_t>(b)); }, 16383},
        {SampleFormat::U16, [](FakeHost& h) { std::vector<std::uint16_t> b(321, 0); return h.feed_input(std::span<const std::uint16_t>(b)); }, -32767},
        {SampleFormat::F32, [](FakeHost& h) { std::vector<float> b(321, 1.0f); return h.feed_input(std::span<const float>(b)); }, 32767},
    };
    for (const Case& c : cases) {
        // Emptied for each format, since the count of one chunk below is meant for this format
        // alone.
        chunks.clear();
        host->set_devices({fake_audio::microphone("Mic", StreamConfig{1, 16000, std::nullopt, c.format})});
        auto e = engine();
        e->apply_settings(mic());
        ASSERT_TRUE(e->microphone.has_value()) << audio_device::short_name(c.format);
        ASSERT_TRUE(c.feed(*host)) << audio_device::short_name(c.format);
        const auto got = received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(decode_chunk(got[0], 320), std::vector<std::int16_t>(320, c.expected)) << audio_device::short_name(c.format);
    }
}

// ---- the start, its marker and its failures ----

TEST_F(AudioEngineTest, MarkerExistsOnlyDuringAStart) {
    host->set_devices({fake_audio::microphone("Mic"), fake_audio::speaker("Speakers")});
    for (const std::string role : {"viewer", "player"}) {
        std::vector<std::string> seen;
        // The hook runs while a stream is being built, the moment at which the marker must be on
        // disk. "(none)" keeps a missing marker apart from an empty one.
        host->on_build([&](const std::string&, bool) {
            seen.push_back(testing_support::read_bytes(marker_path(role)).value_or("(none)"));
        });
        auto e = engine(role);
        e->apply_settings({std::nullopt, std::nullopt, true, true});
        // The microphone is started before the speaker, and the marker names the one being opened
        // at that moment, not both.
        EXPECT_EQ(seen, (std::vector<std::string>{"microphone", "speaker"})) << role;
        EXPECT_TRUE(e->microphone && e->speaker);
        EXPECT_FALSE(marker_exists(role));
    }
    EXPECT_EQ(marker_path("player"), data.path() / "player-audio-starting.txt");
}

TEST_F(AudioEngineTest, HangingDeviceGivesUpAfterTheWaitAndClosesWhenItOpensLate) {
    host->set_devices({fake_audio::microphone("Mic", StreamConfig{1, 16000, std::nullopt, SampleFormat::I16}, Behaviour::Hangs)});
    EngineOptions o = options();
    // The device never reports, so this test really waits the whole time; the 20 s of options()
    // would be spent in full.
    o.start_wait = 100ms;
    auto e = engine("viewer", o);
    LogCapture log;
    e->apply_settings(mic());
    EXPECT_EQ(e->problem, "Microphone: audio device didn't start");
    EXPECT_FALSE(e->microphone.has_value());
    // The marker goes when the engine gives up waiting, although the opening call still hangs. A
    // crash later on is then not blamed on the microphone.
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(log.has("WARN ", "audio: microphone failed: audio device didn't start"));
    ASSERT_EQ(host->count("hang input 'Mic'"), 1u);

    // The device opens after all: its abandoned thread closes it again at once.
    host->release_hangs();
    // The late close happens on the abandoned thread, so the test has to wait for the event
    // instead of reading the list at once.
    ASSERT_TRUE(host->wait_for_event("close input 'Mic'"));
    EXPECT_EQ(host->open_streams(true), 0u);
    EXPECT_FALSE(e->microphone.has_value());
    EXPECT_FALSE(marker_exists());
}

TEST_F(AudioEngineTest, MarkerLeftByACrashNamesTheDevice) {
    // The dying child is a fork of this process, so it writes into this test's data folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        AudioSettings settings;
        const char* device;
    };
    const Case cases[] = {{mic(), "microphone"}, {spk(), "speaker"}};
    for (const Case& c : cases) {
        host->set_devices({fake_audio::microphone("Mic"), fake_audio::speaker("Speakers")});
        // The program dies while the device is being opened.
        host->on_build([](const std::string&, bool) { _exit(7); });
        // The statement runs in the forked child alone. _exit skips destructors there, so neither
        // the engine nor the temporary folder cleans up, and the marker stays behind as after a
        // real crash. In the parent no device is opened.
        EXPECT_EXIT(engine()->apply_settings(c.settings), ::testing::ExitedWithCode(7), "");
        ASSERT_TRUE(marker_exists()) << c.device;

        LogCapture log;
        EXPECT_EQ(check_crash_marker("viewer"), c.device);
        EXPECT_FALSE(marker_exists());
        EXPECT_TRUE(log.has("WARN ", fmt::format("audio: the program ended while opening the {} last time \u2014 switching it off", c.device)));
        // Reported once only.
        EXPECT_EQ(check_crash_marker("viewer"), std::nullopt);
    }
}

TEST_F(AudioEngineTest, CrashMarkerContent) {
    LogCapture log;
    EXPECT_EQ(check_crash_marker("viewer"), std::nullopt);
    EXPECT_TRUE(log.lines().empty());

    // The line end is stripped from the returned name but not from the log line, which quotes the
    // file as it was read.
    testing_support::write_bytes(marker_path("viewer"), "microphone\r\n");
    EXPECT_EQ(check_crash_marker("viewer"), "microphone");
    EXPECT_NE(log.text().find("while opening the microphone\r\n last time"), std::string::npos);
    // The player's marker is its own.
    testing_support::write_bytes(marker_path("player"), "speaker");
    // Checking one role leaves the other role's marker in place, which the next line proves by
    // still finding it.
    EXPECT_EQ(check_crash_marker("viewer"), std::nullopt);
    EXPECT_EQ(check_crash_marker("player"), "speaker");
}

TEST_F(AudioEngineTest, FailedStartsSetTheProblem) {
    struct Case {
        bool input;
        Behaviour behaviour;
        SampleFormat format;
        std::string problem;
    };
    // The table goes through the stages of a start in order: reading the configuration, building
    // the stream, starting it. The rows with a working device fail because of a sample format the
    // engine doesn't handle. U8 is refused in both directions.
    const std::vector<Case> cases = {
        {true, Behaviour::ConfigFails, SampleFormat::I16, "Microphone: the device's configuration can't be read"},
        {true, Behaviour::BuildFails, SampleFormat::I16, "Microphone: the device can't be opened"},
        {true, Behaviour::PlayFails, SampleFormat::I16, "Microphone: the device refused to start"},
        {false, Behaviour::ConfigFails, SampleFormat::F32, "Speaker: the device's configuration can't be read"},
        {false, Behaviour::BuildFails, SampleFormat::F32, "Speaker: the device can't be opened"},
        {false, Behaviour::PlayFails, SampleFormat::F32, "Speaker: the device refused to start"},
        {true, Behaviour::Works, SampleFormat::I8, "Microphone: unsupported microphone sample format I8"},
        {true, Behaviour::Works, SampleFormat::U8, "Microphone: unsupported microphone sample format U8"},
        {true, Behaviour::Works, SampleFormat::I64, "Microphone: unsupported microphone sample format I64"},
        {true, Behaviour::Works, SampleFormat::U32, "Microphone: unsupported microphone sample format U32"},
        {false, Behaviour::Works, SampleFormat::U64, "Speaker: unsupported speaker sample format U64"},
        {false, Behaviour::Works, SampleFormat::F64, "Speaker: unsupported speaker sample format F64"},
        {false, Behaviour::Works, SampleFormat::U8, "Speaker: unsupported speaker sample format U8"},
    };
    for (const Case& c : cases) {
        const StreamConfig config{2, 48000, std::nullopt, c.format};
        // A new host for each case keeps the streams and events of one failure out of the next. It
        // must be replaced before engine() copies the pointer.
        host = std::make_shared<FakeHost>(std::vector<fake_audio::DeviceSpec>{
            c.input ? fake_audio::microphone("Dev", config, c.behaviour) : fake_audio::speaker("Dev", config, c.behaviour)});
        auto e = engine();
        LogCapture log;
        e->apply_settings(c.input ? mic() : spk());
        EXPECT_EQ(e->problem, c.problem);
        EXPECT_FALSE(e->microphone || e->speaker) << c.problem;
        EXPECT_FALSE(marker_exists()) << c.problem;
        EXPECT_EQ(host->open_streams(c.input), 0u) << c.problem;  // a stream that didn't start is released
        // The problem text is the device's title, a colon and the reason, while the log has the
        // bare reason. For "Microphone: the device can't be opened" the colon is at 10, so the
        // reason starts at 12.
        const std::string failure = c.problem.substr(c.problem.find(": ") + 2);
        EXPECT_TRUE(log.has("WARN ", fmt::format("audio: {} failed: {}", c.input ? "microphone" : "speaker", failure)))
            << c.problem;
        // The wish is kept, so the same settings don't retry before the throttle allows.
        EXPECT_EQ(c.input, e->mic_on);
    }
}

// There is one problem text for both devices. The speaker starts second, so its failure replaces
// the microphone's.
TEST_F(AudioEngineTest, BothFailingLeavesTheSpeakersText) {
    host->set_devices({fake_audio::microphone("Mic", {1, 16000, std::nullopt, SampleFormat::I16}, Behaviour::BuildFails),
                       fake_audio::speaker("Speakers", {2, 48000, std::nullopt, SampleFormat::F32}, Behaviour::ConfigFails)});
    auto e = engine();
    e->apply_settings({std::nullopt, std::nullopt, true, true});
    EXPECT_EQ(e->problem, "Speaker: the device's configuration can't be read");
}

TEST_F(AudioEngineTest, RetryThrottleAndEarlyReturn) {
    std::atomic<int> attempts = 0;
    host->set_devices({fake_audio::microphone("Mic", {1, 16000, std::nullopt, SampleFormat::I16}, Behaviour::BuildFails),
                       fake_audio::speaker("Speakers")});
    // Counts attempts to build the microphone. The hook is called even though the build then
    // fails, and the speaker's builds are left out by name.
    host->on_build([&](const std::string& device, bool) {
        if (device == "Mic") ++attempts;
    });
    auto e = engine();
    const AudioSettings settings{std::nullopt, std::nullopt, true, true};
    e->apply_settings(settings);
    EXPECT_EQ(attempts, 1);
    const auto first = e->last_attempt;
    ASSERT_TRUE(first.has_value());

    // The wait between tries is 3 whole seconds. 2999 ms count as 2, so nothing is tried, and the
    // time of the last attempt stays as it was; otherwise frequent calls would push the retry
    // ahead of them for ever.
    now += 2999ms;  // whole seconds passed: 2
    e->apply_settings(settings);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(e->last_attempt, first);
    EXPECT_EQ(e->problem, "Microphone: the device can't be opened");

    now += 1ms;
    e->apply_settings(settings);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(e->last_attempt, now);
    EXPECT_TRUE(e->speaker.has_value());  // left running
    // The retry is for the failed microphone alone: a single build of the speaker shows that it
    // wasn't reopened along with it.
    EXPECT_EQ(host->count("build output 'Speakers' 2 ch 48000 Hz F32, 960 frames"), 1u);

    // Any change of the settings tries at once.
    now += 1ms;
    e->apply_settings({std::string("Mic"), std::nullopt, true, true});
    EXPECT_EQ(attempts, 3);
    now += 1ms;
    // Just the speaker's switch differs here, yet the failed microphone is tried again too, 1 ms
    // after the last attempt. The throttle holds back unchanged settings, not changed ones.
    e->apply_settings({std::string("Mic"), std::nullopt, true, false});
    EXPECT_EQ(attempts, 4);
    EXPECT_FALSE(e->speaker.has_value());
}

TEST_F(AudioEngineTest, SameSettingsWithDevicesRunningDoNothing) {
    host->set_devices({fake_audio::microphone("Mic"), fake_audio::speaker("Speakers")});
    auto e = engine();
    const AudioSettings settings{std::nullopt, std::nullopt, true, true};
    e->apply_settings(settings);
    ASSERT_TRUE(e->microphone && e->speaker);
    const auto events = host->events();
    const auto attempt = e->last_attempt;
    // Ten seconds are past the 3 s throttle, so it is the running devices, not the throttle, that
    // make the call return early.
    now += 10s;
    // A mark set from outside: a start would replace or clear this text, so finding it unchanged
    // shows that the call did nothing.
    e->problem = "kept";
    e->apply_settings(settings);
    EXPECT_EQ(host->events(), events);
    EXPECT_EQ(e->last_attempt, attempt);
    EXPECT_EQ(e->problem, "kept");
}

TEST_F(AudioEngineTest, SwitchingTheMicrophoneStopsTheOldAndStartsTheNew) {
    host->set_devices({fake_audio::microphone("Mic A"), fake_audio::microphone("Mic B")});
    auto e = engine();
    e->apply_settings(mic("Mic A"));
    LogCapture log;
    e->apply_settings(mic("Mic B"));
    ASSERT_TRUE(e->microphone.has_value());
    EXPECT_TRUE(log.has("INFO ", "audio: microphone stopped"));
    const auto events = host->events();
    // Two events for opening Mic A, one for closing it and two for Mic B. The old device is closed
    // before the new one is built, so the two are never open together.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2], "close input 'Mic A'");
    EXPECT_EQ(events[3], "build input 'Mic B' 1 ch 16000 Hz I16, 320 frames");
    EXPECT_EQ(events[4], "play input 'Mic B'");
    EXPECT_EQ(e->mic_device, "Mic B");
}

TEST_F(AudioEngineTest, StreamErrorChangesNothing) {
    host->set_devices({fake_audio::microphone("Mic"), fake_audio::speaker("Speakers")});
    auto e = engine();
    const AudioSettings settings{std::nullopt, std::nullopt, true, true};
    e->apply_settings(settings);
    LogCapture log;
    // An error on a running stream is written to the log and nothing more. The engine still counts
    // the device as running, so applying the same settings again reopens nothing.
    ASSERT_TRUE(host->raise_error(true, "device unplugged"));
    ASSERT_TRUE(host->raise_error(false, "device unplugged"));
    EXPECT_TRUE(log.has("WARN ", "audio: microphone error: device unplugged"));
    EXPECT_TRUE(log.has("WARN ", "audio: speaker error: device unplugged"));
    EXPECT_TRUE(e->microphone && e->speaker);
    EXPECT_FALSE(e->problem.has_value());
    const auto events = host->events();
    e->apply_settings(settings);
    EXPECT_EQ(host->events(), events);
}

TEST_F(AudioEngineTest, ReleasingTheEngineClosesBothDevices) {
    host->set_devices({fake_audio::microphone("Mic"), fake_audio::speaker("Speakers")});
    auto e = engine();
    e->apply_settings({std::nullopt, std::nullopt, true, true});
    LogCapture log;
    // The destructor closes the streams without the "stopped" lines, which belong to switching a
    // device off through the settings.
    e.reset();
    EXPECT_EQ(host->count("close input 'Mic'"), 1u);
    EXPECT_EQ(host->count("close output 'Speakers'"), 1u);
    EXPECT_FALSE(log.has("INFO ", "audio: microphone stopped"));
    EXPECT_FALSE(log.has("INFO ", "audio: speaker stopped"));
}

TEST_F(AudioEngineTest, StartIsLoggedStepByStep) {
    host->set_devices({fake_audio::speaker("Speakers", StreamConfig{2, 48000, audio_device::BufferSizeRange{256, 4096}, SampleFormat::F32})});
    auto e = engine();
    LogCapture log;
    e->apply_settings(spk());
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : log.lines()) lines.emplace_back(line.thread, line.message);
    // The whole start runs on the thread named audio-out, and the order is part of the test. The
    // "started" line comes once the stream is built, before it is set playing; the device really
    // runs from the last line on.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"audio-out", "audio: opening speaker (default device)"},
        {"audio-out", "audio: 1 speaker device(s) available"},
        {"audio-out", "audio: speaker device found: 'Speakers'"},
        {"audio-out", "audio: speaker format: 2 ch, 48000 Hz, buffer 256-4096 frames, F32"},
        {"audio-out", "audio: speaker 'Speakers' started (48000 Hz, 2 ch, F32)"},
        {"audio-out", "audio: audio-out: stream created, starting it"},
        {"audio-out", "audio: audio-out: running"},
    };
    EXPECT_EQ(lines, expected);
}

// ---- device lookup and lists ----

TEST_F(AudioEngineTest, FindDevice) {
    struct Case {
        std::optional<std::string> wanted;
        std::optional<std::string> system_default;
        std::string found;
        bool warned;
    };
    // A name that isn't found is no failure: the search falls back to the system default, then to
    // the first microphone, and the warning tells the user's choice was missed.
    const std::vector<Case> cases = {
        {"Mic A", "Mic B", "Mic A", false},
        {"Mic B", std::nullopt, "Mic B", false},
        {"Gone", "Mic B", "Mic B", true},
        {"Gone", std::nullopt, "Mic A", true},  // no system default: the first microphone
        {"", "Mic B", "Mic B", false},          // empty is the default, without a warning
        {std::nullopt, "Mic B", "Mic B", false},
        {std::nullopt, std::nullopt, "Mic A", false},
        {"Speakers", std::nullopt, "Mic A", true},  // a device of the other kind doesn't count
        {"mic a", std::nullopt, "Mic A", true},     // names compare exactly
        {"?", "Mic B", "Mic B", true},              // the nameless device never matches
    };
    host->set_devices({fake_audio::speaker("Speakers"), fake_audio::microphone("Mic A"),
                       fake_audio::DeviceSpec{std::nullopt, true, false},  // a microphone whose name can't be read
                       fake_audio::microphone("Mic B")});
    for (const Case& c : cases) {
        host->set_default_input(c.system_default);
        LogCapture log;
        auto device = find_device(*host, true, c.wanted);
        ASSERT_TRUE(device.has_value()) << c.wanted.value_or("(none)");
        EXPECT_EQ((*device)->name().value_or("?"), c.found) << c.wanted.value_or("(none)");
        EXPECT_EQ(log.has("WARN ", fmt::format("audio: device '{}' not found, using the default", c.wanted.value_or(""))), c.warned)
            << c.wanted.value_or("(none)");
        // The nameless microphone is counted with Mic A and Mic B though no name can select it;
        // the speaker is not counted.
        EXPECT_TRUE(log.has("INFO ", "audio: 3 microphone device(s) available"));
    }
}

TEST_F(AudioEngineTest, FindDeviceOfADevicePluggedInAgain) {
    // A device plugged in again while SDL still lists the old one comes back as "<name> (N)". The
    // exact name wins; only when no device has it does the name with such a number count.
    struct Case {
        std::string wanted;
        std::string found;
    };
    const Case cases[] = {
        {"Headset", "Headset"},    // listed after "Headset (2)", still taken first
        {"Mic", "Mic (2)"},
        {"Mic (2)", "Mic (2)"},
        {"Cam", "Cam (12)"},       // "Cam (x)", "Cam(3)" and "Cam ()" are other names
        {"Mi", "Default"},
        {"Desk", "Default"},       // a speaker of that name is no microphone
    };
    // The order sets traps. "Headset (2)" stands before "Headset", and the three near misses
    // before "Cam (12)", so taking the first name that merely begins alike would give a wrong
    // device. "Default" is last, so a fallback to the first microphone would show as well.
    host->set_devices({fake_audio::microphone("Headset (2)"), fake_audio::microphone("Headset"),
                       fake_audio::microphone("Mic (2)"), fake_audio::microphone("Cam (x)"),
                       fake_audio::microphone("Cam(3)"), fake_audio::microphone("Cam ()"),
                       fake_audio::microphone("Cam (12)"), fake_audio::speaker("Desk (2)"),
                       fake_audio::microphone("Default")});
    host->set_default_input("Default");
    for (const Case& c : cases) {
        auto device = find_device(*host, true, c.wanted);
        ASSERT_TRUE(device.has_value()) << c.wanted;
        EXPECT_EQ((*device)->name().value_or("?"), c.found) << c.wanted;
    }
}

TEST_F(AudioEngineTest, FindDeviceFailures) {
    LogCapture log;
    host->set_devices({fake_audio::speaker("Speakers")});
    auto none = find_device(*host, true, std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "this computer has no microphone");
    EXPECT_TRUE(log.has("INFO ", "audio: 0 microphone device(s) available"));
    host->set_devices({fake_audio::microphone("Mic")});
    // With no speaker at all there is nothing to fall back to, so even a named request ends in an
    // error here.
    EXPECT_EQ(find_device(*host, false, std::string("Speakers")).error(), "this computer has no speaker");
    host->fail_listing("the sound server isn't running");
    EXPECT_EQ(find_device(*host, true, std::nullopt).error(),
              "this computer's audio system isn't available (the sound server isn't running)");

    // Through the engine, the failure becomes the problem text.
    auto e = engine();
    e->apply_settings(mic());
    EXPECT_EQ(e->problem, "Microphone: this computer's audio system isn't available (the sound server isn't running)");
}

TEST_F(AudioEngineTest, NamedDeviceThatIsGoneFallsBackInTheEngine) {
    host->set_devices({fake_audio::speaker("Headset"), fake_audio::speaker("Speakers")});
    // The default is the second speaker in the list, which tells a fallback to the default apart
    // from one to the first device.
    host->set_default_output("Speakers");
    auto e = engine();
    LogCapture log;
    e->apply_settings(spk("USB Headphones"));
    ASSERT_TRUE(e->speaker.has_value());
    EXPECT_FALSE(e->problem.has_value());
    EXPECT_EQ(host->count("play output 'Speakers'"), 1u);
    EXPECT_TRUE(log.has("WARN ", "audio: device 'USB Headphones' not found, using the default"));
    EXPECT_TRUE(log.has("INFO ", "audio: opening speaker (USB Headphones)"));
    // The engine keeps the name that was asked for, not that of the device it fell back to, so the
    // user's choice isn't overwritten.
    EXPECT_EQ(e->speaker_device, "USB Headphones");
}

TEST_F(AudioEngineTest, ListDevices) {
    host->set_devices({fake_audio::microphone("Mic A"), fake_audio::speaker("Speakers"),
                       fake_audio::DeviceSpec{std::nullopt, true, true}, fake_audio::DeviceSpec{"Both", true, true},
                       fake_audio::microphone("Mic B")});
    const DeviceLists lists = list_devices(host);
    // The lists keep the host's order. A device that works in both directions is in both, and one
    // without a readable name is left out, as nobody could choose it by name.
    EXPECT_EQ(lists.microphones, (std::vector<std::string>{"Mic A", "Both", "Mic B"}));
    EXPECT_EQ(lists.speakers, (std::vector<std::string>{"Speakers", "Both"}));

    host->fail_listing("no sound");
    LogCapture log;
    // A failed listing gives empty lists instead of an error, with one warning for each kind of
    // device.
    const DeviceLists none = list_devices(host);
    EXPECT_TRUE(none.microphones.empty());
    EXPECT_TRUE(none.speakers.empty());
    EXPECT_TRUE(log.has("WARN ", "audio: can't list microphones: no sound"));
    EXPECT_TRUE(log.has("WARN ", "audio: can't list speakers: no sound"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.thread, "-");  // the listing thread is unnamed
}

}  // namespace
}  // namespace audio
