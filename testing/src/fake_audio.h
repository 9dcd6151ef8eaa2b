// A fake audio layer for tests: devices described by the test (failing, hanging, offering any
// sample format), streams that the test drives itself in place of the layer's stream threads,
// and a record of what was opened, started and closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_device.h"

namespace fake_audio {

enum class Behaviour {
    Works,
    ConfigFails,  // the default configuration can't be read
    BuildFails,   // building a stream fails
    PlayFails,    // the stream is built but can't be started
    Hangs,        // building a stream blocks until release_hangs(), then works
};

struct DeviceSpec {
    std::optional<std::string> name;  // absent: reading the name fails
    bool input = false;
    bool output = false;
    audio_device::StreamConfig config{2, 48000, audio_device::BufferSizeRange{480, 4800}, audio_device::SampleFormat::F32};
    Behaviour behaviour = Behaviour::Works;
};

DeviceSpec microphone(std::string name, audio_device::StreamConfig config = {1, 16000, std::nullopt, audio_device::SampleFormat::I16},
                      Behaviour behaviour = Behaviour::Works);
DeviceSpec speaker(std::string name, audio_device::StreamConfig config = {2, 48000, std::nullopt, audio_device::SampleFormat::F32},
                   Behaviour behaviour = Behaviour::Works);

// The layer's error texts for the failing behaviours.
inline constexpr std::string_view config_error = "the device's configuration can't be read";
inline constexpr std::string_view build_error = "the device can't be opened";
inline constexpr std::string_view play_error = "the device refused to start";

class FakeHost final : public audio_device::Host {
public:
    explicit FakeHost(std::vector<DeviceSpec> devices = {});
    ~FakeHost() override;

    void set_devices(std::vector<DeviceSpec> devices);
    // Listing fails with this text (absent: listing works).
    void fail_listing(std::optional<std::string> text);
    // The system default devices, by name (absent: the system has none).
    void set_default_input(std::optional<std::string> name);
    void set_default_output(std::optional<std::string> name);
    // Runs on the opening thread each time a stream is about to be built (after a hang ends).
    void on_build(std::function<void(const std::string& device, bool input)> hook);
    // Lets every hanging build go on, now and later.
    void release_hangs();

    // What happened, in order: "build input 'Mic' 1 ch 16000 Hz I16, 320 frames", "play input 'Mic'",
    // "close input 'Mic'", "hang input 'Mic'".
    std::vector<std::string> events() const;
    std::size_t count(std::string_view event) const;
    // Waits (bounded) until `event` has happened `times` times in all.
    bool wait_for_event(std::string_view event, std::size_t times = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Drives the newest open, started stream of that direction and sample format the way the
    // layer's stream thread would; false when there is none.
    bool feed_input(std::span<const std::int16_t> samples);
    bool feed_input(std::span<const std::int32_t> samples);
    bool feed_input(std::span<const std::uint16_t> samples);
    bool feed_input(std::span<const float> samples);
    bool pull_output(std::span<std::int16_t> buffer);
    bool pull_output(std::span<std::int32_t> buffer);
    bool pull_output(std::span<std::uint16_t> buffer);
    bool pull_output(std::span<float> buffer);
    // Calls the error callback of the newest open stream of that direction.
    bool raise_error(bool input, const std::string& text);
    std::size_t open_streams(bool input) const;

    audio_device::Expected<std::vector<std::shared_ptr<audio_device::Device>>> devices() override;
    std::shared_ptr<audio_device::Device> default_input_device() override;
    std::shared_ptr<audio_device::Device> default_output_device() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fake_audio
