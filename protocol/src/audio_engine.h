// The audio engine of one owner (a session or the recording player): the microphone and the
// speaker, each opened on a thread of its own, with a start marker in the data folder that lets
// the next program start switch off a device whose opening killed the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio.h"
#include "audio_device.h"

namespace audio {

// What the owner wants; passed to every apply. An absent or empty name means the default device.
struct AudioSettings {
    std::optional<std::string> mic_device;
    std::optional<std::string> speaker_device;
    bool mic_on = false;
    bool speaker_on = false;

    bool operator==(const AudioSettings&) const = default;
};

// The waits and the layer, with the program's values as defaults; tests shorten them.
struct EngineOptions {
    std::shared_ptr<audio_device::Host> host;           // absent: audio_device::system_host()
    std::chrono::milliseconds start_wait{5000};        // longest wait for a device thread's start report
    std::chrono::milliseconds retry_after{3000};       // unchanged settings retry a failed start no sooner
    std::chrono::milliseconds poll{500};               // a running device thread looks at its stop flag this often
    std::function<std::chrono::steady_clock::time_point()> clock;  // absent: the steady clock
};

// The stop flag of one device thread, with a wake-up for its sleep.
struct StopSignal;

// The handle of one running device. Releasing it sets the stop flag, wakes the thread and waits
// for it to end.
class DeviceThread {
public:
    DeviceThread(std::shared_ptr<StopSignal> stop, std::thread thread);
    DeviceThread(DeviceThread&&) noexcept = default;
    DeviceThread& operator=(DeviceThread&&) noexcept;
    ~DeviceThread();

private:
    void release();
    std::shared_ptr<StopSignal> stop_;
    std::thread thread_;
};

struct AudioEngine {
    std::string role;  // "viewer" or "player": names the start marker
    std::optional<std::string> mic_device;
    std::optional<std::string> speaker_device;
    bool mic_on = false;
    bool speaker_on = false;
    std::optional<std::string> problem;  // "Microphone: {}" or "Speaker: {}"
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    std::shared_ptr<PlaybackBuffers> playback;
    MicChunkCallback callback;
    EngineOptions options;
    std::optional<DeviceThread> microphone;  // present exactly while the microphone runs
    std::optional<DeviceThread> speaker;     // present exactly while the speaker runs

    // Opens nothing.
    AudioEngine(std::string role, MicChunkCallback callback, EngineOptions options = {});
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Brings the two devices in line with the settings. Returns at once when nothing is to do;
    // a failed start of unchanged settings is retried only after `retry_after`. Blocks up to
    // `start_wait` for each device it starts. Failures end up in `problem` and the log.
    void apply_settings(const AudioSettings& settings);

    // While the speaker runs, decodes one received chunk and queues it for its source; otherwise
    // the chunk is dropped.
    void play(std::uint32_t source, std::span<const std::uint8_t> data);
};

// The data folder's start marker of a role: "<role>-audio-starting.txt".
std::filesystem::path marker_path(std::string_view role);

// The start guard: when the role's marker exists, deletes it and returns the device word it
// holds ("microphone" or "speaker"), trimmed; otherwise nothing.
std::optional<std::string> check_crash_marker(std::string_view role);

struct DeviceLists {
    std::vector<std::string> microphones;
    std::vector<std::string> speakers;
};

// The device names for the settings page, listed on a short-lived thread of their own.
DeviceLists list_devices();
DeviceLists list_devices(const std::shared_ptr<audio_device::Host>& host);

// The device to open for input or output: the one of exactly that name; when none has it, one
// named so with the " (N)" that SDL appends to a device plugged in again while it still lists the
// old one ("Speakers (2)"); else the system default, else the first device of the kind.
std::expected<std::shared_ptr<audio_device::Device>, std::string> find_device(bool input,
                                                                              const std::optional<std::string>& name);
std::expected<std::shared_ptr<audio_device::Device>, std::string> find_device(audio_device::Host& host, bool input,
                                                                              const std::optional<std::string>& name);

// The buffer both streams are opened with, in frames at the device's rate: one chunk's time
// (20 ms, 960 frames at 48 kHz), rounded up. The layer's default buffer can be far longer (about
// 85 ms): the speaker would then take more in one pull than a source holds when it starts playing
// (start_samples, 70 ms) and stutter, and microphone chunks would leave in bursts.
std::uint32_t stream_buffer_frames(std::uint32_t sample_rate);

// Stream error callbacks: logged, nothing else changes.
void on_microphone_error(const std::string& text);
void on_speaker_error(const std::string& text);

}  // namespace audio
