/*
 * Implements the audio layer's host, device and stream interfaces without any hardware. The host
 * hands out devices made from the test's specs; building a stream on one stores its callbacks in a
 * StreamCore, which the stream owns and the shared State lists weakly. The test then plays the
 * part of the stream thread: feed, pull and raise_error look up the newest started core and call
 * its callback on the test's own thread. State has one lock and each core another, and the code
 * here lets go of the state's lock before it takes a core's.
 */
#include "fake_audio.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace fake_audio {

using audio_device::Expected;
using audio_device::InputCallback;
using audio_device::OutputCallback;

// Offers input only, so asking it for an output configuration or stream fails.
DeviceSpec microphone(std::string name, audio_device::StreamConfig config, Behaviour behaviour) {
    return DeviceSpec{std::move(name), true, false, config, behaviour};
}

DeviceSpec speaker(std::string name, audio_device::StreamConfig config, Behaviour behaviour) {
    return DeviceSpec{std::move(name), false, true, config, behaviour};
}

namespace {

// What a stream and the test's driving calls share. The direction, device and callbacks are set
// before the core is listed in State::streams and stay as they are, so they can be read without
// the lock; playing and closed change later and need it.
struct StreamCore {
    std::mutex lock;
    bool input = false;
    std::string device;
    // Only the callback of the stream's own direction is filled in, and the type it holds tells
    // the stream's sample format.
    InputCallback in;
    OutputCallback out;
    audio_device::ErrorCallback error;
    bool playing = false;
    bool closed = false;
};

std::string direction(bool input) { return input ? "input" : "output"; }

}  // namespace

// Held by shared pointer by the host, its devices and their streams, so a device or stream that
// outlives the FakeHost can still record its events.
struct FakeHost::State {
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<DeviceSpec> devices;
    std::optional<std::string> list_error;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
    std::function<void(const std::string&, bool)> build_hook;
    // Not set back once true, so builds that would hang later go straight through.
    bool hangs_released = false;
    std::vector<std::string> events;
    // Weak, so that listing a stream doesn't keep its core alive; expired entries stay in the list
    // and are skipped.
    std::vector<std::weak_ptr<StreamCore>> streams;

    // Takes the lock itself, so the caller must not hold it. The notify wakes wait_for_event() and
    // also hanging builds, which check their flag and sleep on.
    void record(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
        changed.notify_all();
    }

    // The newest open, started stream of a direction that `accepts`.
    template <class Accepts>
    std::shared_ptr<StreamCore> newest(bool input, Accepts accepts) {
        // Collects strong references under the state's lock and examines them after it is
        // released, so that the two kinds of lock aren't nested. Walking backwards puts the newest
        // stream first.
        std::vector<std::shared_ptr<StreamCore>> candidates;
        {
            std::lock_guard guard(lock);
            for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
                if (auto core = it->lock()) candidates.push_back(std::move(core));
            }
        }
        for (auto& core : candidates) {
            std::lock_guard guard(core->lock);
            // The core's lock ends with this return, so the stream may close before the caller
            // uses it; callers lock again and recheck closed.
            if (core->input == input && core->playing && !core->closed && accepts(*core)) return core;
        }
        return nullptr;
    }
};

namespace {

class FakeStream final : public audio_device::Stream {
public:
    FakeStream(std::shared_ptr<FakeHost::State> state, std::shared_ptr<StreamCore> core, Behaviour behaviour)
        : state_(std::move(state)), core_(std::move(core)), behaviour_(behaviour) {}

    // Taking the core's lock waits for a callback that is running, and later calls see closed, so
    // no callback runs once the stream is gone. For the same reason a stream must not be destroyed
    // from inside its own callback: the lock is already held there.
    ~FakeStream() override {
        {
            std::lock_guard guard(core_->lock);
            core_->closed = true;
        }
        state_->record(fmt::format("close {} '{}'", direction(core_->input), core_->device));
    }

