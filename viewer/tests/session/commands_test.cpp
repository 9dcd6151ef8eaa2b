// The session commands, file upload and the microphone route, with the test reading on the host's
// end of a live encrypted loopback connection what the viewer queued.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio.h"
#include "channel_pair.h"
#include "files.h"
#include "log_capture.h"
#include "session/session.h"
#include "session/support.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using session::SessionState;
using session::Transfer;
using session::TransferStatus;

// A Session on the viewer's end of a loopback channel, without a receive thread; the test reads
// what arrives on the host's end.
class SessionRig {
public:
    // The Session gets a fake audio host and an in-memory clipboard, so no device or desktop is
    // touched. The members have their initial values before this body runs, so pair_ can be used
    // here although it is declared last.
    SessionRig() {
        // Reads on the host's end give up after 20 seconds, so a message that doesn't come makes
        // next() return an error instead of hanging the run.
        const timeval limit{20, 0};
        ::setsockopt(pair_.host_socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        recording::RecorderEnv env = recording::RecorderEnv::real();
        // Recordings go below the rig's temporary folder; the rest of the recorder's environment
        // is the real one.
        env.folder = [dir = folder / "recordings"] { return dir; };
        audio::EngineOptions options;
        options.host = std::make_shared<fake_audio::FakeHost>();
        protocol::Outbox outbox = protocol::start_session_threads(std::move(pair_.viewer.sender));
        auto audio = std::make_shared<session::Guarded<audio::AudioEngine>>(std::in_place, "viewer",
                                                                             audio::MicChunkCallback{}, options);
        // The Session gets a duplicate of the viewer's descriptor. Each of the two can be closed
        // on its own, but a shutdown through either ends the connection for both.
        session = std::make_unique<session::Session>(
            outbox, "123456789", audio, session::make_state(), std::make_shared<ai::voice::VoiceCapture>(),
            std::make_shared<recording::Recorder>(env), session::Socket(::fcntl(pair_.viewer_socket(), F_DUPFD_CLOEXEC, 0)),
            std::make_shared<clipboard::LastTextCell>(std::make_shared<session_support::MemoryClipboard>()));
    }

    // The next message on the host's end.
    protocol::Result<Message> next() { return protocol::recv_message_encrypted(pair_.host.receiver); }

    // Every message up to (not including) a marker queued now, after what was queued before.
    std::vector<Message> drain() {
        // SelectMonitor 250 serves as the end mark because no test here sends it for its own sake.
        // A test that did would have its drain cut short there and the rest left for the next
        // read.
        session->outbox.send(Message::SelectMonitor{250});
        std::vector<Message> messages;
        for (;;) {
            auto message = next();
            if (!message) {
                // A lost connection marks the test as failed but still returns what had arrived,
                // so the caller's comparison shows how far it got.
                ADD_FAILURE() << "the connection ended: " << message.error().text;
                return messages;
            }
            if (*message == Message(Message::SelectMonitor{250})) return messages;
            messages.push_back(std::move(*message));
        }
    }

    SessionState snapshot() {
        // The whole state is copied inside with(), so the checks look at one fixed moment while
        // upload threads go on changing the original.
        return session->state->with([](const SessionState& s) { return s; });
    }
    // Uses shutdown rather than close, because a close here would leave the Session's duplicate
    // descriptor connected.
    void close_viewer_side() { ::shutdown(pair_.viewer_socket(), SHUT_RDWR); }

    // Declared before the session, so it is destroyed after it and outlives whatever the session
    // still has open in it.
    testing_support::TempFolder folder;
    std::unique_ptr<session::Session> session;

private:
    channel_pair::Pair pair_ = channel_pair::open();
};

// Builds the expected key messages from pairs of name and pressed, in the order given.
std::vector<Message> keys(std::initializer_list<std::pair<const char*, bool>> items) {
    std::vector<Message> out;
    for (auto [name, pressed] : items) out.push_back(Message::Key{name, pressed});
    return out;
}

TEST(PressKeys, PressesInOrderAndReleasesInReverse) {
    struct Case {
        std::vector<std::string> names;
        std::vector<Message> expected;
    };
    // An empty list queues nothing. A name that is no known key is passed on as it stands, so the
    // viewer does no filtering of its own.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"a"}, keys({{"a", true}, {"a", false}})},
        {{"Control", "Alt", "Delete"},
         keys({{"Control", true}, {"Alt", true}, {"Delete", true}, {"Delete", false}, {"Alt", false}, {"Control", false}})},
        {{"Meta", "not-a-key-name"}, keys({{"Meta", true}, {"not-a-key-name", true}, {"not-a-key-name", false}, {"Meta", false}})},
    };
    // One rig serves all cases, since each drain reads up to its own marker and leaves nothing
    // over for the next case.
    SessionRig rig;
    for (const Case& item : cases) {
        rig.session->press_keys(item.names);
        EXPECT_EQ(rig.drain(), item.expected);
    }
}

