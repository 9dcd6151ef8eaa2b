#include "audio_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <SDL.h>
#include <fmt/format.h>

namespace audio_device {

std::string_view short_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

std::string describe(const StreamConfig& config) {
    if (config.buffer_size) {
        return fmt::format("{} ch, {} Hz, buffer {}-{} frames, {}", config.channels, config.sample_rate,
                           config.buffer_size->min_frames, config.buffer_size->max_frames, short_name(config.format));
    }
    return fmt::format("{} ch, {} Hz, buffer size unknown, {}", config.channels, config.sample_rate,
                       short_name(config.format));
}

namespace {
constexpr SampleFormat callback_formats[] = {SampleFormat::I16, SampleFormat::I32, SampleFormat::U16, SampleFormat::F32};
}  // namespace

SampleFormat format_of(const InputCallback& callback) { return callback_formats[callback.index()]; }
SampleFormat format_of(const OutputCallback& callback) { return callback_formats[callback.index()]; }

namespace {

// SDL keeps per-thread data (its error text among others) that it frees only for threads it
// started itself; the threads that call this layer free theirs when they end.
struct SdlThreadData {
    bool used = false;
    ~SdlThreadData() {
        if (used) SDL_TLSCleanup();
    }
};
thread_local SdlThreadData sdl_thread_data;

// SDL's audio calls are made one at a time. Every call into SDL takes this lock first.
std::mutex& sdl_lock() {
    sdl_thread_data.used = true;
    static std::mutex lock;
    return lock;
}

std::string sdl_error(std::string_view fallback) {
    const char* text = SDL_GetError();
    return text && *text ? std::string(text) : std::string(fallback);
}

constexpr std::string_view removed_text = "the audio device was removed";

// The buffer type a data callback takes.
template <class F>
struct buffer_of;
template <class Buffer>
struct buffer_of<std::function<void(Buffer)>> {
    using type = Buffer;
};

// What an open SDL device calls back into; SDL's userdata points at it.
struct StreamCore {
    bool capture = false;
    InputCallback input;
    OutputCallback output;
    ErrorCallback error;
    // Set by the event watch when SDL reports the device removed; the stream thread then calls
    // the error callback once. The watch itself runs under SDL's event lock, so it only marks.
    std::atomic<bool> removed{false};
    bool reported = false;
};

template <class T>
void fill_silence(std::span<T> buffer) {
    if constexpr (std::is_same_v<T, std::uint16_t>) {
        std::fill(buffer.begin(), buffer.end(), T{32768});
    } else {
        std::fill(buffer.begin(), buffer.end(), T{});
    }
}

void SDLCALL stream_callback(void* userdata, Uint8* bytes, int length) {
    auto* core = static_cast<StreamCore*>(userdata);
    const auto size = static_cast<std::size_t>(std::max(length, 0));
    if (core->removed.load(std::memory_order_acquire) && !core->reported) {
        core->reported = true;
        try {
            if (core->error) core->error(std::string(removed_text));
        } catch (...) {
        }
    }
    if (core->capture) {
        try {
            std::visit(
                [&](const auto& callback) {
                    using Span = typename buffer_of<std::decay_t<decltype(callback)>>::type;
                    using T = std::remove_const_t<typename Span::element_type>;
                    if (callback) callback(Span(reinterpret_cast<const T*>(bytes), size / sizeof(T)));
                },
                core->input);
        } catch (...) {
        }
        return;
    }
    std::visit(
        [&](const auto& callback) {
            using Span = typename buffer_of<std::decay_t<decltype(callback)>>::type;
            using T = typename Span::element_type;
            const Span buffer(reinterpret_cast<T*>(bytes), size / sizeof(T));
            try {
                if (callback) {
                    callback(buffer);
                    return;
                }
            } catch (...) {
            }
            fill_silence(buffer);
        },
        core->output);
}

// The process's use of SDL's audio subsystem, shared by every handle. The subsystem is up only
// while it is used: for one listing or default-device lookup, and while a stream is open. Left up,
// SDL's device hot-plug thread would wake the idle program ten times a second.
// It holds a reference on SDL's event subsystem too, which carries the removal events. SDL counts
// the references of each subsystem, so the window's own use of video and events is not disturbed,
// and only the references taken here are given back. Used under sdl_lock.
class SdlAudio {
public:
    // Brings the subsystem up when it is down (again after a failed start).
    bool start();
    const std::string& start_error() const { return start_error_; }
    // Takes the subsystem down when no stream holds it.
    void stop_when_unused();
    // The stream opened as `id` holds the subsystem until it is closed; returns the start it
    // belongs to.
    std::uint64_t hold(SDL_AudioDeviceID id, std::shared_ptr<StreamCore> core);
    // Closes the stream's device and lets go of the subsystem.
    void close(SDL_AudioDeviceID id, const StreamCore* core, std::uint64_t start);

private:
    static int SDLCALL watch(void* userdata, SDL_Event* event);
    void mark_removed(SDL_AudioDeviceID id);
    void forget(SDL_AudioDeviceID id, const StreamCore* core);
    void notice_quit();
    void stop();

