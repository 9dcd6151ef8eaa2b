// The life of SDL's audio subsystem under the layer: up only while a listing or a default-device
// lookup runs or a stream is open, and never at the cost of the window's own video and events.
// Run on SDL's silent ("dummy") and file-backed ("disk") audio drivers and its off-screen video.
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "audio_device.h"
#include "sdl_audio_fixture.h"

namespace audio_device {
namespace {

bool audio_up() { return SDL_WasInit(SDL_INIT_AUDIO) != 0; }
bool events_up() { return SDL_WasInit(SDL_INIT_EVENTS) != 0; }
bool window_up() { return SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == (SDL_INIT_VIDEO | SDL_INIT_EVENTS); }

// A started stream whose data callbacks are counted, with the errors it reports.
struct CountedStream {
    std::shared_ptr<Collected<int>> seen = std::make_shared<Collected<int>>();
    std::unique_ptr<Stream> stream;

    // True once `more` further data callbacks have come (bounded wait).
    bool runs_on(std::size_t more = 2) {
        std::size_t now = 0;
        {
            std::lock_guard guard(seen->lock);
            now = seen->calls;
        }
        return seen->wait_for([&](auto& c) { return c.calls >= now + more; });
    }
    bool reports_an_error() {
        return seen->wait_for([](auto& c) { return !c.errors.empty(); });
    }
};

// Builds a mono 16 kHz stream on `device` in the device's own direction and starts it; the test
// fails when either step does (the returned stream is then null).
CountedStream start_counted(Device& device) {
    CountedStream counted;
    auto seen = counted.seen;
    auto count = [seen] {
        std::lock_guard guard(seen->lock);
        ++seen->calls;
        seen->changed.notify_all();
    };
    ErrorCallback error = [seen](const std::string& text) {
        std::lock_guard guard(seen->lock);
        seen->errors.push_back(text);
        seen->changed.notify_all();
    };
    auto built = device.offers_input()
                     ? device.build_input_stream(
                           1, 16000, 0, std::function<void(std::span<const std::int16_t>)>([count](auto) { count(); }), error)
                     : device.build_output_stream(1, 16000, 0, std::function<void(std::span<std::int16_t>)>([count](auto b) {
                                                      std::fill(b.begin(), b.end(), 0);
                                                      count();
                                                  }),
                                                  error);
    EXPECT_TRUE(built.has_value()) << (built ? std::string() : built.error());
    if (!built) return counted;
    auto played = (*built)->play();
    EXPECT_TRUE(played.has_value()) << (played ? std::string() : played.error());
    counted.stream = std::move(*built);
    return counted;
}

// SDL reports a removal as an event. Device ids are small numbers; an id that isn't open is ignored.
void report_every_device_removed() {
    for (const int capture : {0, 1}) {
        for (Uint32 id = 1; id < 64; ++id) {
            SDL_Event event{};
            event.type = SDL_AUDIODEVICEREMOVED;
            event.adevice.which = id;
            event.adevice.iscapture = static_cast<Uint8>(capture);
            SDL_PushEvent(&event);
        }
    }
}

class SdlAudioLife : public SdlAudioLayer {
protected:
    void SetUp() override {
        use_driver("dummy");
        setenv("SDL_VIDEODRIVER", "dummy", 1);
    }
    void TearDown() override {
        unsetenv("SDL_VIDEODRIVER");
        SdlAudioLayer::TearDown();
    }