TEST(SendChat, CleansTheTextShowsItAsYoursAndSendsItWithoutAName) {
    struct Case {
        std::string text;
        std::optional<std::string> sent;  // absent: nothing at all happens
    };
    // Spaces and line breaks at the ends go, a tab inside is dropped and a line break inside
    // stays. The result is cut to 2000 characters: 1999 times w followed by xyz makes 2002, of
    // which only the x still fits. Text that is empty after this cleaning is not sent.
    const std::vector<Case> cases = {
        {"  hello  ", "hello"},
        {"a\tb", "ab"},
        {"first line\nsecond line", "first line\nsecond line"},
        {"\r\nok\r\n", "ok"},
        {std::string(2500, 'w'), std::string(2000, 'w')},
        {std::string(1999, 'w') + "xyz", std::string(1999, 'w') + "x"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" \t\n\t ", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text.substr(0, 20));
        // A new rig for each case, so the chat list and the recording hold at most the one message
        // under test.
        SessionRig rig;
        // A recording runs in every case, so that the rejected texts can be shown to leave no
        // record either.
        auto started = recording::start(*rig.session->recorder, "Front desk", "123 456 789");
        ASSERT_TRUE(started) << started.error();
        testing_support::LogCapture log;
        rig.session->send_chat(item.text);
        const std::vector<Message> sent = rig.drain();
        const SessionState state = rig.snapshot();
        // The recording is stopped before its file is read back, and stop() is what gives the
        // path.
        auto path = recording::stop(*rig.session->recorder);
        ASSERT_TRUE(path);
        auto file = session_support::read_recording(*path);
        ASSERT_TRUE(file);
        if (!item.sent) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(state.chat.empty());
            EXPECT_TRUE(file->records.empty());
            EXPECT_EQ(log.count("DEBUG", "chat: message sent"), 0);
            continue;
        }
        // The message goes out with an empty sender name, while the viewer's own list shows the
        // same text under "You".
        EXPECT_EQ(sent, (std::vector<Message>{Message::Chat{"", *item.sent}}));
        ASSERT_EQ(state.chat.size(), 1u);
        EXPECT_EQ(state.chat[0].from, "You");
        EXPECT_EQ(state.chat[0].text, *item.sent);
        EXPECT_TRUE(state.chat[0].mine);
        EXPECT_EQ(state.chat[0].time.size(), 5u);
        EXPECT_EQ(log.count("DEBUG", "chat: message sent"), 1);
        ASSERT_EQ(file->records.size(), 1u);
        // Chat is stored as record kind 3, and its payload is the same JSON that the entry in the
        // state writes, so the two must stay in step.
        EXPECT_EQ(file->records[0].kind, 3);
        const std::string json(file->records[0].payload.begin(), file->records[0].payload.end());
        EXPECT_EQ(json, state.chat[0].write_json());
    }
}