    bool up_ = false;
    std::uint64_t starts_ = 0;  // counts the starts; each stream belongs to one
    std::size_t streams_ = 0;   // open streams of the current start
    std::string start_error_;
    // The watch runs on SDL's threads, under SDL's event lock and without sdl_lock; this lock is
    // taken last wherever it is taken.
    std::mutex registry_lock_;
    std::map<SDL_AudioDeviceID, std::shared_ptr<StreamCore>> open_streams_;
};

// Never destroyed: streams and handles released while the process ends still find it.
SdlAudio& sdl_audio() {
    static SdlAudio* const audio = new SdlAudio;
    return *audio;
}

bool SdlAudio::start() {
    notice_quit();
    if (up_) return true;
    if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
        start_error_ = sdl_error("the event system can't start");
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        start_error_ = sdl_error("no audio driver could start");
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
        return false;
    }
    // Removed first, so that a watch an SDL_Quit elsewhere left in place is never there twice.
    SDL_DelEventWatch(&SdlAudio::watch, this);
    SDL_AddEventWatch(&SdlAudio::watch, this);
    up_ = true;
    ++starts_;
    return true;
}

void SdlAudio::stop_when_unused() {
    notice_quit();
    if (up_ && streams_ == 0) stop();
}

std::uint64_t SdlAudio::hold(SDL_AudioDeviceID id, std::shared_ptr<StreamCore> core) {
    ++streams_;
    std::lock_guard guard(registry_lock_);
    open_streams_[id] = std::move(core);
    return starts_;
}

void SdlAudio::close(SDL_AudioDeviceID id, const StreamCore* core, std::uint64_t start) {
    forget(id, core);
    notice_quit();
    // The device of an earlier start was closed by SDL_Quit, and its id may be another stream's now.
    if (!up_ || start != starts_) return;
    SDL_CloseAudioDevice(id);
    --streams_;
    stop_when_unused();
}

int SDLCALL SdlAudio::watch(void* userdata, SDL_Event* event) {
    if (event->type == SDL_AUDIODEVICEREMOVED) static_cast<SdlAudio*>(userdata)->mark_removed(event->adevice.which);
    return 1;
}

void SdlAudio::mark_removed(SDL_AudioDeviceID id) {
    std::lock_guard guard(registry_lock_);
    auto it = open_streams_.find(id);
    if (it != open_streams_.end()) it->second->removed.store(true, std::memory_order_release);
}

// Only the stream's own entry goes: after an SDL_Quit a newer stream may have the same id.
void SdlAudio::forget(SDL_AudioDeviceID id, const StreamCore* core) {
    std::lock_guard guard(registry_lock_);
    auto it = open_streams_.find(id);
    if (it != open_streams_.end() && it->second.get() == core) open_streams_.erase(it);
}

// SDL_Quit (the window's, when it ends) takes every subsystem down, with the references taken
// here, and closes the open devices: nothing of it is to be given back any more.
void SdlAudio::notice_quit() {
    if (up_ && SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        up_ = false;
        streams_ = 0;
    }
}

void SdlAudio::stop() {
    SDL_DelEventWatch(&SdlAudio::watch, this);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    up_ = false;
}

// One listing, lookup or opening: holds sdl_lock, brings the subsystem up for it and takes it
// down again at the end unless a stream holds it by then.
class SdlUse {
public:
    SdlUse() : guard_(sdl_lock()), up_(sdl_audio().start()) {}
    ~SdlUse() {
        if (up_) sdl_audio().stop_when_unused();
    }
    SdlUse(const SdlUse&) = delete;
    SdlUse& operator=(const SdlUse&) = delete;
    bool up() const { return up_; }

private:
    std::lock_guard<std::mutex> guard_;
    bool up_;
};

SampleFormat from_sdl(SDL_AudioFormat format) {
    if (format == 0) return SampleFormat::F32;
    if (SDL_AUDIO_ISFLOAT(format)) return SDL_AUDIO_BITSIZE(format) == 64 ? SampleFormat::F64 : SampleFormat::F32;
    const bool is_signed = SDL_AUDIO_ISSIGNED(format);
    switch (SDL_AUDIO_BITSIZE(format)) {
        case 8: return is_signed ? SampleFormat::I8 : SampleFormat::U8;
        case 16: return is_signed ? SampleFormat::I16 : SampleFormat::U16;
        case 32: return is_signed ? SampleFormat::I32 : SampleFormat::U32;
        default: return SampleFormat::F32;
    }
}

SDL_AudioFormat to_sdl(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return AUDIO_S16SYS;
        case SampleFormat::I32: return AUDIO_S32SYS;
        case SampleFormat::U16: return AUDIO_U16SYS;
        default: return AUDIO_F32SYS;
    }
}

