// A live session with a host: the connect sequence that makes it, the Session handle the session
// window owns, and the commands the window issues on it.
#pragma once

#include <sys/socket.h>

#include <atomic>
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
#include <vector>

#include "ai/voice.h"
#include "audio_engine.h"
#include "clipboard.h"
#include "config.h"
#include "gui/context.h"
#include "message.h"
#include "outbox.h"
#include "recording/recorder.h"
#include "gui/result_slot.h"
#include "session/state.h"
#include "session/video.h"
#include "session/video_pictures.h"

namespace session {

// An owned socket descriptor, closed on release.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// One resolved socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Turns "host:port" into socket addresses; an empty list when the text can't be resolved.
using Resolver = std::function<std::vector<SocketAddress>(std::string_view server)>;

// The system's resolver: a numeric address is taken as it stands, any other host name is looked
// up with getaddrinfo.
std::vector<SocketAddress> system_resolve(std::string_view server);

// The address of a numeric IPv4 or IPv6 text and a port (no look-up); absent for anything else.
std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port);

using SharedAudio = std::shared_ptr<Guarded<audio::AudioEngine>>;

// What the connect sequence takes from the outside world; the defaults are the program's own.
struct ConnectOptions {
    Resolver resolver = system_resolve;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds watchdog_limit{30'000};
    // The local clipboard (the App's UI-thread layer); absent: a clipboard that holds nothing.
    std::shared_ptr<clipboard::Layer> clipboard;
    std::chrono::milliseconds clipboard_interval = clipboard::poll_interval;
    audio::EngineOptions audio;
    recording::RecorderEnv recorder = recording::RecorderEnv::real();
    // Where received files go; absent: files::received_folder() at each file.
    std::optional<std::filesystem::path> received_folder;
    // The name the hello carries; absent: protocol::computer_name().
    std::function<std::string()> computer_name;
    // The clock of the "video received" statistics; absent: the monotonic clock.
    protocol::StatsReporter::Clock video_clock;
};

// The live connection handle of one session, made only by `connect`. Releasing it shuts the
// connection down in both directions, which ends the receive and sender threads, and ends the
// voice capture, which ends the voice threads; nothing tells the host.
class Session {
public:
    Session(protocol::Outbox outbox, std::string host_id, SharedAudio audio, SharedState state,
            std::shared_ptr<ai::voice::VoiceCapture> voice, std::shared_ptr<recording::Recorder> recorder,
            Socket socket, clipboard::LastText clipboard_last);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    protocol::Outbox outbox;
    std::string host_id;
    SharedAudio audio;
    SharedState state;
    std::shared_ptr<ai::voice::VoiceCapture> voice;
    std::shared_ptr<recording::Recorder> recorder;
    Socket socket;
    clipboard::LastText clipboard_last;
    // The remote screen's pictures: the window tells it the size it shows them at.
    std::shared_ptr<ScreenPictures> pictures = std::make_shared<ScreenPictures>();
    std::atomic<std::uint32_t> next_transfer_id{1};

    // Answers another viewer's request for control; the pending request is cleared at once.
    void answer_control_request(std::uint32_t id, bool allow);
    // Withdraws this viewer's own request for control.
    void withdraw_control_request();
    // Asks the host for control.
    void request_control();
    // Asks the host for a file of the remote listing; the download is listed at once.
    void request_file(const protocol::DirEntry& entry);
    // Sends a chat message (cleaned and cut to 2000 characters; nothing when nothing is left).
    void send_chat(std::string_view text);
    // Presses the keys in order and releases them in reverse order.
    void press_keys(std::span<const std::string> keys);
    // Lists an upload at once and sends the file on a thread of its own.
    void send_files(const std::filesystem::path& path, std::optional<std::string> dest_dir);

    // Shuts the connection down in both directions (a failure is ignored).
    void shutdown();

private:
    std::uint32_t take_transfer_id();
};

using ConnectOutcome = std::expected<std::unique_ptr<Session>, std::string>;
using ConnectSlot = gui::ResultSlot<ConnectOutcome>;

// Turns a host ID and a secret into a live session, or the user-facing error text.
ConnectOutcome connect(const protocol::Config& config, const std::string& host_id, const std::string& secret,
                       bool with_password, gui::ContextHandle gui, const ConnectOptions& options = {});

// The connect thread's body: runs the connect sequence, puts its outcome into the slot (replacing
// what it held) and asks for a repaint. The App runs it with its connect service, which gives the
// outcome in the App's own form.
template <class Outcome, class Connect>
void connect_thread_main(Connect&& connect, const gui::ResultSlot<Outcome>& slot, const gui::ContextHandle& gui) {
    slot.put(std::forward<Connect>(connect)());
    if (gui) gui->request_repaint();
}
// The same for `connect` itself.
void connect_thread_main(protocol::Config config, std::string host_id, std::string secret, bool with_password,
                         gui::ContextHandle gui, ConnectSlot slot, ConnectOptions options = {});

// Opens the TCP connection to the rendezvous server ("host:port"): first resolved address only,
// the connect time-out, no-delay and keepalive, no read time-out.
std::expected<Socket, std::string> connect_to_server(std::string_view server, const ConnectOptions& options = {});

// Logs "connect: {}" at DEBUG.
void log_connect_step(std::string_view step);

// "Secure connection failed: {}".
std::string secure_connection_error(const protocol::IoError& error);

// Whether this viewer has control, read under the state's lock.
bool in_control(const SharedState& state);

// What the microphone callback holds of its session.
struct MicrophoneRoute {
    protocol::Outbox outbox;
    std::shared_ptr<ai::voice::VoiceCapture> voice;
    std::shared_ptr<recording::Recorder> recorder;
};

// One encoded microphone chunk: to a spoken question being recorded, else to the recording (as
// the own microphone's audio) and to the host.
void on_microphone_chunk(const MicrophoneRoute& route, std::vector<std::uint8_t> chunk);

// What an upload thread owns.
struct UploadJob {
    protocol::Outbox outbox;
    SharedState state;
    std::uint32_t id = 0;
    std::filesystem::path path;
    std::optional<std::string> dest_dir;
};

// The upload thread's body: FileStart, the 65,536-byte pieces and FileEnd on the bulk queue,
// progress into the transfer, any failure into its status.
void upload_thread_main(UploadJob job);

// "connection closed": the status of an upload whose queue refused a piece.
std::string connection_closed_text();

}  // namespace session