// The snapshots are taken right after each call without waiting: the flags must change inside the
// command itself, not on an answer from the host.
TEST(ControlCommands, ChangeTheStateAtOnceQueueTheirMessageAndLog) {
    SessionRig rig;
    testing_support::LogCapture log;

    rig.session->request_control();
    EXPECT_TRUE(rig.snapshot().control_requested);
    rig.session->withdraw_control_request();
    EXPECT_FALSE(rig.snapshot().control_requested);
    // The rig has no receive thread, so the request that a host message would bring is put into
    // the state by hand.
    rig.session->state->with([](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{7, "Bob"}; });
    rig.session->answer_control_request(7, true);
    EXPECT_FALSE(rig.snapshot().pending_control_request);
    rig.session->state->with([](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{8, "Eve"}; });
    rig.session->answer_control_request(8, false);
    EXPECT_FALSE(rig.snapshot().pending_control_request);

    // Read once at the end, so this also fixes that the four commands arrive in the order of the
    // calls, with the answers carrying ids 7 and 8.
    EXPECT_EQ(rig.drain(), (std::vector<Message>{Message::RequestControl{}, Message::WithdrawControlRequest{},
                                                 Message::ControlAnswer{7, true}, Message::ControlAnswer{8, false}}));
    std::vector<std::string> infos;
    for (const auto& line : log.lines()) {
        // Level names are padded to five characters, hence the space after INFO. Lines of other
        // levels are left out of the comparison.
        if (line.level == "INFO ") infos.push_back(line.message);
    }
    EXPECT_EQ(infos, (std::vector<std::string>{"requesting control", "withdrawing the request for control",
                                               "answering control request: allow", "answering control request: deny"}));
}

TEST(InControl, ReadsTheFlagOfTheState) {
    // A fresh state starts out in control, so the flag has to be cleared to see the other answer.
    auto state = session::make_state();
    EXPECT_TRUE(session::in_control(state));
    state->with([](SessionState& s) { s.you_control = false; });
    EXPECT_FALSE(session::in_control(state));
}

TEST(RequestFile, ListsADownloadAndAsksForItWithIdsSharedWithUploads) {
    SessionRig rig;
    const protocol::DirEntry entry{"notes.txt", "C:\\Users\\Ann\\notes.txt", false, 1234};
    rig.session->request_file(entry);
    // Asking for the same entry again is not merged with the first request: it gets its own id and
    // its own row.
    rig.session->request_file(entry);
    // This upload fails because the file is missing, but it still takes id 3. That shows the
    // shared counter, and the drain below shows that nothing was sent for it.
    rig.session->send_files(rig.folder / "missing.txt", std::nullopt);
    EXPECT_EQ(rig.drain(), (std::vector<Message>{Message::FileRequest{1, entry.path}, Message::FileRequest{2, entry.path}}));
    const auto transfers = rig.snapshot().transfers;
    ASSERT_EQ(transfers.size(), 3u);
    // A download starts at 0 bytes done, with the size taken from the directory entry. The list
    // shows the short name, while the request carries the full path.
    EXPECT_EQ(transfers[0], (Transfer{TransferStatus::running(), "notes.txt", 0, 1234, 1, false}));
    EXPECT_EQ(transfers[1], (Transfer{TransferStatus::running(), "notes.txt", 0, 1234, 2, false}));
    EXPECT_EQ(transfers[2].id, 3u);
    EXPECT_TRUE(transfers[2].outgoing);
}

// The same seed gives the same bytes in each run. Varied content makes swapped or repeated pieces
// show up when the received bytes are compared.
protocol::Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    protocol::Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Waits until the transfer is no longer running and its thread has queued all it will queue.
Transfer settled_transfer(SessionRig& rig, std::uint32_t id, std::uint64_t done) {
    Transfer found;
    EXPECT_TRUE(session_support::eventually([&] {
        for (const Transfer& item : rig.snapshot().transfers) {
            // A complete upload stays Running, because Done needs an answer that the test doesn't
            // send, so it is recognised by its byte count. Callers that expect a failure pass a
            // count of 1, which their upload doesn't reach, so that only the change of status ends
            // the wait.
            if (item.id == id && (item.status.kind != TransferStatus::Running || item.done == done)) {
                found = item;
                return true;
            }
        }
        return false;
    }));
    // If the wait runs out, the expectation above has failed and this is a default Transfer.
    return found;
}

