// The audio layer: the system's sound devices, their default stream configurations, and input
// and output streams that call back with samples in one of four formats. The real form runs on
// SDL2 audio; tests put a fake layer behind the same interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace audio_device {

// Every failure of the layer carries a text.
template <class T>
using Expected = std::expected<T, std::string>;

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32" and so on.
std::string_view short_name(SampleFormat format);

struct BufferSizeRange {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;

    bool operator==(const BufferSizeRange&) const = default;
};

// A device's default stream configuration.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<BufferSizeRange> buffer_size;  // absent: the layer doesn't say
    SampleFormat format = SampleFormat::F32;

    bool operator==(const StreamConfig&) const = default;
};

// The layer's description of a configuration, e.g. "2 ch, 48000 Hz, buffer 1024-1024 frames, F32".
std::string describe(const StreamConfig& config);

// Data callbacks, one alternative per sample format the streams carry; the alternative chosen
// is the stream's sample format. Buffers hold interleaved frames.
using InputCallback = std::variant<std::function<void(std::span<const std::int16_t>)>,
                                   std::function<void(std::span<const std::int32_t>)>,
                                   std::function<void(std::span<const std::uint16_t>)>,
                                   std::function<void(std::span<const float>)>>;
using OutputCallback = std::variant<std::function<void(std::span<std::int16_t>)>,
                                    std::function<void(std::span<std::int32_t>)>,
                                    std::function<void(std::span<std::uint16_t>)>,
                                    std::function<void(std::span<float>)>>;
// Called with the error's text when a running stream fails (a removed device among others).
using ErrorCallback = std::function<void(const std::string& text)>;

SampleFormat format_of(const InputCallback& callback);
SampleFormat format_of(const OutputCallback& callback);

// A built stream. Releasing it stops it and closes the device; the callbacks are not called
// once the destructor has returned.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Expected<void> play() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual Expected<std::string> name() const = 0;
    virtual bool offers_input() const = 0;
    virtual bool offers_output() const = 0;
    virtual Expected<StreamConfig> default_input_config() const = 0;
    virtual Expected<StreamConfig> default_output_config() const = 0;
    // Builds a stream with this channel count and rate whose buffer holds about `buffer_frames`
    // frames (each data callback takes or fills that many; 0: the layer's default size); the
    // callbacks run on the layer's own stream thread.
    virtual Expected<std::unique_ptr<Stream>> build_input_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                                 std::uint32_t buffer_frames, InputCallback data,
                                                                 ErrorCallback error) = 0;
    virtual Expected<std::unique_ptr<Stream>> build_output_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                                  std::uint32_t buffer_frames, OutputCallback data,
                                                                  ErrorCallback error) = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // Every device, in the layer's order.
    virtual Expected<std::vector<std::shared_ptr<Device>>> devices() = 0;
    // The system's default devices; null when there is none (or the layer can't tell).
    virtual std::shared_ptr<Device> default_input_device() = 0;
    virtual std::shared_ptr<Device> default_output_device() = 0;
};

// A new handle on SDL2 audio. The driver is SDL's choice (SDL_AUDIODRIVER picks one, each time
// the subsystem starts). All handles share SDL's one audio subsystem, which is up only while it is
// used: during a listing or a default-device lookup, and while a stream is open; so the idle
// program runs none of SDL's audio threads. Devices open by name, so a device of an earlier
// listing still builds streams. Removal of an open device reaches its stream's error callback,
// also without the window's event loop. The handles may be used from several threads at once.
std::shared_ptr<Host> sdl_host();

// The program's audio layer: one SDL2 handle for the whole run.
std::shared_ptr<Host> system_host();

}  // namespace audio_device