    std::shared_ptr<Host> host = sdl_host();
};

// Every way of asking the layer about devices, on every driver: afterwards, with no stream
// open, neither the audio subsystem nor the event subsystem it took is up.
struct Lookup {
    const char* name;
    std::function<void(Host&)> run;
};
const Lookup lookups[] = {
    {"Devices", [](Host& host) { EXPECT_TRUE(host.devices().has_value()); }},
    {"DefaultInput", [](Host& host) { host.default_input_device(); }},
    {"DefaultOutput", [](Host& host) { host.default_output_device(); }},
};
const char* const drivers[] = {"dummy", "disk"};
void PrintTo(const Lookup& lookup, std::ostream* out) { *out << lookup.name; }

class AfterALookup : public SdlAudioLayer, public ::testing::WithParamInterface<std::tuple<Lookup, const char*>> {};

TEST_P(AfterALookup, TheSubsystemIsDown) {
    const auto& [lookup, driver] = GetParam();
    use_driver(driver);
    auto host = sdl_host();
    for (int round = 0; round < 2; ++round) {
        lookup.run(*host);
        EXPECT_FALSE(audio_up()) << round;
        EXPECT_FALSE(events_up()) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLookup, AfterALookup, ::testing::Combine(::testing::ValuesIn(lookups), ::testing::ValuesIn(drivers)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

TEST_F(SdlAudioLife, ListedDevicesStillBuildStreamsThatHoldTheSubsystemUntilClosed) {
    for (const bool input : {false, true}) {
        SCOPED_TRACE(input ? "input" : "output");
        auto device = first_device(*host, input);
        ASSERT_NE(device, nullptr);
        ASSERT_FALSE(audio_up());
        CountedStream counted = start_counted(*device);
        ASSERT_NE(counted.stream, nullptr);
        EXPECT_TRUE(audio_up());
        EXPECT_TRUE(counted.runs_on());
        counted.stream.reset();
        EXPECT_FALSE(audio_up());
        EXPECT_FALSE(events_up());
        // And again from the same listing, after the subsystem was down once more.
        CountedStream again = start_counted(*device);
        ASSERT_NE(again.stream, nullptr);
        EXPECT_TRUE(again.runs_on());
        again.stream.reset();
        EXPECT_FALSE(audio_up());
    }
}

TEST_F(SdlAudioLife, ClosingOneOfTwoStreamsLeavesTheOtherRunning) {
    for (const bool first_input : {false, true}) {
        SCOPED_TRACE(first_input ? "input closed first" : "output closed first");
        auto closed_device = first_device(*host, first_input);
        auto kept_device = first_device(*host, !first_input);
        ASSERT_NE(closed_device, nullptr);
        ASSERT_NE(kept_device, nullptr);
        CountedStream first = start_counted(*closed_device);
        CountedStream second = start_counted(*kept_device);
        ASSERT_NE(first.stream, nullptr);
        ASSERT_NE(second.stream, nullptr);
        first.stream.reset();
        EXPECT_TRUE(audio_up());
        EXPECT_TRUE(second.runs_on());
        // Its removal still reaches it: the event watch stayed with the open stream.
        report_every_device_removed();
        EXPECT_TRUE(second.reports_an_error());
        second.stream.reset();
        EXPECT_FALSE(audio_up());
    }
}

TEST_F(SdlAudioLife, LookupsWhileAStreamIsOpenLeaveItRunning) {
    auto device = first_device(*host, false);
    ASSERT_NE(device, nullptr);
    CountedStream counted = start_counted(*device);
    ASSERT_NE(counted.stream, nullptr);
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.name);
        lookup.run(*host);
        EXPECT_TRUE(audio_up());
        EXPECT_TRUE(counted.runs_on());
    }
    report_every_device_removed();
    EXPECT_TRUE(counted.reports_an_error());
    counted.stream.reset();
    EXPECT_FALSE(audio_up());
}

TEST_F(SdlAudioLife, TheWindowsVideoAndEventsStayUp) {
    // The window starts first and the layer comes and goes under it.
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    auto device = first_device(*host, false);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(audio_up());
    EXPECT_TRUE(window_up());
    CountedStream counted = start_counted(*device);
    ASSERT_NE(counted.stream, nullptr);
    EXPECT_TRUE(counted.runs_on());
    counted.stream.reset();
    EXPECT_FALSE(audio_up());
    EXPECT_TRUE(window_up());
    SDL_Quit();
    EXPECT_FALSE(events_up());

    // A stream opened before the window starts closes while the window runs.
    CountedStream earlier = start_counted(*device);
    ASSERT_NE(earlier.stream, nullptr);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    earlier.stream.reset();
    EXPECT_FALSE(audio_up());
    EXPECT_TRUE(window_up());
    SDL_Quit();
}

TEST_F(SdlAudioLife, AWindowsQuitUnderAnOpenStreamLeavesTheNextWindowAlone) {
    auto device = first_device(*host, false);
    ASSERT_NE(device, nullptr);
    CountedStream counted = start_counted(*device);
    ASSERT_NE(counted.stream, nullptr);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // The window ends with SDL_Quit, which takes every subsystem down and closes the device.
    SDL_Quit();
    EXPECT_FALSE(audio_up());
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // Closing the stream gives back nothing: what it held went with the quit.
    counted.stream.reset();
    EXPECT_TRUE(window_up());
    // The layer starts again for the next stream and stops again without taking the window's events.
    CountedStream next = start_counted(*device);
    ASSERT_NE(next.stream, nullptr);
    EXPECT_TRUE(next.runs_on());
    next.stream.reset();
    EXPECT_FALSE(audio_up());
    EXPECT_TRUE(window_up());
    SDL_Quit();
}

TEST_F(SdlAudioLife, AFailedStartIsReportedAndTriedAgainNextTime) {
    auto device = first_device(*host, false);
    ASSERT_NE(device, nullptr);
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    auto list = host->devices();
    ASSERT_FALSE(list.has_value());
    EXPECT_FALSE(list.error().empty());
    auto failed = device->build_output_stream(1, 16000, 0, std::function<void(std::span<float>)>([](auto) {}), {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().empty());
    EXPECT_FALSE(audio_up());
    EXPECT_FALSE(events_up());

    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_TRUE(host->devices().has_value());
    CountedStream counted = start_counted(*device);
    ASSERT_NE(counted.stream, nullptr);
    EXPECT_TRUE(counted.runs_on());
    counted.stream.reset();
    EXPECT_FALSE(audio_up());
}

// Sessions open and close their streams on threads of their own while the window lists devices.
// The drivers here open each direction's one device once at a time: the input stays open all
// along, the output is opened and closed over and over.
TEST_F(SdlAudioLife, ConcurrentListingsAndStreamsEndWithTheSubsystemDown) {
    auto input = first_device(*host, true);
    ASSERT_NE(input, nullptr);
    CountedStream lasting = start_counted(*input);
    ASSERT_NE(lasting.stream, nullptr);
    constexpr int rounds = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int round = 0; round < rounds; ++round) {
            auto output = first_device(*sdl_host(), false);
            ASSERT_NE(output, nullptr);
            CountedStream counted = start_counted(*output);
            ASSERT_NE(counted.stream, nullptr);
            EXPECT_TRUE(counted.runs_on(1));
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5 * rounds; ++round) {
                EXPECT_TRUE(host->devices().has_value());
                host->default_output_device();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(audio_up());
    EXPECT_TRUE(lasting.runs_on());
    lasting.stream.reset();
    EXPECT_FALSE(audio_up());
    EXPECT_FALSE(events_up());
}

}  // namespace
}  // namespace audio_device