TEST(SendFiles, StreamsTheFileInPiecesOfAtMost65536BytesOnTheBulkQueue) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    // The sizes sit around the piece limit: 65,537 leaves a last piece of 1 byte, and 200,000 is
    // three full pieces (196,608) plus 3,392. An empty file has no chunk at all, so its FileEnd
    // follows straight after FileStart.
    const std::vector<Case> cases = {{0, {}}, {1, {1}}, {65'536, {65'536}}, {65'537, {65'536, 1}}, {200'000, {65'536, 65'536, 65'536, 3'392}}};
    for (const Case& item : cases) {
        SCOPED_TRACE(item.size);
        SessionRig rig;
        const auto path = rig.folder / fmt::format("data {}.bin", item.size);
        const protocol::Bytes content = random_bytes(item.size, static_cast<unsigned>(item.size));
        testing_support::write_bytes(path, std::string(content.begin(), content.end()));
        testing_support::LogCapture log;

        rig.session->send_files(path, std::string("D:\\Incoming"));
        // The row must be there as soon as send_files returns, with name and size filled in,
        // whatever the upload has done by then.
        const auto listed = rig.snapshot().transfers;
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].name, path.filename().string());
        EXPECT_EQ(listed[0].size, item.size);
        EXPECT_TRUE(listed[0].outgoing);

        // FileStart, the pieces and FileEnd arrive in order.
        auto start = rig.next();
        ASSERT_TRUE(start);
        EXPECT_EQ(*start, Message(Message::FileStart{1, path.filename().string(), item.size, std::string("D:\\Incoming")}));
        protocol::Bytes received;
        // Reading exactly the expected pieces and then FileEnd also proves that no extra or empty
        // chunk is sent.
        for (std::size_t piece : item.pieces) {
            auto message = rig.next();
            ASSERT_TRUE(message && message->is<Message::FileChunk>());
            const auto& chunk = *message->get<Message::FileChunk>();
            EXPECT_EQ(chunk.id, 1u);
            EXPECT_EQ(chunk.data.size(), piece);
            received.insert(received.end(), chunk.data.begin(), chunk.data.end());
        }
        auto end = rig.next();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, Message(Message::FileEnd{1}));
        EXPECT_EQ(received, content);

        const Transfer transfer = settled_transfer(rig, 1, item.size);
        EXPECT_EQ(transfer.status, TransferStatus::running());  // Done comes from the host's answer
        EXPECT_EQ(transfer.done, item.size);
        // The closing log line may be written after the host's end has read FileEnd, so it is
        // waited for instead of checked at once.
        ASSERT_TRUE(session_support::eventually([&] {
            for (const auto& line : log.lines())
                if (line.message.starts_with("file transfer #1: sent ")) return true;
            return false;
        }));
        EXPECT_TRUE(log.has("INFO ", fmt::format("file transfer #1: sending {} ({})", path.string(), files::format_size(item.size))));
        // Duration and speed differ from run to run, so only the fixed start of the line and its
        // "/s)" ending are compared.
        const std::string prefix = fmt::format("file transfer #1: sent {} in ", files::format_size(item.size));
        for (const auto& line : log.lines()) {
            if (!line.message.starts_with("file transfer #1: sent ")) continue;
            EXPECT_TRUE(line.message.starts_with(prefix)) << line.message;
            EXPECT_TRUE(line.message.ends_with("/s)")) << line.message;
        }
    }
}

TEST(SendFiles, FailuresShowInTheTransferAndSendNothing) {
    SessionRig rig;
    const auto folder = rig.folder / "photos";
    std::filesystem::create_directories(folder);
    // The folder holds a file, so the refusal is shown for a folder that does have something to
    // send.
    testing_support::write_bytes(folder / "a.jpg", "x");
    const auto missing = rig.folder / "gone.txt";
    testing_support::LogCapture log;

    rig.session->send_files(folder, std::nullopt);
    rig.session->send_files(missing, std::nullopt);
    // Both uploads are settled before the drain, so anything they had queued would be seen ahead
    // of its marker.
    const Transfer as_folder = settled_transfer(rig, 1, 1);
    const Transfer as_missing = settled_transfer(rig, 2, 1);
    // A failed upload keeps its row and its id, with 0 as size and progress. The error gives the
    // full path of the missing file, the row only its last part.
    EXPECT_EQ(as_folder, (Transfer{TransferStatus::failed("folders can't be sent yet; send the files inside it, or zip it first"),
                                   "photos", 0, 0, 1, true}));
    EXPECT_EQ(as_missing, (Transfer{TransferStatus::failed(fmt::format("can't read {}: {}", missing.string(),
                                                                       protocol::IoError::os(ENOENT).text)),
                                    "gone.txt", 0, 0, 2, true}));
    EXPECT_TRUE(rig.drain().empty());
    // Neither failure logs a line, not even the "sending" one that a good upload starts with.
    EXPECT_TRUE(log.lines().empty());
}

