// What the tests of the SDL2 audio layer share: SDL's file-backed ("disk") or silent ("dummy")
// driver with its files in a folder of the test's own, and what the stream threads hand over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_device.h"

namespace audio_device {

// Collects what the stream threads hand over and lets the test wait for it (bounded).
template <class T>
struct Collected {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<T> values;
    std::size_t calls = 0;
    std::vector<std::string> errors;

    bool wait_for(auto predicate) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return predicate(*this); });
    }
};

class SdlAudioLayer : public ::testing::Test {
protected:
    void use_driver(const char* driver) {
        std::string pattern = ::testing::TempDir() + "varnholt-sdl-audio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        setenv("SDL_AUDIODRIVER", driver, 1);
        setenv("SDL_DISKAUDIOFILE", (folder / "out.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILEIN", (folder / "in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "2", 1);
    }
    void TearDown() override {
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    std::shared_ptr<Device> first_device(Host& host, bool input) {
        auto list = host.devices();
        EXPECT_TRUE(list.has_value()) << list.error();
        if (!list) return nullptr;
        for (auto& device : *list) {
            if (input ? device->offers_input() : device->offers_output()) return device;
        }
        return nullptr;
    }

    std::filesystem::path folder;
};

}  // namespace audio_device