// SDL leaves values it doesn't know at 0; the stream then runs at SDL's usual defaults.
StreamConfig config_from(const SDL_AudioSpec& spec) {
    StreamConfig config;
    config.channels = spec.channels ? spec.channels : 2;
    config.sample_rate = spec.freq > 0 ? static_cast<std::uint32_t>(spec.freq) : 48000;
    if (spec.samples) config.buffer_size = BufferSizeRange{spec.samples, spec.samples};
    config.format = from_sdl(spec.format);
    return config;
}

class SdlStream final : public Stream {
public:
    SdlStream(SDL_AudioDeviceID id, std::uint64_t start, std::shared_ptr<StreamCore> core)
        : id_(id), start_(start), core_(std::move(core)) {}

    ~SdlStream() override {
        std::lock_guard guard(sdl_lock());
        sdl_audio().close(id_, core_.get(), start_);
    }

    Expected<void> play() override {
        std::lock_guard guard(sdl_lock());
        SDL_PauseAudioDevice(id_, 0);
        if (SDL_GetAudioDeviceStatus(id_) != SDL_AUDIO_PLAYING) {
            return std::unexpected(sdl_error("the audio device didn't start playing"));
        }
        return {};
    }

private:
    SDL_AudioDeviceID id_;
    std::uint64_t start_;
    std::shared_ptr<StreamCore> core_;
};

class SdlDevice final : public Device {
public:
    SdlDevice(bool capture, bool system_default, Expected<std::string> name, Expected<StreamConfig> config)
        : capture_(capture),
          system_default_(system_default),
          name_(std::move(name)),
          config_(std::move(config)) {}

    Expected<std::string> name() const override { return name_; }
    bool offers_input() const override { return capture_; }
    bool offers_output() const override { return !capture_; }

    Expected<StreamConfig> default_input_config() const override {
        if (!capture_) return std::unexpected(std::string("the device has no input"));
        return config_;
    }
    Expected<StreamConfig> default_output_config() const override {
        if (capture_) return std::unexpected(std::string("the device has no output"));
        return config_;
    }

    Expected<std::unique_ptr<Stream>> build_input_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                         std::uint32_t buffer_frames, InputCallback data,
                                                         ErrorCallback error) override {
        if (!capture_) return std::unexpected(std::string("the device has no input"));
        auto core = std::make_shared<StreamCore>();
        core->capture = true;
        const SampleFormat format = format_of(data);
        core->input = std::move(data);
        core->error = std::move(error);
        return open(channels, sample_rate, buffer_frames, format, std::move(core));
    }

    Expected<std::unique_ptr<Stream>> build_output_stream(std::uint16_t channels, std::uint32_t sample_rate,
                                                          std::uint32_t buffer_frames, OutputCallback data,
                                                          ErrorCallback error) override {
        if (capture_) return std::unexpected(std::string("the device has no output"));
        auto core = std::make_shared<StreamCore>();
        const SampleFormat format = format_of(data);
        core->output = std::move(data);
        core->error = std::move(error);
        return open(channels, sample_rate, buffer_frames, format, std::move(core));
    }

