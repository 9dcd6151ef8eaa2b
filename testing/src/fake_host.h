// A fake rendezvous server and host on 127.0.0.1, for tests of the connect sequence and the session,
// and for trying the whole viewer on one machine (the varnholt-fake-host program).
//
// It listens on an ephemeral port (or a given one), reads the viewer's ServerMsg::ConnectTo, checks it
// and answers as told; after the go-ahead the same connection leads to the host part, which runs the
// key exchange with role 1, answers the hello, runs its script and reacts to what the viewer sends
// (file transfers both ways, folder listings, control requests, chat, keyframe requests). It records
// everything the viewer sends, and tests wait on that record with a deadline.
//
// Every wait of the fake is bounded: it stops by itself when its lifetime has passed, and when it is
// destroyed; stopping shuts its connection down, which ends any read the viewer is blocked in.
//
// Typical use (Options is filled field by field: GCC warns about designated initializers that leave
// fields out):
//
//   fake_host::Options options;
//   options.script = {fake_host::step::Send{protocol::Message::Chat{"Ann", "hello"}}};
//   fake_host::Host host(options);
//   config.server = host.address();                    // then connect as the viewer does
//   host.wait_until([](const fake_host::Record& r) { return r.count<protocol::Message::Chat>() > 0; });
//   host.run(fake_host::step::Reset{});                // the live session from the test's thread
//
// A wrong secret is a host whose access_code (or password_key) differs from the viewer's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.h"
#include "message.h"
#include "server_msg.h"

namespace fake_host {

// What the server part answers to the viewer's ConnectTo (when the ConnectTo passes the checks;
// a ConnectTo that fails them is always answered with ServerMsg::Error naming the fault).
enum class ServerReply {
    HostJoined,  // the go-ahead; the same connection then leads to the host part
    Error,       // ServerMsg::Error with Options::server_error_text (which may be empty)
    Other,       // Options::other_server_reply, or the viewer's own ConnectTo echoed when that is unset
    ShortFrame,  // a frame whose body is 3 bytes (too short for a variant index)
    HugeFrame,   // a length field of 32 MiB + 1 and nothing after it
    RawBody,     // Options::raw_server_body as one plain frame
    Silence,     // no answer: the connection stays open until the viewer closes it or the fake stops
    Close,       // the connection is closed without an answer
};

// How the host part runs the key exchange.
enum class KeyExchange {
    Normal,   // SPAKE2 with role 1 and the secret the ConnectTo asks for (access code or password key)
    BadBody,  // reads the viewer's message and answers with Options::bad_key_exchange_body
    Close,    // reads the viewer's message and closes the connection without an answer
};

// How the host part answers a hello it could open.
enum class HelloAnswer {
    Accept,   // HelloReply accepted, empty reason; the session begins
    Refuse,   // HelloReply not accepted, with Options::refuse_reason (which may be empty)
    Other,    // Options::other_hello_answer instead of a HelloReply
    Silence,  // no answer: waits until the viewer closes the connection or the fake stops
    Close,    // closes the connection without an answer
};

// What the host part does when the viewer's hello can't be opened (the two sides used different
// secrets).
enum class WrongSecret {
    Close,   // closes the connection
    Answer,  // answers with a refusal sealed under its own key, which the viewer can't open
};

// How the host part answers Message::RequestControl.
enum class ControlReply {
    Grant,    // ControlState: the viewer has control, the controller is the viewer's computer name
    Decline,  // ControlDeclined with Options::host_name
    None,     // no answer
};

// The host part's reactions to what the viewer sends during a session.
struct Reactions {
    // FileStart/FileChunk/FileEnd from the viewer are kept and answered with FileStatus; FileRequest
    // is served from Options::files; ListDir is answered with a listing of Options::files.
    bool files = true;
    ControlReply control = ControlReply::Grant;  // ReleaseControl is answered with ControlState too
    bool echo_chat = false;                      // Chat is sent back with from = Options::host_name
    bool privacy = false;                        // SetPrivacy is answered with PrivacyState
    bool monitors = false;                       // SelectMonitor is answered with Monitors (one monitor)
    // AiStatus is answered with this (the customer's answer about the assistant); none: no answer.
    std::optional<protocol::Message::AiPermission> ai_answer;
};

// One file the viewer uploaded (or is uploading), as the host part received it.
struct Upload {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;  // as announced in FileStart
    std::optional<std::string> dest_dir;
    protocol::Bytes bytes;       // every byte received (kept only with Options::keep_upload_bytes)
    std::uint64_t received = 0;  // bytes received
    bool ended = false;          // FileEnd arrived, or the transfer was refused
    bool ok = false;             // the FileStatus sent said ok
};

// Everything the fake saw of its latest connection.
struct Record {
    int connections = 0;  // connections accepted so far
    std::optional<protocol::ServerMsg::ConnectTo> connect_to;
    bool key_exchange_done = false;
    std::optional<protocol::IoError> hello_error;  // the viewer's first frame couldn't be read or opened
    bool session_started = false;                  // the hello was accepted
    // Every message the viewer sent, in order, the Hello first. With keep_upload_bytes off,
    // FileChunk data is left out.
    std::vector<protocol::Message> messages;
    std::vector<Upload> uploads;  // in the order of their FileStart
    // How reading the viewer's messages ended (absent while it goes on, or when the fake itself
    // closed the connection).
    std::optional<protocol::IoError> viewer_end;
    bool finished = false;  // the connection is over: its threads have ended, its sockets are closed
    // Faults found in what the viewer sent (a ConnectTo that fails the checks, an unexpected first
    // message) and in the script (a wait that ran out, a video source that failed).
    std::vector<std::string> problems;