TEST(SendFiles, AClosedQueueFailsTheUploadWithConnectionClosed) {
    SessionRig rig;
    const auto path = rig.folder / "big.bin";
    // 300,000 bytes make five pieces, so the file can't go out as a single chunk.
    const protocol::Bytes content = random_bytes(300'000, 3);
    testing_support::write_bytes(path, std::string(content.begin(), content.end()));
    // A failed write ends the sender thread, which closes the queues.
    rig.close_viewer_side();
    // The sender thread notices the shutdown only when it writes, so messages are sent until
    // send() returns false. Starting the upload earlier could let it queue pieces before the
    // queues close.
    ASSERT_TRUE(session_support::eventually([&] { return !rig.session->outbox.send(Message::CtrlAltDel{}); }));
    rig.session->send_files(path, std::nullopt);
    // Progress would move in pieces of 65,536 bytes, so it can't pass through 1 and end the wait
    // too early.
    const Transfer transfer = settled_transfer(rig, 1, 1);
    EXPECT_EQ(transfer.status, TransferStatus::failed("connection closed"));
    EXPECT_EQ(session::connection_closed_text(), "connection closed");
}

TEST(SendFiles, TwoFilesGetConsecutiveIdsInCallOrder) {
    SessionRig rig;
    testing_support::write_bytes(rig.folder / "one.txt", "1");
    testing_support::write_bytes(rig.folder / "two.txt", "22");
    rig.session->send_files(rig.folder / "one.txt", std::nullopt);
    rig.session->send_files(rig.folder / "two.txt", std::nullopt);
    // Ids and rows follow the order of the calls, even if the two uploads then overlap.
    const auto transfers = rig.snapshot().transfers;
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].id, 1u);
    EXPECT_EQ(transfers[0].name, "one.txt");
    EXPECT_EQ(transfers[1].id, 2u);
    EXPECT_EQ(transfers[1].name, "two.txt");
    std::map<std::uint32_t, std::string> names;
    // Each small file gives FileStart, one chunk and FileEnd, six messages in all. How the two
    // files interleave is left open; names are matched to ids instead.
    for (int i = 0; i < 6; ++i) {
        auto message = rig.next();
        ASSERT_TRUE(message);
        if (const auto* start = message->get<Message::FileStart>()) names[start->id] = start->name;
    }
    EXPECT_EQ(names, (std::map<std::uint32_t, std::string>{{1, "one.txt"}, {2, "two.txt"}}));
}

