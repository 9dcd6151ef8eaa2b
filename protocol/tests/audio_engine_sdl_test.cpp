// The engine on the real SDL2 audio layer, with SDL's file-backed driver standing in for sound
// hardware: the speaker's output lands in a file and the microphone reads one.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "audio_engine.h"
#include "temp_folder.h"

namespace audio {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

std::vector<std::uint8_t> constant_chunk(std::int16_t value) {
    std::int32_t index = 0;
    return encode_chunk(std::vector<std::int16_t>(chunk_samples, value), index);
}

class AudioEngineOnSdl : public ::testing::Test {
protected:
    testing_support::TempFolder data;
    ScopedEnv data_dir{"VARNHOLT_DATA_DIR", data.path().string()};
    ScopedEnv driver{"SDL_AUDIODRIVER", "disk"};
    ScopedEnv out_file{"SDL_DISKAUDIOFILE", (data / "speaker.raw").string()};
    ScopedEnv in_file{"SDL_DISKAUDIOFILEIN", (data / "microphone.raw").string()};
    ScopedEnv delay{"SDL_DISKAUDIODELAY", "2"};

    EngineOptions sdl_options() {
        EngineOptions o;
        o.host = audio_device::sdl_host();
        return o;
    }

    // The device configuration the engine will open, as the layer reports it.
    audio_device::StreamConfig config_of(bool input) {
        auto device = find_device(*audio_device::sdl_host(), input, std::nullopt);
        EXPECT_TRUE(device.has_value());
        auto config = input ? (*device)->default_input_config() : (*device)->default_output_config();
        EXPECT_TRUE(config.has_value());
        return *config;
    }
};

TEST_F(AudioEngineOnSdl, SpeakerPlaysTwoSourcesIntoTheDevice) {
    const audio_device::StreamConfig config = config_of(false);
    ASSERT_EQ(config.format, audio_device::SampleFormat::F32) << "the file below is read as F32";
    AudioEngine engine("viewer", [](std::vector<std::uint8_t>) {}, sdl_options());
    engine.apply_settings({std::nullopt, std::nullopt, false, true});
    ASSERT_TRUE(engine.speaker.has_value()) << engine.problem.value_or("");
    EXPECT_FALSE(std::filesystem::exists(marker_path("viewer")));
    // 200 ms from each of two sources: 0.25 and 0.125.
    for (int i = 0; i < 10; ++i) {
        engine.play(1, constant_chunk(8192));
        engine.play(2, constant_chunk(4096));
    }
    // The driver writes faster than real time, silence too. Wait (bounded) until it has written
    // another second after the chunks were queued, then stop it so the file is complete.
    const auto size_now = [&] {
        std::error_code ignored;
        const auto size = std::filesystem::file_size(data / "speaker.raw", ignored);
        return ignored ? std::uintmax_t{0} : size;
    };
    const std::uintmax_t second = std::uintmax_t{config.sample_rate} * config.channels * sizeof(float);
    const std::uintmax_t wanted = size_now() + second;
    for (int i = 0; i < 2000 && size_now() < wanted; ++i) std::this_thread::sleep_for(10ms);
    engine.apply_settings({});
    ASSERT_FALSE(engine.speaker.has_value());

    const std::string bytes = testing_support::read_bytes(data / "speaker.raw").value_or("");
    ASSERT_GE(bytes.size(), wanted);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    // Where the two sources overlap the mix is 0.375; the sum over the whole output is the sound
    // of both sources at the device rate in every channel, however the two started.
    double sum = 0;
    double peak = 0;
    for (const float v : values) {
        sum += v;
        peak = std::max(peak, static_cast<double>(v));
    }
    const double ratio = static_cast<double>(config.sample_rate) / 16000.0;
    const double expected = (0.25 + 0.125) * 3200 * ratio * config.channels;
    EXPECT_NEAR(sum, expected, 0.01 * expected);
    EXPECT_NEAR(peak, 0.375, 1e-6);
}

TEST_F(AudioEngineOnSdl, MicrophoneEncodesWhatTheDeviceRecords) {
    const audio_device::StreamConfig config = config_of(true);
    ASSERT_EQ(config.format, audio_device::SampleFormat::F32) << "the file below is written as F32";
    // 100 ms at the device's rate and channel count, every sample 0.25.
    std::vector<float> recorded(config.sample_rate / 10 * config.channels, 0.25f);
    testing_support::write_bytes(data / "microphone.raw",
                                 std::string(reinterpret_cast<const char*>(recorded.data()), recorded.size() * sizeof(float)));

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> chunks;
    AudioEngine engine(
        "viewer",
        [&](std::vector<std::uint8_t> chunk) {
            std::lock_guard guard(lock);
            chunks.push_back(std::move(chunk));
            changed.notify_all();
        },
        sdl_options());
    engine.apply_settings({std::nullopt, std::nullopt, true, false});
    ASSERT_TRUE(engine.microphone.has_value()) << engine.problem.value_or("");
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return chunks.size() >= 4; }));
    }
    engine.apply_settings({});
    std::lock_guard guard(lock);
    // The first 80 ms are the file's steady value: 0.25 * 32767, truncated.
    for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(chunks[c].size(), chunk_bytes);
        EXPECT_EQ(decode_chunk(chunks[c], 320), std::vector<std::int16_t>(320, 8191)) << c;
    }
}

TEST_F(AudioEngineOnSdl, DeviceListsFromTheLayer) {
    const DeviceLists lists = list_devices(audio_device::sdl_host());
    EXPECT_EQ(lists.microphones.size(), 1u);
    EXPECT_EQ(lists.speakers.size(), 1u);
}

// The settings page lists the devices at start; SDL's audio then stays down (its hot-plug thread
// would wake the idle program) until a device is switched on, and goes down again when it is off.
TEST_F(AudioEngineOnSdl, TheLayerIsUpOnlyWhileADeviceRuns) {
    testing_support::write_bytes(data / "microphone.raw", std::string(64000, '\0'));
    const AudioSettings mic_on{std::nullopt, std::nullopt, true, false};
    const AudioSettings speaker_on{std::nullopt, std::nullopt, false, true};
    auto host = audio_device::sdl_host();
    const DeviceLists lists = list_devices(host);
    ASSERT_FALSE(lists.speakers.empty());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    for (const AudioSettings* settings : {&mic_on, &speaker_on}) {
        EngineOptions options;
        options.host = host;
        AudioEngine engine("viewer", [](std::vector<std::uint8_t>) {}, options);
        engine.apply_settings(*settings);
        ASSERT_TRUE(engine.microphone.has_value() || engine.speaker.has_value()) << engine.problem.value_or("");
        EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
        engine.apply_settings({});
        EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
        EXPECT_EQ(SDL_WasInit(SDL_INIT_EVENTS), 0u);
    }
}

}  // namespace
}  // namespace audio
