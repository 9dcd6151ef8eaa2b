// The SDL2 audio layer, run on SDL's file-backed ("disk") and silent ("dummy") drivers.
#include "audio_device.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "sdl_audio_fixture.h"

namespace audio_device {
namespace {

namespace fs = std::filesystem;

// Gives the raw bytes of the file with no newline translation; a file that can't be opened gives
// an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Walks the whole list and checks that each device serves one direction, with a name and a usable
// default configuration for it. Which configuration is asked for follows from the direction the
// device offers.
TEST_F(SdlAudioLayer, DiskDriverListsDevicesWithConfigurations) {
    use_driver("disk");
    auto host = sdl_host();
    auto list = host->devices();
    ASSERT_TRUE(list.has_value()) << list.error();
    int inputs = 0;
    int outputs = 0;
    for (const auto& device : *list) {
        // Two bools that must differ: a device offering both directions, or neither, fails here.
        EXPECT_NE(device->offers_input(), device->offers_output());
        ASSERT_TRUE(device->name().has_value());
        EXPECT_FALSE(device->name()->empty());
        auto config = device->offers_input() ? device->default_input_config() : device->default_output_config();
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_GT(config->channels, 0);
        EXPECT_GT(config->sample_rate, 0u);
        EXPECT_FALSE(describe(*config).empty());
        // Asking for the other direction fails with a text.
        auto other = device->offers_input() ? device->default_output_config() : device->default_input_config();
        ASSERT_FALSE(other.has_value());
        EXPECT_FALSE(other.error().empty());
        (device->offers_input() ? inputs : outputs) += 1;
    }
    // The checks in the loop would also pass on an empty list, so the counts make sure both
    // directions were really seen.
    EXPECT_GE(inputs, 1);
    EXPECT_GE(outputs, 1);
}

// The callback produces a known run of numbers, and the test then looks for the same run in the
// file the driver wrote. A lost, repeated or altered buffer breaks the match.
TEST_F(SdlAudioLayer, DiskDriverWritesWhatTheOutputCallbackGives) {
    use_driver("disk");
    auto host = sdl_host();
    auto device = first_device(*host, false);
    ASSERT_NE(device, nullptr);
    // The callback refers to these locals from SDL's audio thread. They're declared before the
    // stream so that, when a failed ASSERT leaves the test early, the stream is destroyed before
    // them.
    Collected<std::int16_t> written;
    std::int16_t next = 0;
    std::vector<std::size_t> sizes;  // of every buffer handed over
    OutputCallback data = std::function<void(std::span<std::int16_t>)>([&](std::span<std::int16_t> buffer) {
        std::lock_guard guard(written.lock);
        sizes.push_back(buffer.size());
        for (auto& value : buffer) {
            // Counts 1, 2 and so on up to 30000, then starts at 1 again, as 30000 % 30000 + 1 is
            // 1. The count carries on from one buffer to the next.
            next = static_cast<std::int16_t>(next % 30000 + 1);  // never 0, so it stands out from silence
            value = next;
            written.values.push_back(value);
        }
        ++written.calls;
        written.changed.notify_all();
    });
    // 20 ms buffers: each callback fills 320 frames of two channels.
    auto stream = device->build_output_stream(2, 16000, 320, std::move(data), [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    ASSERT_TRUE(written.wait_for([](auto& c) { return c.calls >= 3; }));
    stream->reset();  // closes the device: the file is complete
    // A span counts samples, not frames: 320 frames of two channels are 640 values. No lock is
    // taken, as the closed stream makes no more callbacks.
    for (const std::size_t size : sizes) EXPECT_EQ(size, 640u);

    const std::string bytes = read_file(folder / "out.raw");
    std::vector<std::int16_t> file(bytes.size() / 2);
    std::memcpy(file.data(), bytes.data(), file.size() * 2);
    // Before the stream was started the driver wrote silence; then every value the callback gave.
    std::size_t start = 0;
    while (start < file.size() && file[start] == 0) ++start;
    std::lock_guard guard(written.lock);
    // Three callbacks give at least 1920 values. Should the last buffer of 640 not reach the file,
    // 1280 are left, still above 1000. A file of nothing but silence leaves 0 and fails.
    ASSERT_GE(file.size() - start, 1000u);
    // The file may hold fewer values than the callback gave, but not more; this also keeps the
    // index below inside `written.values`.
    ASSERT_LE(file.size() - start, written.values.size());
    for (std::size_t i = start; i < file.size(); ++i) ASSERT_EQ(file[i], written.values[i - start]) << i;
}

// The reverse of the output test: a file of known samples plays the microphone, and the input
// callback must receive them unchanged and from the first one on.
TEST_F(SdlAudioLayer, DiskDriverDeliversCapturedSamples) {
    use_driver("disk");
    std::vector<float> recorded(4800);
    // A ramp that repeats every 200 values, from -0.5 up to 0.495: index 0 gives -0.5 and index
    // 150 gives 0.25. At 48000 Hz the 4800 values last 0.1 s, which is five buffers of 960.
    for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
    {
        // Bare floats without a header, in the sample type and single channel the stream asks for
        // below. The block closes the file, so everything is on disk before the stream is opened.
        std::ofstream in(folder / "in.raw", std::ios::binary);
        in.write(reinterpret_cast<const char*>(recorded.data()), static_cast<std::streamsize>(recorded.size() * sizeof(float)));
    }
    auto host = sdl_host();
    auto device = first_device(*host, true);
    ASSERT_NE(device, nullptr);
    Collected<float> captured;
    std::vector<std::size_t> sizes;  // of every buffer handed over
    InputCallback data = std::function<void(std::span<const float>)>([&](std::span<const float> buffer) {
        std::lock_guard guard(captured.lock);
        sizes.push_back(buffer.size());
        captured.values.insert(captured.values.end(), buffer.begin(), buffer.end());
        ++captured.calls;
        captured.changed.notify_all();
    });
    // 20 ms buffers: each callback takes 960 frames.
    auto stream = device->build_input_stream(1, 48000, 960, std::move(data), [](const std::string&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error();
    ASSERT_TRUE((*stream)->play().has_value());
    // Asks for 4900 values, which takes a sixth buffer (5760 values), so the check past the end of
    // the recording has a value to look at.
    ASSERT_TRUE(captured.wait_for([&](auto& c) { return c.values.size() >= recorded.size() + 100; }));
    stream->reset();
    std::lock_guard guard(captured.lock);
    for (const std::size_t size : sizes) EXPECT_EQ(size, 960u);
    for (std::size_t i = 0; i < recorded.size(); ++i) ASSERT_EQ(captured.values[i], recorded[i]) << i;
    // Past the end of the file the driver gives silence.
    EXPECT_EQ(captured.values[recorded.size()], 0.0f);
}

// Pushes made-up removal events at a running stream, once for an output and once for an input, and
// expects one error text from each.
TEST_F(SdlAudioLayer, RemovedDeviceReachesTheErrorCallback) {
    use_driver("dummy");
    auto host = sdl_host();
    for (const bool input : {false, true}) {
        auto device = first_device(*host, input);
        ASSERT_NE(device, nullptr) << input;
        // New for each direction, so the second round can't pass on the first round's error. It's
        // declared before the stream, whose callbacks refer to it.
        Collected<int> seen;
        ErrorCallback error = [&](const std::string& text) {
            std::lock_guard guard(seen.lock);
            seen.errors.push_back(text);
            seen.changed.notify_all();
        };
        auto count = [&] {
            std::lock_guard guard(seen.lock);
            ++seen.calls;
            seen.changed.notify_all();
        };
        auto stream = input ? device->build_input_stream(
                                  1, 16000, 0, std::function<void(std::span<const std::int16_t>)>([&](auto) { count(); }), error)
                            : device->build_output_stream(
                                  1, 16000, 0, std::function<void(std::span<std::int16_t>)>([&](auto b) {
                                      std::fill(b.begin(), b.end(), 0);
                                      count();
                                  }),
                                  error);
        ASSERT_TRUE(stream.has_value()) << stream.error();
        ASSERT_TRUE((*stream)->play().has_value());
        // Waits for a data callback first, so the removal hits a stream that is known to be
        // running.
        ASSERT_TRUE(seen.wait_for([](auto& c) { return c.calls >= 1; }));

        // SDL reports a removal as an event, with no window event loop running here. Device ids are
        // small numbers; an id that isn't open is ignored.
        for (Uint32 id = 1; id < 64; ++id) {
            SDL_Event event{};
            event.type = SDL_AUDIODEVICEREMOVED;
            event.adevice.which = id;
            // Playback and capture devices are told apart by this flag, so it has to match the
            // direction of the stream under test.
            event.adevice.iscapture = input ? 1 : 0;
            // SDL_PushEvent calls the registered event watches itself, so a watch sees the event
            // although nobody polls the queue.
            SDL_PushEvent(&event);
        }
        ASSERT_TRUE(seen.wait_for([](auto& c) { return !c.errors.empty(); })) << input;
        stream->reset();
        std::lock_guard guard(seen.lock);
        // Comparing the whole list also proves that the removal was reported once, although 63
        // events were pushed. The stream is closed by now, so no late report can slip in.
        EXPECT_EQ(seen.errors, std::vector<std::string>{"the audio device was removed"});
    }
}

// Each request has a single thing wrong with it: no channels, no sample rate, or a direction the
// device doesn't have. All must come back as an error instead of a stream.
TEST_F(SdlAudioLayer, BadStreamRequestsFailWithAText) {
    use_driver("dummy");
    auto host = sdl_host();
    auto output = first_device(*host, false);
    auto input = first_device(*host, true);
    ASSERT_NE(output, nullptr);
    ASSERT_NE(input, nullptr);
    auto no_channels = output->build_output_stream(0, 48000, 0, std::function<void(std::span<float>)>([](auto) {}), {});
    ASSERT_FALSE(no_channels.has_value());
    EXPECT_FALSE(no_channels.error().empty());
    auto no_rate = output->build_output_stream(2, 0, 0, std::function<void(std::span<float>)>([](auto) {}), {});
    ASSERT_FALSE(no_rate.has_value());
    // Channels and rate are the same good values a valid request could carry, so only the
    // direction can be the reason for the refusal.
    auto wrong_way = output->build_input_stream(2, 48000, 0, std::function<void(std::span<const float>)>([](auto) {}), {});
    ASSERT_FALSE(wrong_way.has_value());
    EXPECT_EQ(wrong_way.error(), "the device has no input");
    auto wrong_way_too = input->build_output_stream(2, 48000, 0, std::function<void(std::span<float>)>([](auto) {}), {});
    ASSERT_FALSE(wrong_way_too.has_value());
}

TEST_F(SdlAudioLayer, MissingDriverIsAnErrorText) {
    use_driver("no-such-driver");
    auto host = sdl_host();
    auto list = host->devices();
    ASSERT_FALSE(list.has_value());
    EXPECT_FALSE(list.error().empty());
    // This lookup returns a bare pointer with no room for a text, so a driver that can't start
    // shows up as null.
    EXPECT_EQ(host->default_output_device(), nullptr);
}

// Fixes the exact wording of the descriptions, including the case of a device that gives no buffer
// size range.
TEST(AudioDeviceText, FormatNamesAndDescription) {
    EXPECT_EQ(short_name(SampleFormat::I16), "I16");
    EXPECT_EQ(short_name(SampleFormat::U64), "U64");
    EXPECT_EQ(short_name(SampleFormat::F64), "F64");
    EXPECT_EQ(describe(StreamConfig{2, 48000, BufferSizeRange{256, 4096}, SampleFormat::F32}),
              "2 ch, 48000 Hz, buffer 256-4096 frames, F32");
    EXPECT_EQ(describe(StreamConfig{1, 16000, std::nullopt, SampleFormat::I16}), "1 ch, 16000 Hz, buffer size unknown, I16");
}

}  // namespace
}  // namespace audio_device