    Expected<void> play() override {
        // A refused start leaves playing false and records no event, so feeding or pulling doesn't
        // find this stream.
        if (behaviour_ == Behaviour::PlayFails) return std::unexpected(std::string(play_error));
        {
            std::lock_guard guard(core_->lock);
            core_->playing = true;
        }
        state_->record(fmt::format("play {} '{}'", direction(core_->input), core_->device));
        return {};
    }

private:
    std::shared_ptr<FakeHost::State> state_;
    std::shared_ptr<StreamCore> core_;
    Behaviour behaviour_;
};

// Keeps its own copy of the spec, so set_devices() doesn't alter a device already handed out.
class FakeDevice final : public audio_device::Device {
public:
    FakeDevice(std::shared_ptr<FakeHost::State> state, DeviceSpec spec) : state_(std::move(state)), spec_(std::move(spec)) {}

    Expected<std::string> name() const override {
        if (!spec_.name) return std::unexpected(std::string("the device's name can't be read"));
        return *spec_.name;
    }
    bool offers_input() const override { return spec_.input; }
    bool offers_output() const override { return spec_.output; }
    Expected<audio_device::StreamConfig> default_input_config() const override { return config(spec_.input); }
    Expected<audio_device::StreamConfig> default_output_config() const override { return config(spec_.output); }

    // The channels, rate and buffer size aren't compared with the spec's configuration; they only
    // appear in the build event.
    Expected<std::unique_ptr<audio_device::Stream>> build_input_stream(std::uint16_t channels, std::uint32_t rate,
                                                                       std::uint32_t buffer_frames, InputCallback data,
                                                                       audio_device::ErrorCallback error) override {
        if (!spec_.input) return std::unexpected(std::string("the device has no input"));
        auto core = std::make_shared<StreamCore>();
        // Read before the callback is moved away on the next line.
        const auto format = audio_device::format_of(data);
        core->in = std::move(data);
        return build(true, channels, rate, buffer_frames, format, std::move(core), std::move(error));
    }

    Expected<std::unique_ptr<audio_device::Stream>> build_output_stream(std::uint16_t channels, std::uint32_t rate,
                                                                        std::uint32_t buffer_frames, OutputCallback data,
                                                                        audio_device::ErrorCallback error) override {
        if (!spec_.output) return std::unexpected(std::string("the device has no output"));
        auto core = std::make_shared<StreamCore>();
        const auto format = audio_device::format_of(data);
        core->out = std::move(data);
        return build(false, channels, rate, buffer_frames, format, std::move(core), std::move(error));
    }

private:
    // The direction is checked first, so a device with ConfigFails still reports a missing
    // direction as such.
    Expected<audio_device::StreamConfig> config(bool offered) const {
        if (!offered) return std::unexpected(std::string("the device doesn't offer that direction"));
        if (spec_.behaviour == Behaviour::ConfigFails) return std::unexpected(std::string(config_error));
        return spec_.config;
    }

    // Events and the build hook show a device without a readable name as "?".
    std::string label() const { return spec_.name.value_or("?"); }

