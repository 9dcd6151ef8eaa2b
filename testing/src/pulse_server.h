// A PulseAudio sound server of a test's own, for tests of the audio layer against a real sound
// server: started with a runtime folder of its own (nothing of a user's or the machine's server is
// touched), with one null sink "idle" (the default sink, its monitor the default source) and the
// null sinks and sine sources the test loads, and stopped by its process id at the end. While it
// runs, this process's SDL audio uses it and no other server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

namespace testing_support {

class PulseServer {
public:
    // Starts the server and waits (bounded) until it answers; failure() tells why it didn't.
    PulseServer();
    // Stops the server (SIGTERM, then SIGKILL) and puts this process's environment back.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool started() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // Runs pactl on this server; its standard output, or absent when it failed (last_error() then
    // holds what it said).
    std::optional<std::string> pactl(const std::vector<std::string>& args) const;
    const std::string& last_error() const { return last_error_; }
    // Loads a module; its index, or absent when it failed.
    std::optional<std::string> load_module(const std::string& name, const std::vector<std::string>& args) const;
    bool unload_module(const std::string& index) const;
    // A null sink at `rate` Hz whose description (the name SDL lists) is `description`; the module's index.
    std::optional<std::string> load_null_sink(const std::string& sink, const std::string& description,
                                              std::uint32_t rate) const;
    // A microphone: a source named `description` that gives what `sink` plays (through the sink's
    // monitor, which SDL doesn't list itself); the module's index.
    std::optional<std::string> load_microphone(const std::string& source, const std::string& description,
                                               const std::string& sink) const;
    // Plays the raw file (mono signed 16-bit at `rate`) into the sink; the player ends at the file's
    // end or with the returned child.
    std::unique_ptr<RunningChild> play(const std::string& sink, std::uint32_t rate,
                                       const std::filesystem::path& file) const;
    // The index of the sink of that name, or absent.
    std::optional<std::string> sink_index(const std::string& sink) const;
    // The sink index of every playback stream, in the server's order.
    std::vector<std::string> sinks_played_to() const;

    // The environment a child needs to reach this server.
    ChildEnvironment client_environment() const;

private:
    TempFolder folder_;
    std::string failure_;
    std::optional<RunningChild> server_;
    mutable std::string last_error_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

// What a sink plays, as its monitor gives it: mono signed 16-bit samples at `rate`, written by
// parecord into a file until stop().
class MonitorRecording {
public:
    MonitorRecording(const PulseServer& server, const std::string& sink, std::uint32_t rate,
                     const std::filesystem::path& file);
    bool started() const { return recorder_.started(); }
    // Waits (bounded) until the recording has begun to fill its file.
    bool wait_until_recording();
    // Ends the recording and gives its samples.
    std::vector<std::int16_t> stop();

private:
    std::filesystem::path file_;
    RunningChild recorder_;
};

}  // namespace testing_support
