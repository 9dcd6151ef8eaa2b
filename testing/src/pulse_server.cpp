/*
 * Runs a private pulseaudio process for a test and drives it with PulseAudio's command-line tools.
 * The constructor writes the server's configuration, starts it, points this process's own
 * variables at its socket and polls until pactl gets an answer; the destructor stops the server
 * and restores those variables. Module loading and sink queries go through pactl(), while playback
 * and recording run as children of their own. They share the settings of client_environment(), so
 * they reach the same socket. A recording is made, waited for until its file fills, then stopped
 * to get the samples.
 */
#include "pulse_server.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The variables of this process that point its audio at the test's server.
constexpr const char* client_variables[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE", "SDL_AUDIODRIVER"};

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An empty field between two tabs is kept, so later columns hold their position. An empty line
// gives no fields, which is why callers check the size before indexing.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

}  // namespace

// Problems are reported through failure_, whose emptiness started() reads as success. Missing
// tools or a failed start return before this process's variables are changed; a server that never
// answers is reported after that, and the variables then stay changed until the destructor runs.
PulseServer::PulseServer() {
    const std::string program = find_program("pulseaudio");
    if (program.empty() || find_program("pactl").empty() || find_program("parecord").empty() ||
        find_program("pacat").empty()) {
        failure_ = "pulseaudio, or pactl, parecord or pacat, is not installed";
        return;
    }
    // The server's socket goes into this folder as "native", and client_environment() builds the
    // same path, so the two must change together.
    const std::filesystem::path run = folder_ / "run";
    std::filesystem::create_directories(run / "pulse");
    std::filesystem::create_directories(folder_ / "home");
    // The socket and one sink (as any desktop has; SDL's listing fails without a default sink);
    // the devices of the tests are what each test loads.
    write_bytes(folder_ / "server.pa",
                "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (run / "native").string() +
                    "\nload-module module-null-sink sink_name=idle sink_properties=device.description=Idle\n");
    // A client that can't reach this server must fail, never start another one.
    write_bytes(folder_ / "client.conf", "autospawn = no\n");
    write_bytes(folder_ / "cookie", std::string(256, '\0'));

    ChildEnvironment environment;
    environment.unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
    environment.set["XDG_RUNTIME_DIR"] = run.string();
    environment.set["PULSE_RUNTIME_PATH"] = (run / "pulse").string();
    environment.set["PULSE_STATE_PATH"] = (folder_ / "state").string();
    environment.set["HOME"] = (folder_ / "home").string();
    environment.set["XDG_CONFIG_HOME"] = (folder_ / "config").string();
    // -n skips the default startup script, so only server.pa given by -F is loaded. Without
    // daemonizing, the process stays the child that server_ watches and stops; the negative idle
    // time keeps it from quitting while no client is connected.
    server_.emplace(std::vector<std::string>{program, "-n", "-F", (folder_ / "server.pa").string(), "--daemonize=no",
                                             "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
                    environment, (folder_ / "server.log").string());
    if (!server_->started()) {
        failure_ = "pulseaudio didn't start";
        return;
    }
    // Old values are saved before being overwritten, with nullopt for a variable that wasn't set.
    // at() throws for a name that client_environment() doesn't set, so a name added to
    // client_variables must be added there too.
    for (const ChildEnvironment client = client_environment(); const char* name : client_variables) {
        const char* old = std::getenv(name);
        saved_environment_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, client.set.at(name).c_str(), 1);
    }
    // The socket isn't ready the moment the process starts, so pactl is tried again every 50 ms.
    // The deadline is checked only between tries and one try may take 10 s, so the wait can last
    // about 40 s.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && server_->running()) {
        const ChildResult info = run_child({find_program("pactl"), "info"}, client_environment(), 10s);
        if (info.exit_code == 0) return;
        std::this_thread::sleep_for(50ms);
    }
    // Reached when time ran out or the server ended by itself; the server's log is added to show
    // why.
    failure_ = "pulseaudio didn't answer: " + read_bytes(folder_ / "server.log").value_or("");
}