TEST(SendFiles, NamesComeFromTheLastComponent) {
    struct Case {
        std::filesystem::path path;
        std::string listed;
    };
    SessionRig rig;
    // A path that ends in ".." or is just the root has no file name and is listed with an empty
    // one. Valid UTF-8 stays as it is, while the lone byte FF becomes the replacement character,
    // EF BF BD.
    const std::vector<Case> cases = {
        {rig.folder / "report.pdf", "report.pdf"},
        {rig.folder / "sub" / "..", ""},
        {"/", ""},
        {rig.folder / std::string("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt"},
        {rig.folder / std::string("bad\xFF.txt"), "bad\xEF\xBF\xBD.txt"},
    };
    for (const Case& item : cases) {
        rig.session->send_files(item.path, std::nullopt);
        // None of these paths can be uploaded, yet each gets a row; the name is settled at the
        // call, before the upload has any result. The newest row is the last.
        EXPECT_EQ(rig.snapshot().transfers.back().name, item.listed) << item.path;
    }
}

// ---- the microphone route ---------------------------------------------------------------------

TEST(MicrophoneChunk, GoesToTheQuestionOrElseToTheRecordingAndTheHost) {
    struct Case {
        std::string name;
        bool listening;
        bool asking;
        bool recording;
        bool sent;
        bool recorded;
        bool pushed;  // reaches the voice thread as own microphone audio
    };
    // A question takes the chunk for itself: even with listening and recording on, it is not sent,
    // recorded or pushed. Without a question the chunk is sent, and the recording and the voice
    // thread each get it when they are on.
    const std::vector<Case> cases = {
        {"Plain", false, false, false, true, false, false},
        {"Recording", false, false, true, true, true, false},
        {"Listening", true, false, true, true, true, true},
        {"AskingKeepsTheChunk", false, true, true, false, false, false},
        {"ListeningAndAsking", true, true, true, false, false, false},
    };
    std::vector<std::int16_t> samples(audio::chunk_samples);
    // A ramp of 0, 50, 100 and so on, so the chunk isn't plain silence and lost or altered samples
    // would show.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 50);
    std::int32_t index = 0;
    const std::vector<std::uint8_t> chunk = audio::encode_chunk(samples, index);

    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        SessionRig rig;
        auto& voice = *rig.session->voice;
        // The test keeps the receiving end, in the place of the voice thread, to see what is
        // pushed.
        auto [sender, receiver] = ai::voice::channel<ai::voice::VoiceChunk>();
        voice.set_sender(sender);
        voice.listening = item.listening;
        if (item.asking) voice.start_question();
        if (item.recording) {
            ASSERT_TRUE(recording::start(*rig.session->recorder, "Front desk", "123 456 789"));
        }
        const session::MicrophoneRoute route{rig.session->outbox, rig.session->voice, rig.session->recorder};

        // Called directly with the encoded chunk; the rig's audio engine was given an empty
        // microphone callback and has no part in this.
        session::on_microphone_chunk(route, chunk);

        const auto sent = rig.drain();
        if (item.sent) {
            // The encoded bytes go out unchanged, with no second encoding on the way.
            EXPECT_EQ(sent, (std::vector<Message>{Message::Audio{0, chunk}}));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        const auto question = voice.finish_question();
        // The question collects decoded samples, so they are compared with the decoded chunk and
        // not with the samples it was made from. Without a question the result is empty.
        EXPECT_EQ(question, item.asking ? audio::decode_chunk(chunk, 320) : std::vector<std::int16_t>{});
        // No waiting is needed, since a chunk for the voice thread has been pushed by the time the
        // route function returns.
        auto pushed = receiver.try_recv();
        EXPECT_EQ(pushed.has_value(), item.pushed);
        if (pushed) {
            EXPECT_EQ(pushed->kind, ai::voice::own_microphone);
        }
        if (item.recording) {
            auto path = recording::stop(*rig.session->recorder);
            ASSERT_TRUE(path);
            auto file = session_support::read_recording(*path);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->records.size(), item.recorded ? 1u : 0u);
            if (item.recorded && !file->records.empty()) {
                // A microphone record is kind 2, and its payload has four FF bytes ahead of the
                // chunk as it was sent.
                std::vector<std::uint8_t> payload = {0xFF, 0xFF, 0xFF, 0xFF};
                payload.insert(payload.end(), chunk.begin(), chunk.end());
                EXPECT_EQ(file->records[0].kind, 2);
                EXPECT_EQ(file->records[0].payload, payload);
            }
        }
    }
}

TEST(SessionDrop, ShutsTheConnectionDownWithoutAMessage) {
    SessionRig rig;
    // Reading one key first proves that the connection works, so the end seen later comes from
    // dropping the session.
    rig.session->press_keys(std::vector<std::string>{"a"});
    auto first = rig.next();
    ASSERT_TRUE(first);
    // The rig still holds its own descriptor for this socket, so merely closing the session's
    // duplicate would not end the stream. The session has to shut the connection down.
    rig.session.reset();
    // Whatever was queued may still arrive; then the stream ends without a goodbye.
    for (;;) {
        auto message = rig.next();
        if (!message) {
            // UnexpectedEof means that the stream ended. Running into the rig's 20-second read
            // limit would not pass as that.
            EXPECT_EQ(message.error().kind, protocol::ErrorKind::UnexpectedEof);
            break;
        }
        EXPECT_TRUE(message->is<Message::Key>());
    }
}

}  // namespace
