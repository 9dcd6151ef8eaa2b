/*
 * Keeps at most one microphone and one speaker stream open to match the requested settings, each
 * on its own thread that opens, runs and closes the device. apply_settings stops what no longer
 * fits, then starts what is missing, blocking until the device thread reports or the wait runs
 * out. play decodes incoming chunks into the playback buffers that the speaker callback drains. A
 * marker file exists while a device is being opened, so check_crash_marker must run before the
 * first apply_settings, which overwrites and removes that file. The engine's own fields have no
 * lock, so calls to apply_settings and play must not overlap.
 */
#include "audio_engine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "applog.h"
#include "config.h"
#include "error.h"
#include "storage.h"
#include "threads.h"

namespace audio {

// Shared by a DeviceThread, which sets it, and the device thread, which sleeps on it. Once set it
// stays set, so each start gets a new one.
struct StopSignal {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable wake;

    // The flag changes under the lock so that a sleeper can't test it, find it false and then miss
    // the notification before it blocks. Without the lock, that sleeper would go on for its whole
    // period.
    void set() {
        {
            std::lock_guard guard(lock);
            stop.store(true);
        }
        wake.notify_all();
    }
    bool is_set() const { return stop.load(); }
    // Sleeps up to `period`, less when woken by set().
    void sleep(std::chrono::milliseconds period) {
        std::unique_lock guard(lock);
        wake.wait_for(guard, period, [&] { return stop.load(); });
    }
};

namespace {

// The one message a device thread sends to the thread that started it.
struct StartReport {
    // Guards the three fields below, which the device thread writes and the starter reads.
    std::mutex lock;
    std::condition_variable changed;
    bool sent = false;
    std::optional<std::string> error;  // absent in a sent report: success
    bool ended = false;                // the thread is gone

    // The first report wins; later ones are dropped, so the outcome can't change once the starter
    // may have read it.
    void send(std::optional<std::string> failure) {
        std::lock_guard guard(lock);
        if (sent) return;
        sent = true;
        error = std::move(failure);
        changed.notify_all();
    }
    // Ends the starter's wait early when the thread leaves without a report, for example after an
    // exception. If a report was sent, it still decides the outcome.
    void thread_ended() {
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    }
    // The outcome, or "audio device didn't start" when nothing came in time.
    std::optional<std::string> wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, limit, [&] { return sent || ended; });
        if (!sent) return std::string("audio device didn't start");
        return error;
    }
};