    template <class T>
    std::vector<T> all() const {
        std::vector<T> found;
        for (const auto& message : messages)
            if (const T* item = message.get<T>()) found.push_back(*item);
        return found;
    }
    template <class T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& message : messages) n += message.is<T>() ? 1 : 0;
        return n;
    }
    const Upload* upload(std::uint32_t id) const {
        for (const auto& item : uploads)
            if (item.id == id) return &item;
        return nullptr;
    }
};

// One coded picture for Message::Video.
struct VideoFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
    protocol::Bytes data;
};

// Gives the next coded picture; `keyframe` asks for a keyframe (true for the first picture and for
// the first one after each KeyframeRequest). An error text ends the stream.
using VideoSource = std::function<std::expected<VideoFrame, std::string>(bool keyframe)>;

// H.264 video of the moving test picture (colour bars over a band with a moving square) of the given
// size, coded by OpenH264's encoder; keyframes only when asked for. Creating the encoder happens when
// the connection first streams; a failure then ends the stream with the encoder's error text.
std::function<VideoSource()> h264_video(std::uint32_t width, std::uint32_t height);

// The steps of a script, run in order after the hello was accepted (or one at a time with Host::run).
namespace step {
struct Send {
    protocol::Message message;
};
// The bytes sealed as the next encrypted frame: a frame the viewer opens but can't decode.
struct SendSealed {
    protocol::Bytes plaintext;
};
// Bytes written to the connection as they stand (not sealed, the frame counter unchanged).
struct SendRaw {
    protocol::Bytes bytes;
};
// Both messages sealed in order, then written second first: the viewer can't open the first frame it
// reads.
struct SendSwapped {
    protocol::Message first;
    protocol::Message second;
};
// `frames` pictures from the video source (0: until the session ends), `interval` apart.
struct StreamVideo {
    std::uint32_t frames = 1;
    std::chrono::milliseconds interval{0};
};
// Waits until the condition holds for the record; a wait that runs out is a problem and ends the
// script. The condition runs with the fake's lock held: it must not call the Host.
struct WaitFor {
    std::function<bool(const Record&)> condition;
    std::chrono::milliseconds limit{10'000};
};
// Waits a while (the standalone program's pacing; tests wait for conditions instead).
struct Pause {
    std::chrono::milliseconds duration{0};
};
// Closes the connection abortively (SO_LINGER 0): the viewer's next read fails with a reset. The
// system drops what the viewer had received but not read yet, so a script waits until the viewer
// has taken what came before.
struct Reset {};
// Shuts the connection down in both directions: the viewer's next read finds the end of the stream.
struct Close {};

// The misbehaviour of a hostile host.
// The message `count` times in a row, each sealed and written as it goes (nothing is queued up, so a
// flood of any length holds one message at a time).
struct Flood {
    protocol::Message message;
    std::uint64_t count = 1;
};
// The host stops reading what the viewer sends (a message being read when this runs is still taken):
// its receive buffer fills and the viewer's writes stall. ResumeReading takes up reading again.
struct StopReading {};
struct ResumeReading {};
}  // namespace step

using Step = std::variant<step::Send, step::SendSealed, step::SendRaw, step::SendSwapped, step::StreamVideo,
                          step::WaitFor, step::Pause, step::Reset, step::Close, step::Flood, step::StopReading,
                          step::ResumeReading>;

struct Options {
    std::string host_id = "123456789";
    std::string access_code = "123456";
    // The secret for a connect with with_password (the password key). When absent such a connect
    // gets a secret nobody knows, so the viewer's hello can't be opened.
    std::optional<std::string> password_key;

