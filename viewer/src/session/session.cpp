/*
 * Carries out the window's commands on a live session and holds the helpers that the receive
 * thread shares with it. A command typically updates the shared state under its lock and then
 * queues a message in the outbox; the host's replies come back through the receive thread.
 * Microphone chunks take their own route, to a spoken question or to the recording and the host.
 */
#include "session/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "applog.h"
#include "audio.h"
#include "threads.h"

namespace session {

// The pointer leads into the vector, so use it only under the state's lock and before transfers
// are added or removed.
Transfer* SessionState::transfer(std::uint32_t id) {
    for (Transfer& item : transfers) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

void add_chat_line(SessionState& state, protocol::ChatLine line) {
    if (state.chat.size() >= max_chat_lines) {
        // A full list is cut to nine tenths in one go, so the costly erase at the front is rare.
        // With a limit of 1000, the line after the 1000th drops 100 and leaves 901.
        const std::size_t dropped = state.chat.size() - max_chat_lines + max_chat_lines / 10;
        state.chat.erase(state.chat.begin(), state.chat.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    state.chat.push_back(std::move(line));
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        // The source is left at -1, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close harmless; the system may already have given the old number to
        // another file.
        fd_ = -1;
    }
}

Session::Session(protocol::Outbox outbox, std::string host_id, SharedAudio audio, SharedState state,
                 std::shared_ptr<ai::voice::VoiceCapture> voice, std::shared_ptr<recording::Recorder> recorder,
                 Socket socket, clipboard::LastText clipboard_last)
    : outbox(std::move(outbox)),
      host_id(std::move(host_id)),
      audio(std::move(audio)),
      state(std::move(state)),
      voice(std::move(voice)),
      recorder(std::move(recorder)),
      socket(std::move(socket)),
      clipboard_last(std::move(clipboard_last)) {}

Session::~Session() {
    // The shutdown wakes the receive thread's read on its own duplicate of the connection; the
    // shared parts then end with their last holder.
    shutdown();
    // The voice threads hold the voice state themselves, so they are told: "ai-voice" ends as its
    // channel closes, and "ai-transcribe" after it.
    if (voice) voice->end();
}

void Session::shutdown() {
    // This acts on the connection itself, so duplicates of the descriptor are affected too, which
    // closing this one would not achieve. The descriptor stays open until the Socket is released.
    if (socket.fd() >= 0) ::shutdown(socket.fd(), SHUT_RDWR);
}

std::uint32_t Session::take_transfer_id() {
    // fetch_add returns the old value, so ids run 1, 2, 3 and stay distinct across threads.
    return next_transfer_id.fetch_add(1);
}

void Session::answer_control_request(std::uint32_t id, bool allow) {
    applog::info("answering control request: {}", allow ? "allow" : "deny");
    state->with([](SessionState& s) { s.pending_control_request.reset(); });
    outbox.send(protocol::Message::ControlAnswer{id, allow});
}

void Session::withdraw_control_request() {
    applog::info("withdrawing the request for control");
    state->with([](SessionState& s) { s.control_requested = false; });
    outbox.send(protocol::Message::WithdrawControlRequest{});
}

void Session::request_control() {
    applog::info("requesting control");
    // Set before sending: a quick reply could otherwise clear the flag first and leave it wrongly
    // set.
    state->with([](SessionState& s) { s.control_requested = true; });
    outbox.send(protocol::Message::RequestControl{});
}

void Session::request_file(const protocol::DirEntry& entry) {
    const std::uint32_t id = take_transfer_id();
    // Listed before the request goes out, so the host's FileStart finds its transfer.
    state->with([&](SessionState& s) {
        s.transfers.push_back(Transfer{TransferStatus::running(), entry.name, 0, entry.size, id, false});
    });
    outbox.send(protocol::Message::FileRequest{id, entry.path});
}

void Session::send_chat(std::string_view text) {
    std::optional<std::string> cleaned = protocol::limit_text(text);
    if (!cleaned) return;
    protocol::ChatLine line = protocol::ChatLine::make("You", *cleaned, true);
    recorder->record_chat(line);
    state->with([&](SessionState& s) { add_chat_line(s, std::move(line)); });
    outbox.send(protocol::Message::Chat{"", std::move(*cleaned)});
    applog::debug("chat: message sent");
}

void Session::press_keys(std::span<const std::string> keys) {
    for (const std::string& key : keys) {
        outbox.send(protocol::Message::Key{key, true});
    }
    // Ctrl, Alt, Delete is released as Delete, Alt, Ctrl, so the modifiers stay down around the
    // last key.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        outbox.send(protocol::Message::Key{*key, false});
    }
}

bool in_control(const SharedState& state) {
    // A snapshot: control may change as soon as the lock is released.
    return state->with([](const SessionState& s) { return s.you_control; });
}

void on_microphone_chunk(const MicrophoneRoute& route, std::vector<std::uint8_t> chunk) {
    ai::voice::VoiceCapture& voice = *route.voice;
    if (voice.listening.load() || voice.asking.load()) {
        const std::vector<std::int16_t> samples = audio::decode_chunk(chunk, audio::chunk_samples);
        // A spoken question keeps the audio for itself: it is neither recorded nor sent.
        if (voice.on_microphone(samples)) return;
    }
    if (route.recorder->active.load()) {
        static constexpr std::uint8_t own_source[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        route.recorder->write_record(static_cast<std::uint8_t>(recording::RecordKind::Audio), {own_source, chunk});
    }
    // Comes last because the chunk is moved away here, after the recorder has read it.
    route.outbox.send(protocol::Message::Audio{0, std::move(chunk)});
}

}  // namespace session