    // The order is what tests rely on: hang, then hook, then failure, and only then the stream
    // becomes visible. A failing build thus still runs the hook but leaves no build event.
    Expected<std::unique_ptr<audio_device::Stream>> build(bool input, std::uint16_t channels, std::uint32_t rate,
                                                          std::uint32_t buffer_frames, audio_device::SampleFormat format,
                                                          std::shared_ptr<StreamCore> core,
                                                          audio_device::ErrorCallback error) {
        if (spec_.behaviour == Behaviour::Hangs) {
            // Recorded before the wait, so a test can wait for this event, act while the build
            // hangs, and then call release_hangs().
            state_->record(fmt::format("hang {} '{}'", direction(input), label()));
            std::unique_lock guard(state_->lock);
            // Bounded, so a test that forgets to release can't keep the thread for ever.
            state_->changed.wait_for(guard, std::chrono::seconds(30), [&] { return state_->hangs_released; });
        }
        // Copied out so that the hook runs without the lock and may itself call the host's
        // methods, which take it.
        std::function<void(const std::string&, bool)> hook;
        {
            std::lock_guard guard(state_->lock);
            hook = state_->build_hook;
        }
        if (hook) hook(label(), input);
        if (spec_.behaviour == Behaviour::BuildFails) return std::unexpected(std::string(build_error));
        // These fields are filled in before the core is listed below, because from then on other
        // threads can reach it.
        core->input = input;
        core->device = label();
        core->error = std::move(error);
        {
            std::lock_guard guard(state_->lock);
            state_->streams.push_back(core);
        }
        // Comes after the listing, so a test that has seen the build event finds the stream in
        // open_streams().
        state_->record(fmt::format("build {} '{}' {} ch {} Hz {}, {} frames", direction(input), label(), channels,
                                   rate, audio_device::short_name(format), buffer_frames));
        return std::make_unique<FakeStream>(state_, std::move(core), spec_.behaviour);
    }

    std::shared_ptr<FakeHost::State> state_;
    DeviceSpec spec_;
};

// The sample type picks the stream: float samples skip a newer stream whose callback takes 16-bit
// samples and go to the newest started one that takes float.
template <class T>
bool feed(FakeHost::State& state, std::span<const T> samples) {
    using Callback = std::function<void(std::span<const T>)>;
    auto core = state.newest(true, [](const StreamCore& c) { return std::holds_alternative<Callback>(c.in); });
    if (!core) return false;
    // Held during the callback, so closing the stream from another thread waits until the callback
    // returns.
    std::lock_guard guard(core->lock);
    if (core->closed) return false;
    std::get<Callback>(core->in)(samples);
    return true;
}

// Mirrors feed() for output; when it returns false the buffer is left untouched.
template <class T>
bool pull(FakeHost::State& state, std::span<T> buffer) {
    using Callback = std::function<void(std::span<T>)>;
    auto core = state.newest(false, [](const StreamCore& c) { return std::holds_alternative<Callback>(c.out); });
    if (!core) return false;
    std::lock_guard guard(core->lock);
    if (core->closed) return false;
    std::get<Callback>(core->out)(buffer);
    return true;
}

}  // namespace

FakeHost::FakeHost(std::vector<DeviceSpec> devices) : state_(std::make_shared<State>()) {
    state_->devices = std::move(devices);
}

// Lets go of builds still hanging on other threads, which would otherwise wait out their 30
// seconds; they keep the State alive themselves.
FakeHost::~FakeHost() { release_hangs(); }

void FakeHost::set_devices(std::vector<DeviceSpec> devices) {
    std::lock_guard guard(state_->lock);
    state_->devices = std::move(devices);
}

void FakeHost::fail_listing(std::optional<std::string> text) {
    std::lock_guard guard(state_->lock);
    state_->list_error = std::move(text);
}

// Only the name is kept and it is looked up at each query, so it may be set before the device
// exists; while no device matches, there is no default.
void FakeHost::set_default_input(std::optional<std::string> name) {
    std::lock_guard guard(state_->lock);
    state_->default_input = std::move(name);
}

void FakeHost::set_default_output(std::optional<std::string> name) {
    std::lock_guard guard(state_->lock);
    state_->default_output = std::move(name);
}

void FakeHost::on_build(std::function<void(const std::string&, bool)> hook) {
    std::lock_guard guard(state_->lock);
    state_->build_hook = std::move(hook);
}

void FakeHost::release_hangs() {
    std::lock_guard guard(state_->lock);
    state_->hangs_released = true;
    state_->changed.notify_all();
}

std::vector<std::string> FakeHost::events() const {
    std::lock_guard guard(state_->lock);
    return state_->events;
}

