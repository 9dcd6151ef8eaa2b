// Shared pieces of the session tests: a clipboard in memory, options that keep a session away from
// real devices and folders, bounded waits, and counts of the process's threads and descriptors.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clipboard.h"
#include "fake_audio.h"
#include "h264_stream.h"
#include "fake_host.h"
#include "recording/recorder.h"
#include "session/session.h"
#include "session/state.h"
#include "temp_folder.h"

namespace session_support {

using namespace std::chrono_literals;

class MemoryClipboard final : public clipboard::Layer {
public:
    std::optional<std::string> get_text() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::expected<void, std::string> set_text(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ = std::string(text);
        return {};
    }
    void put(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// Entries of a /proc folder (threads of /proc/self/task, descriptors of /proc/self/fd).
inline int count_entries(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - (std::string_view(folder) == "/proc/self/fd" ? 1 : 0);  // the folder's own descriptor
}
// The targets of the process's descriptors, for a failure message.
inline std::string fd_targets() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out += std::string(entry->d_name) + "=" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") + " ";
    }
    ::closedir(dir);
    return out;
}

inline int thread_count() { return count_entries("/proc/self/task"); }
inline int fd_count() { return count_entries("/proc/self/fd"); }

// Checks the condition until it holds, at most `limit`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The process's threads and descriptors now; `settled` waits until both are back. (Fewer counts
// too: when several tests share one process, an earlier test's threads may still be ending when
// the count is taken. ctest runs every test in a fresh process, where that can't happen.)
struct ResourceCount {
    int threads = thread_count();
    int fds = fd_count();

    bool settled(std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return thread_count() <= threads && fd_count() <= fds; }, limit);
    }
    // The counts now against the ones taken, and what the descriptors point at, for a failure message.
    std::string report() const {
        return fmt::format("threads {} (were {}), descriptors {} (were {}): {}", thread_count(), threads, fd_count(), fds,
                           fd_targets());
    }
};

// Connect options for a test: a clipboard in memory, the fake audio layer, recordings and received
// files in the test's own folders, no name look-up.
struct Environment {
    testing_support::TempFolder folder;
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<fake_audio::FakeHost> audio = std::make_shared<fake_audio::FakeHost>();

    std::filesystem::path recordings() const { return folder / "recordings"; }
    std::filesystem::path received() const { return folder / "received"; }

    session::ConnectOptions options() const {
        session::ConnectOptions options;
        options.resolver = [](std::string_view server) -> std::vector<session::SocketAddress> {
            // Only numeric loopback addresses: a test never looks a name up.
            const auto colon = server.rfind(':');
            if (colon == std::string_view::npos) return {};
            auto address = session::numeric_address(server.substr(0, colon),
                                                    static_cast<std::uint16_t>(std::stoi(std::string(server.substr(colon + 1)))));
            if (!address) return {};
            return {*address};
        };
        options.clipboard = clipboard;
        options.clipboard_interval = 20ms;
        options.audio.host = audio;
        options.recorder.folder = [dir = recordings()] { return dir; };
        options.received_folder = received();
        options.computer_name = [] { return std::string("support-pc"); };
        return options;
    }
};

inline protocol::Config config_for(const fake_host::Host& host) {
    protocol::Config config;
    config.server = host.address();
    config.device_id = "987654321";
    config.device_secret = "viewer-device-secret";
    return config;
}

// A video source for the fake host: the generated test picture, coded by OpenH264's encoder.
inline std::function<fake_host::VideoSource()> test_video(std::uint32_t width, std::uint32_t height) {
    return [width, height]() -> fake_host::VideoSource {
        auto encoder = h264_stream::Encoder::create(width, height);
        if (!encoder) return [error = encoder.error()](bool) -> std::expected<fake_host::VideoFrame, std::string> {
            return std::unexpected(error);
        };
        auto shared = std::make_shared<h264_stream::Encoder>(std::move(*encoder));
        auto frame_index = std::make_shared<std::uint32_t>(0);
        return [shared, frame_index, width, height](bool keyframe) -> std::expected<fake_host::VideoFrame, std::string> {
            auto unit = shared->encode(h264_stream::test_picture(width, height, (*frame_index)++), keyframe);
            if (!unit) return std::unexpected(unit.error());
            return fake_host::VideoFrame{width, height, unit->keyframe, std::move(unit->data)};
        };
    };
}

// The test picture's bars in an RGB frame: the middle of each bar, a quarter down the picture, shows
// the bar's colour within `tolerance`.
inline void expect_bars(const session::Frame& frame, int tolerance) {
    const std::uint64_t row = frame.height / 4;
    for (std::size_t bar = 0; bar < h264_stream::bar_count; ++bar) {
        const std::uint64_t x = (2 * bar + 1) * frame.width / (2 * h264_stream::bar_count);
        const std::size_t at = (row * frame.width + x) * 3;
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(frame.rgb[at + channel], h264_stream::bar_rgb[bar][channel], tolerance)
                << "bar " << bar << " channel " << channel;
        }
    }
}

// One record of a recording file.
struct Record {
    std::uint8_t kind = 0;
    std::uint32_t t_ms = 0;
    std::vector<std::uint8_t> payload;
};

struct RecordingFile {
    std::string header;
    std::vector<Record> records;
};

// Reads a whole recording: the magic, the header line and every record.
inline std::optional<RecordingFile> read_recording(const std::filesystem::path& path) {
    auto bytes = testing_support::read_bytes(path);
    if (!bytes || !bytes->starts_with(recording::magic)) return std::nullopt;
    RecordingFile file;
    std::size_t at = recording::magic.size();
    const std::size_t line_end = bytes->find('\n', at);
    if (line_end == std::string::npos) return std::nullopt;
    file.header = bytes->substr(at, line_end - at);
    at = line_end + 1;
    auto u32 = [&](std::size_t pos) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>((*bytes)[pos + i])) << (8 * i);
        return value;
    };
    while (at < bytes->size()) {
        if (bytes->size() - at < recording::record_head_size) return std::nullopt;
        Record record;
        record.kind = static_cast<std::uint8_t>((*bytes)[at]);
        record.t_ms = u32(at + 1);
        const std::uint32_t length = u32(at + 5);
        at += recording::record_head_size;
        if (bytes->size() - at < length) return std::nullopt;
        record.payload.assign(bytes->begin() + static_cast<std::ptrdiff_t>(at),
                              bytes->begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        file.records.push_back(std::move(record));
    }
    return file;
}

}  // namespace session_support