private:
    Expected<std::unique_ptr<Stream>> open(std::uint16_t channels, std::uint32_t sample_rate,
                                           std::uint32_t buffer_frames, SampleFormat format,
                                           std::shared_ptr<StreamCore> core) {
        if (!system_default_ && !name_) return std::unexpected(name_.error());
        if (channels == 0 || channels > 255) {
            return std::unexpected(fmt::format("{} channels can't be opened", channels));
        }
        if (sample_rate == 0 || sample_rate > static_cast<std::uint32_t>(INT32_MAX)) {
            return std::unexpected(fmt::format("a rate of {} Hz can't be opened", sample_rate));
        }
        SDL_AudioSpec want{};
        want.freq = static_cast<int>(sample_rate);
        want.format = to_sdl(format);
        want.channels = static_cast<Uint8>(channels);
        // SDL counts the buffer in frames of at most 65,535; 0 asks for its default size.
        want.samples = static_cast<Uint16>(std::min<std::uint32_t>(buffer_frames, UINT16_MAX));
        want.callback = &stream_callback;
        want.userdata = core.get();
        // Opened by name, so that a device listed while the subsystem was up before still opens.
        SdlUse use;
        if (!use.up()) return std::unexpected(sdl_audio().start_error());
        const char* open_name = system_default_ ? nullptr : name_->c_str();
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(open_name, capture_ ? 1 : 0, &want, nullptr, 0);
        if (id == 0) return std::unexpected(sdl_error("the audio device can't be opened"));
        const std::uint64_t start = sdl_audio().hold(id, core);
        return std::make_unique<SdlStream>(id, start, std::move(core));
    }

    bool capture_;
    bool system_default_;
    Expected<std::string> name_;
    Expected<StreamConfig> config_;
};

class SdlHost final : public Host {
public:
    Expected<std::vector<std::shared_ptr<Device>>> devices() override {
        SdlUse use;
        if (!use.up()) return std::unexpected(sdl_audio().start_error());
        std::vector<std::shared_ptr<Device>> list;
        for (const int capture : {0, 1}) {
            const int count = SDL_GetNumAudioDevices(capture);
            if (count < 0) return std::unexpected(sdl_error("the audio driver can't list its devices"));
            for (int i = 0; i < count; ++i) {
                Expected<std::string> name = std::unexpected(std::string());
                if (const char* text = SDL_GetAudioDeviceName(i, capture)) {
                    name = std::string(text);
                } else {
                    name = std::unexpected(sdl_error("the device's name can't be read"));
                }
                Expected<StreamConfig> config = std::unexpected(std::string());
                SDL_AudioSpec spec{};
                if (SDL_GetAudioDeviceSpec(i, capture, &spec) == 0) {
                    config = config_from(spec);
                } else {
                    config = std::unexpected(sdl_error("the device's configuration can't be read"));
                }
                list.push_back(std::make_shared<SdlDevice>(capture != 0, false, std::move(name), std::move(config)));
            }
        }
        return list;
    }

    std::shared_ptr<Device> default_input_device() override { return default_device(true); }
    std::shared_ptr<Device> default_output_device() override { return default_device(false); }

private:
    std::shared_ptr<Device> default_device(bool capture) {
        SdlUse use;
        if (!use.up()) return nullptr;
        char* name = nullptr;
        SDL_AudioSpec spec{};
        if (SDL_GetDefaultAudioInfo(&name, &spec, capture ? 1 : 0) != 0) return nullptr;
        Expected<std::string> device_name = std::unexpected(std::string("the default device has no name"));
        if (name) {
            device_name = std::string(name);
            SDL_free(name);
        }
        return std::make_shared<SdlDevice>(capture, true, std::move(device_name), config_from(spec));
    }
};

}  // namespace

std::shared_ptr<Host> sdl_host() { return std::make_shared<SdlHost>(); }

std::shared_ptr<Host> system_host() {
    static const std::shared_ptr<Host> host = sdl_host();
    return host;
}

}  // namespace audio_device