// Compares the whole event text, so "play" alone doesn't count "play input 'Mic'".
std::size_t FakeHost::count(std::string_view event) const {
    std::lock_guard guard(state_->lock);
    return static_cast<std::size_t>(std::count(state_->events.begin(), state_->events.end(), event));
}

// Counts from the host's creation, so an event that has already happened satisfies the wait at
// once.
bool FakeHost::wait_for_event(std::string_view event, std::size_t times, std::chrono::milliseconds limit) const {
    std::unique_lock guard(state_->lock);
    return state_->changed.wait_for(guard, limit, [&] {
        return static_cast<std::size_t>(std::count(state_->events.begin(), state_->events.end(), event)) >= times;
    });
}

bool FakeHost::feed_input(std::span<const std::int16_t> samples) { return feed(*state_, samples); }
bool FakeHost::feed_input(std::span<const std::int32_t> samples) { return feed(*state_, samples); }
bool FakeHost::feed_input(std::span<const std::uint16_t> samples) { return feed(*state_, samples); }
bool FakeHost::feed_input(std::span<const float> samples) { return feed(*state_, samples); }
bool FakeHost::pull_output(std::span<std::int16_t> buffer) { return pull(*state_, buffer); }
bool FakeHost::pull_output(std::span<std::int32_t> buffer) { return pull(*state_, buffer); }
bool FakeHost::pull_output(std::span<std::uint16_t> buffer) { return pull(*state_, buffer); }
bool FakeHost::pull_output(std::span<float> buffer) { return pull(*state_, buffer); }

// Takes a stream of any sample format, but newest() wants it started: one that was built and not
// played gets no error. The callback runs with the core's lock held.
bool FakeHost::raise_error(bool input, const std::string& text) {
    auto core = state_->newest(input, [](const StreamCore&) { return true; });
    if (!core) return false;
    std::lock_guard guard(core->lock);
    if (core->closed || !core->error) return false;
    core->error(text);
    return true;
}

// Unlike newest(), also counts streams that were built but not started.
std::size_t FakeHost::open_streams(bool input) const {
    std::vector<std::shared_ptr<StreamCore>> cores;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& weak : state_->streams) {
            if (auto core = weak.lock()) cores.push_back(std::move(core));
        }
    }
    std::size_t open = 0;
    for (auto& core : cores) {
        std::lock_guard guard(core->lock);
        if (core->input == input && !core->closed) ++open;
    }
    return open;
}

Expected<std::vector<std::shared_ptr<audio_device::Device>>> FakeHost::devices() {
    std::lock_guard guard(state_->lock);
    if (state_->list_error) return std::unexpected(*state_->list_error);
    std::vector<std::shared_ptr<audio_device::Device>> list;
    // Each listing makes new device objects, which share the State but not their identity with
    // earlier ones.
    for (const DeviceSpec& spec : state_->devices) list.push_back(std::make_shared<FakeDevice>(state_, spec));
    return list;
}

namespace {
// Runs with the state's lock held by its callers, so it must not take it or record an event. The
// device must offer the direction as well as bear the name; among equal names the first that does
// wins.
std::shared_ptr<audio_device::Device> find_default(const std::shared_ptr<FakeHost::State>& state,
                                                   const std::optional<std::string>& name, bool input) {
    if (!name) return nullptr;
    for (const DeviceSpec& spec : state->devices) {
        if (spec.name == name && (input ? spec.input : spec.output)) return std::make_shared<FakeDevice>(state, spec);
    }
    return nullptr;
}
}  // namespace

std::shared_ptr<audio_device::Device> FakeHost::default_input_device() {
    std::lock_guard guard(state_->lock);
    return find_default(state_, state_->default_input, true);
}

std::shared_ptr<audio_device::Device> FakeHost::default_output_device() {
    std::lock_guard guard(state_->lock);
    return find_default(state_, state_->default_output, false);
}

}  // namespace fake_audio