    // Checks of the ConnectTo besides version 17, the target ID and a non-empty device ID and
    // secret (the fingerprint may be empty, as from a machine without a machine id).
    std::optional<bool> expect_with_password;
    std::optional<protocol::DeviceAuth> expect_viewer;

    ServerReply server_reply = ServerReply::HostJoined;
    std::string server_error_text;
    std::optional<protocol::ServerMsg> other_server_reply;
    protocol::Bytes raw_server_body;

    KeyExchange key_exchange = KeyExchange::Normal;
    protocol::Bytes bad_key_exchange_body = protocol::Bytes(32, 'B');

    HelloAnswer hello_answer = HelloAnswer::Accept;
    std::string refuse_reason;
    protocol::Message other_hello_answer = protocol::Message::SessionEnded{"not a hello reply"};
    WrongSecret wrong_secret = WrongSecret::Close;

    std::vector<Step> script;
    Reactions reactions;
    // Files the host serves, by remote path (FileRequest, ListDir).
    std::map<std::string, protocol::Bytes> files;
    std::size_t download_chunk = 65'536;
    // Makes the video source of a connection (at its first StreamVideo step); empty: no video.
    std::function<VideoSource()> video;

    std::string host_name = "Remote user";
    bool keep_upload_bytes = true;

    std::uint16_t port = 0;       // 0: an ephemeral port
    // The receive buffer of the host's end (SO_RCVBUF) in bytes; 0: the system's. A small one makes
    // a host that stops reading stall the viewer's writes soon.
    int receive_buffer = 0;
    int max_connections = 1;      // connections served one after the other; 0: no limit
    std::chrono::milliseconds lifetime{60'000};  // the fake stops by itself after it; 0: never
    // Called with one line per event (the standalone program prints them); may be empty.
    std::function<void(std::string_view)> on_event;
};

class Host {
public:
    // Listens on 127.0.0.1 and serves at once; aborts the test program when it can't listen.
    explicit Host(Options options = {});
    // The same, with a failure to listen returned (for the standalone program).
    static protocol::Result<std::unique_ptr<Host>> start(Options options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the text for Config::server.
    std::string address() const;

    // A copy of the record of the latest connection.
    Record record() const;
    // Waits until the condition holds for the record (checked at once and after every change, with
    // the fake's lock held), at most `limit`; false when it did not come true in time or the fake
    // stopped and its connection is over.
    bool wait_until(const std::function<bool(const Record&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
    // Waits until the latest connection is over (its threads ended, its sockets closed).
    bool wait_finished(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;

    // Runs one step on the live session from the calling thread (sends are queued in order with the
    // script's and the reactions' messages). False when no session is live.
    bool run(Step step);
    bool send(protocol::Message message) { return run(step::Send{std::move(message)}); }

    // Stops listening and shuts the connection down; the threads end soon after. Also done on
    // destruction and when the lifetime has passed.
    void stop();

private:
    struct Connection;
    Host(Options&& options, std::pair<int, std::uint16_t> listening);
    void service_main();
    void timer_main();
    void serve(int socket);
    void run_connection(const std::shared_ptr<Connection>& connection);
    void session(const std::shared_ptr<Connection>& connection);
    void reader_main(const std::shared_ptr<Connection>& connection);
    void script_main(const std::shared_ptr<Connection>& connection);
    void writer_main(const std::shared_ptr<Connection>& connection);
    bool execute(const std::shared_ptr<Connection>& connection, Step step);
    void react(const std::shared_ptr<Connection>& connection, const protocol::Message& message);
    bool wait_closed(int socket);
    void problem(std::string text);
    void event(std::string_view text) const;
    template <class F>
    void change(F&& update);

    const Options options_;
    int listener_ = -1;
    int wake_ = -1;  // eventfd that ends the service thread's wait for a connection
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Record record_;
    bool stopping_ = false;
    std::shared_ptr<Connection> current_;  // the connection being served, if any

    std::thread timer_;
    std::thread service_;
};

}  // namespace fake_host