// Also works after a constructor that gave up early: server_ is then empty or not running, and
// saved_environment_ holds only what was really changed. folder_ is declared before server_, so it
// is destroyed after it.
PulseServer::~PulseServer() {
    if (server_) server_->stop(5s);
    for (const auto& [name, value] : saved_environment_) {
        // A variable that was unset before is removed again, since an empty value is not the same
        // as none.
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

ChildEnvironment PulseServer::client_environment() const {
    ChildEnvironment environment;
    environment.set["PULSE_SERVER"] = "unix:" + (folder_ / "run" / "native").string();
    environment.set["PULSE_CLIENTCONFIG"] = (folder_ / "client.conf").string();
    environment.set["PULSE_COOKIE"] = (folder_ / "cookie").string();
    environment.set["SDL_AUDIODRIVER"] = "pulseaudio";
    return environment;
}

// last_error_ is mutable so that const queries can record a failure. Success doesn't clear it, so
// read it only right after an absent result.
std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> command = {find_program("pactl")};
    command.insert(command.end(), args.begin(), args.end());
    const ChildResult result = run_child(command, client_environment(), 20s);
    if (result.exit_code != 0) {
        last_error_ = result.output;
        return std::nullopt;
    }
    return result.output;
}

// pactl prints the new module's index with a line end. Trimming turns "23\n" into "23", which can
// be passed to unload_module() as it is.
std::optional<std::string> PulseServer::load_module(const std::string& name, const std::vector<std::string>& args) const {
    std::vector<std::string> command = {"load-module", name};
    command.insert(command.end(), args.begin(), args.end());
    std::optional<std::string> index = pactl(command);
    if (!index) return std::nullopt;
    while (!index->empty() && (index->back() == '\n' || index->back() == ' ')) index->pop_back();
    return index;
}

bool PulseServer::unload_module(const std::string& index) const { return pactl({"unload-module", index}).has_value(); }

std::optional<std::string> PulseServer::load_null_sink(const std::string& sink, const std::string& description,
                                                       std::uint32_t rate) const {
    return load_module("module-null-sink", {"sink_name=" + sink, "rate=" + std::to_string(rate),
                                            "sink_properties=device.description=" + description});
}

// PulseAudio names a sink's monitor after the sink, so "mic" is read from "mic.monitor". The sink
// must therefore be loaded first.
std::optional<std::string> PulseServer::load_microphone(const std::string& source, const std::string& description,
                                                        const std::string& sink) const {
    return load_module("module-remap-source", {"source_name=" + source, "master=" + sink + ".monitor",
                                               "source_properties=device.description=" + description});
}

// Raw data has no header, so the rate, channel count and format given here must be those the file
// was made with; a wrong rate would change pitch and length.
std::unique_ptr<RunningChild> PulseServer::play(const std::string& sink, std::uint32_t rate,
                                                const std::filesystem::path& file) const {
    return std::make_unique<RunningChild>(
        std::vector<std::string>{find_program("pacat"), "--playback", "--raw", "--device=" + sink,
                                 "--rate=" + std::to_string(rate), "--channels=1", "--format=s16le",
                                 "--latency-msec=20", file.string()},
        client_environment(), file.string() + ".log");
}

std::optional<std::string> PulseServer::sink_index(const std::string& sink) const {
    const std::optional<std::string> listed = pactl({"list", "short", "sinks"});
    if (!listed) return std::nullopt;
    for (const std::string& line : lines_of(*listed)) {
        const std::vector<std::string> fields = fields_of(line);
        // The columns start with index and name: for a line "1\tidle\t..." the name "idle" gives
        // "1".
        if (fields.size() > 1 && fields[1] == sink) return fields[0];
    }
    return std::nullopt;
}

// The second column of this listing is the sink's index, not its name, so compare the results with
// sink_index(). Two streams on one sink give its index twice, and an empty list can also mean that
// pactl failed.
std::vector<std::string> PulseServer::sinks_played_to() const {
    std::vector<std::string> sinks;
    const std::optional<std::string> listed = pactl({"list", "short", "sink-inputs"});
    if (!listed) return sinks;
    for (const std::string& line : lines_of(*listed)) {
        const std::vector<std::string> fields = fields_of(line);
        if (fields.size() > 1) sinks.push_back(fields[1]);
    }
    return sinks;
}

MonitorRecording::MonitorRecording(const PulseServer& server, const std::string& sink, std::uint32_t rate,
                                   const std::filesystem::path& file)
    : file_(file),
      recorder_({find_program("parecord"), "--raw", "--device=" + sink + ".monitor", "--rate=" + std::to_string(rate),
                 "--channels=1", "--format=s16le", "--latency-msec=20", file.string()},
                server.client_environment(), file.string() + ".log") {}

bool MonitorRecording::wait_until_recording() {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && recorder_.running()) {
        std::error_code ignored;
        // On an error, such as a file that doesn't exist yet, file_size returns the largest value,
        // which would pass the size test; the error code must be clear too.
        if (std::filesystem::file_size(file_, ignored) > 0 && !ignored) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::int16_t> MonitorRecording::stop() {
    // The recorder is ended before the file is read, so the file no longer grows meanwhile.
    recorder_.stop(5s);
    const std::string bytes = read_bytes(file_).value_or("");
    // Half a sample at the end is dropped: 7 bytes give 3 samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives -1. Without the casts to
        // unsigned, a low byte of 0x80 or more could be sign-extended and overwrite the high byte.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

}  // namespace testing_support