// A clock given in the options replaces the steady clock, so the retry delay can be driven by
// hand. Both are monotonic time points, unaffected by changes to the system's date.
std::chrono::steady_clock::time_point now_of(const EngineOptions& options) {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

std::shared_ptr<audio_device::Host> host_of(const EngineOptions& options) {
    return options.host ? options.host : audio_device::system_host();
}

// What a device thread is given.
struct DeviceJob {
    // Holds copies and shared pointers but no reference to the engine, because an abandoned thread
    // is detached and can outlive it.
    bool input = false;
    std::optional<std::string> wanted;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<StartReport> report;
    std::string thread_name;
    std::shared_ptr<audio_device::Host> host;
    std::chrono::milliseconds poll{500};
    MicChunkCallback callback;                  // microphone
    std::shared_ptr<PlaybackBuffers> playback;  // speaker
};

template <class T>
using InputFn = std::function<void(std::span<const T>)>;
template <class T>
using OutputFn = std::function<void(std::span<T>)>;

// Binds the capture state to the on_microphone_data overload for the device's sample type. The
// callback shares ownership of the state, so resampler position and partial chunks last as long as
// the stream holds it. Other formats give nothing, which device_thread_main reports as
// unsupported.
std::optional<audio_device::InputCallback> capture_callback(audio_device::SampleFormat format,
                                                            std::shared_ptr<CaptureState> state) {
    using audio_device::SampleFormat;
    switch (format) {
        case SampleFormat::I16:
            return InputFn<std::int16_t>([state](std::span<const std::int16_t> b) { on_microphone_data(*state, b); });
        case SampleFormat::I32:
            return InputFn<std::int32_t>([state](std::span<const std::int32_t> b) { on_microphone_data(*state, b); });
        case SampleFormat::U16:
            return InputFn<std::uint16_t>([state](std::span<const std::uint16_t> b) { on_microphone_data(*state, b); });
        case SampleFormat::F32:
            return InputFn<float>([state](std::span<const float> b) { on_microphone_data(*state, b); });
        default:
            return std::nullopt;
    }
}

// The speaker's counterpart of capture_callback: the state kept by the callback holds the playback
// buffers too, so they stay valid while the stream can still ask for samples.
std::optional<audio_device::OutputCallback> render_callback(audio_device::SampleFormat format,
                                                            std::shared_ptr<OutputState> state) {
    using audio_device::SampleFormat;
    switch (format) {
        case SampleFormat::I16:
            return OutputFn<std::int16_t>([state](std::span<std::int16_t> b) { on_speaker_data(*state, b); });
        case SampleFormat::I32:
            return OutputFn<std::int32_t>([state](std::span<std::int32_t> b) { on_speaker_data(*state, b); });
        case SampleFormat::U16:
            return OutputFn<std::uint16_t>([state](std::span<std::uint16_t> b) { on_speaker_data(*state, b); });
        case SampleFormat::F32:
            return OutputFn<float>([state](std::span<float> b) { on_speaker_data(*state, b); });
        default:
            return std::nullopt;
    }
}

// The body of "audio-in" and "audio-out": opens the device, reports, keeps the stream until
// stopped. Every failure goes to the starter as the report's text; nothing about it is logged here.
void device_thread_main(DeviceJob& job) {
    const std::string_view word = job.input ? "microphone" : "speaker";
    // The text is always sent as a present value, so even an empty error text counts as a failure;
    // only the nullopt sent after play() means success.
    auto fail = [&](std::string text) { job.report->send(std::move(text)); };

    applog::info("audio: opening {} ({})", word, job.wanted ? *job.wanted : std::string("default device"));
    auto found = find_device(*job.host, job.input, job.wanted);
    if (!found) return fail(found.error());
    std::shared_ptr<audio_device::Device> device = *found;
    // The name serves the log lines only, so a device that can't tell its name is still opened.
    const std::string name = device->name().value_or("");
    applog::info("audio: {} device found: '{}'", word, name);

    auto config = job.input ? device->default_input_config() : device->default_output_config();
    if (!config) return fail(config.error());
    applog::info("audio: {} format: {}", word, audio_device::describe(*config));
    const std::string_view format = audio_device::short_name(config->format);
    applog::info("audio: {} '{}' started ({} Hz, {} ch, {})", word, name, config->sample_rate, config->channels, format);

    // Starts as an error only because the type needs some value; the branch taken below replaces
    // it or returns.
    audio_device::Expected<std::unique_ptr<audio_device::Stream>> stream = std::unexpected(std::string());
    if (job.input) {
        auto state = std::make_shared<CaptureState>(config->sample_rate, config->channels, job.callback);
        auto data = capture_callback(config->format, std::move(state));
        if (!data) return fail(fmt::format("unsupported microphone sample format {}", format));
        stream = device->build_input_stream(config->channels, config->sample_rate, stream_buffer_frames(config->sample_rate),
                                            std::move(*data), on_microphone_error);
    } else {
        auto state = std::make_shared<OutputState>(config->sample_rate, config->channels, job.playback);
        auto data = render_callback(config->format, std::move(state));
        if (!data) return fail(fmt::format("unsupported speaker sample format {}", format));
        stream = device->build_output_stream(config->channels, config->sample_rate, stream_buffer_frames(config->sample_rate),
                                             std::move(*data), on_speaker_error);
    }
    if (!stream) return fail(stream.error());
    applog::info("audio: {}: stream created, starting it", job.thread_name);
    // A stream that won't play is destroyed before the failure is sent, so the device is already
    // released when the starter hears of it. The reset acts on the unique_ptr inside the expected
    // value.
    if (auto started = (*stream)->play(); !started) {
        stream->reset();
        return fail(started.error());
    }
    applog::info("audio: {}: running", job.thread_name);
    // Sent only after play() has returned, so the marker file also covers a crash while the stream
    // is being started.
    job.report->send(std::nullopt);

    // An abandoned start finds its stop flag already set and closes the device at once.
    while (!job.stop->is_set()) job.stop->sleep(job.poll);
    // The stream is destroyed here, on the thread that opened it. A join in DeviceThread::release
    // therefore returns only once the stream is gone.
    stream->reset();
}

// A failed write is ignored: the device still starts, and only the trace of a crash during that
// start is lost.
void write_marker(const std::filesystem::path& path, std::string_view word) {
    // Replaced whole, so that whatever was in its place (a pipe, a link) is never written through.
    (void)protocol::write_file_atomic(path, word, 0600);
}

// The error code form keeps a missing file or a refused removal from throwing.
void remove_marker(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// One device start: marker, thread, report (bounded wait), marker removed again.
std::expected<DeviceThread, std::string> start_device(AudioEngine& engine, bool input,
                                                      const std::optional<std::string>& wanted,
                                                      const std::filesystem::path& marker) {
    // The word becomes the marker's content and is what check_crash_marker returns after a crash.
    // Both directions use the same file, which works because they are started one after the other.
    const std::string_view word = input ? "microphone" : "speaker";
    write_marker(marker, word);

    auto job = std::make_shared<DeviceJob>();
    job->input = input;
    job->wanted = wanted;
    job->stop = std::make_shared<StopSignal>();
    job->report = std::make_shared<StartReport>();
    job->thread_name = input ? "audio-in" : "audio-out";
    job->host = host_of(engine.options);
    job->poll = engine.options.poll;
    if (input) {
        job->callback = engine.callback;
    } else {
        job->playback = engine.playback;
    }

    // The lambda holds its own share of the job, so the job survives this function returning
    // first. The catch is needed because an exception leaving a thread's function would terminate
    // the program.
    auto thread = protocol::try_spawn(job->thread_name, [job] {
        try {
            device_thread_main(*job);
        } catch (...) {
            // A failure inside the thread ends it; the starter then reports that the device
            // didn't start.
        }
        job->report->thread_ended();
    });
    if (!thread) {
        remove_marker(marker);
        // Every failed spawn is reported with the system's text for EAGAIN, the code for a thread
        // that can't be created for lack of resources.
        return std::unexpected(protocol::IoError::os(EAGAIN).text);
    }

    // Blocks the caller for at most start_wait. The marker goes once the wait is over, whatever
    // the outcome, so it is left behind only if the program dies in between.
    const std::optional<std::string> failure = job->report->wait(engine.options.start_wait);
    remove_marker(marker);
    if (failure) {
        // Abandoned: the thread isn't waited for; if it opens its device later it closes it again.
        job->stop->set();
        // Joining here could hold the caller for as long as the device call hangs. Detaching is
        // also required because destroying a joinable std::thread terminates the program.
        thread->detach();
        return std::unexpected(*failure);
    }
    return DeviceThread(job->stop, std::move(*thread));
}

// Absent equals only absent; present names compare byte for byte.
bool same_name(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Turns an empty name into an absent one, so both mean the default device and are logged as such.
std::optional<std::string> wanted_name(const std::optional<std::string>& name) {
    if (name && name->empty()) return std::nullopt;
    return name;
}

// Text made only of white space gives an empty string. The casts matter because isspace is
// undefined for a negative char, which bytes above 127 can be.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

DeviceThread::DeviceThread(std::shared_ptr<StopSignal> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

// The thread held so far is stopped and joined first, since assigning over a joinable std::thread
// terminates the program. The self-check keeps an object from stopping its own thread.
DeviceThread& DeviceThread::operator=(DeviceThread&& other) noexcept {
    if (this != &other) {
        release();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

DeviceThread::~DeviceThread() { release(); }

// The flag must be set before the join, or the device thread would never leave its loop. Does
// nothing on a moved-from or already released object, whose pointer is null and whose thread isn't
// joinable.
void DeviceThread::release() {
    if (stop_) stop_->set();
    if (thread_.joinable()) thread_.join();
    stop_.reset();
}

AudioEngine::AudioEngine(std::string role_, MicChunkCallback callback_, EngineOptions options_)
    : role(std::move(role_)),
      playback(std::make_shared<PlaybackBuffers>()),
      callback(std::move(callback_)),
      options(std::move(options_)) {}

// Can be called repeatedly with the same settings: it returns at once when the streams already
// match, and otherwise tries again for a stream that is missing. Each start can block for up to
// start_wait.
void AudioEngine::apply_settings(const AudioSettings& settings) {
    const bool names_equal = same_name(settings.mic_device, mic_device) && same_name(settings.speaker_device, speaker_device);
    if (names_equal && microphone.has_value() == settings.mic_on && speaker.has_value() == settings.speaker_on) return;
    // Unchanged settings with a stream missing mean that an earlier start failed. They are tried
    // again only when retry_after has passed since the last attempt, while a changed name or
    // switch is acted on at once.
    if (names_equal && mic_on == settings.mic_on && speaker_on == settings.speaker_on && last_attempt &&
        now_of(options) - *last_attempt < options.retry_after) {
        return;
    }
    // Taken before the starts, so the time they spend waiting counts towards retry_after.
    last_attempt = now_of(options);
    problem.reset();

    // Both stops come before both starts. A change of device thus closes the old stream, joining
    // its thread, before the new one is opened.
    if (!settings.mic_on || !same_name(settings.mic_device, mic_device)) {
        if (microphone) {
            microphone.reset();
            applog::info("audio: microphone stopped");
        }
    }
    if (!settings.speaker_on || !same_name(settings.speaker_device, speaker_device)) {
        if (speaker) {
            speaker.reset();
            applog::info("audio: speaker stopped");
            // Cleared after the speaker thread has been joined, so sound left from before the stop
            // isn't played when a speaker starts again.
            playback->clear();
        }
    }

    const std::filesystem::path marker = marker_path(role);
    if (settings.mic_on && !microphone) {
        auto started = start_device(*this, true, wanted_name(settings.mic_device), marker);
        if (started) {
            microphone.emplace(std::move(*started));
        } else {
            applog::warn("audio: microphone failed: {}", started.error());
            problem = fmt::format("Microphone: {}", started.error());
        }
    }
    if (settings.speaker_on && !speaker) {
        auto started = start_device(*this, false, wanted_name(settings.speaker_device), marker);
        if (started) {
            speaker.emplace(std::move(*started));
        } else {
            applog::warn("audio: speaker failed: {}", started.error());
            problem = fmt::format("Speaker: {}", started.error());
        }
    }

    // Recorded even when a start failed; the next call with the same settings then counts as
    // unchanged and waits for retry_after.
    mic_device = settings.mic_device;
    speaker_device = settings.speaker_device;
    mic_on = settings.mic_on;
    speaker_on = settings.speaker_on;
}

// Without a speaker nothing drains the buffers, so the chunk is dropped before decoding. The limit
// of 320 matters because a 163-byte chunk has room for 1 + 160 * 2 = 321 samples, and its last
// code is only padding.
void AudioEngine::play(std::uint32_t source, std::span<const std::uint8_t> data) {
    if (!speaker) return;
    playback->push(source, decode_chunk(data, chunk_samples));
}

// The role is part of the file name, so engines with different roles don't touch each other's
// markers.
std::filesystem::path marker_path(std::string_view role) {
    return protocol::data_path(fmt::format("{}-audio-starting.txt", role));
}

// Returns the word left by a start that never finished, such as "speaker", or nothing when there
// is no marker. The file is removed on reading, so one crash is reported once.
std::optional<std::string> check_crash_marker(std::string_view role) {
    const std::filesystem::path path = marker_path(role);
    // Read only as a regular file: a pipe or a device in its place must not hold up start-up.
    protocol::Result<std::string> read = protocol::read_file(path);
    if (!read) {
        // Something is there but can't be read: it is removed where possible and not taken as a
        // crash.
        if (read.error().kind != protocol::ErrorKind::NotFound) remove_marker(path);
        return std::nullopt;
    }
    const std::string content = std::move(*read);
    remove_marker(path);
    applog::warn("audio: the program ended while opening the {} last time \u2014 switching it off", content);
    return trim(content);
}

namespace {

// Names in the host's order, duplicates included. Devices without a name are left out, and a
// failed listing gives an empty list and a warning.
std::vector<std::string> device_names(audio_device::Host& host, bool input) {
    auto list = host.devices();
    if (!list) {
        if (input) {
            applog::warn("audio: can't list microphones: {}", list.error());
        } else {
            applog::warn("audio: can't list speakers: {}", list.error());
        }
        return {};
    }
    std::vector<std::string> names;
    for (const auto& device : *list) {
        if (!(input ? device->offers_input() : device->offers_output())) continue;
        if (auto name = device->name()) names.push_back(std::move(*name));
    }
    return names;
}

}  // namespace

DeviceLists list_devices() { return list_devices(audio_device::system_host()); }

// Lists on a separate thread and waits for it, which is why the lambda may capture locals by
// reference. The join also makes its writes visible here.
DeviceLists list_devices(const std::shared_ptr<audio_device::Host>& host) {
    DeviceLists lists;
    bool listed = false;
    auto thread = protocol::try_spawn("", [&] {
        try {
            DeviceLists found;
            found.microphones = device_names(*host, true);
            found.speakers = device_names(*host, false);
            // Handed over only when both directions are done, so an exception during the speakers
            // doesn't leave a half-filled result.
            lists = std::move(found);
            listed = true;
        } catch (...) {
            // The listing failed as a whole: two empty lists.
        }
    });
    if (!thread) return {};
    thread->join();
    return listed ? lists : DeviceLists{};
}

namespace {

bool is_named(std::string_view device, std::string_view wanted) { return device == wanted; }

// "<wanted> (N)" with N a number: how SDL names a device that came back while it still lists the
// device of the same name that went.
bool is_named_again(std::string_view device, std::string_view wanted) {
    if (!device.starts_with(wanted)) return false;
    std::string_view suffix = device.substr(wanted.size());
    if (!suffix.starts_with(" (") || !suffix.ends_with(")")) return false;
    const std::string_view number = suffix.substr(2, suffix.size() - 3);
    return !number.empty() && number.size() <= 9 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::expected<std::shared_ptr<audio_device::Device>, std::string> find_device(bool input,
                                                                              const std::optional<std::string>& name) {
    return find_device(*audio_device::system_host(), input, name);
}

// Fails only when the devices can't be listed or none offers the direction. A wanted name that
// isn't found falls back to the host's default, then to the first suitable device.
std::expected<std::shared_ptr<audio_device::Device>, std::string> find_device(audio_device::Host& host, bool input,
                                                                              const std::optional<std::string>& name) {
    const std::string_view kind = input ? "microphone" : "speaker";
    auto list = host.devices();
    if (!list) return std::unexpected(fmt::format("this computer's audio system isn't available ({})", list.error()));
    std::vector<std::shared_ptr<audio_device::Device>> kept;
    for (auto& device : *list) {
        if (input ? device->offers_input() : device->offers_output()) kept.push_back(device);
    }
    applog::info("audio: {} {} device(s) available", kept.size(), kind);
    if (kept.empty()) return std::unexpected(fmt::format("this computer has no {}", kind));
    if (name && !name->empty()) {
        // The exact name is tried on every device before the numbered form on any, so "Mic" wins
        // even when "Mic (2)" is listed first.
        for (const auto matches : {&is_named, &is_named_again}) {
            for (auto& device : kept) {
                auto device_name = device->name();
                if (device_name && matches(*device_name, *name)) return device;
            }
        }
        applog::warn("audio: device '{}' not found, using the default", *name);
    }
    auto fallback = input ? host.default_input_device() : host.default_output_device();
    if (fallback) return fallback;
    return kept.front();
}

// Frames in one 20 ms chunk at the device's rate, rounded up: 48000 Hz gives 960, and 11025 Hz
// gives 221 instead of 220.5. The product is taken in 64 bits because rate * 320 overflows 32 bits
// above about 13.4 MHz. A rate of 0 gives 0.
std::uint32_t stream_buffer_frames(std::uint32_t sample_rate) {
    const std::uint64_t frames = (std::uint64_t{sample_rate} * chunk_samples + wire_rate - 1) / wire_rate;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
}

void on_microphone_error(const std::string& text) { applog::warn("audio: microphone error: {}", text); }
void on_speaker_error(const std::string& text) { applog::warn("audio: speaker error: {}", text); }

}  // namespace audio
