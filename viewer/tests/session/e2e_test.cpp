// Whole sessions against the fake rendezvous server and host on loopback: video, chat, control,
// files both ways, input, a recording, and every way a session ends, with no thread or
// descriptor left behind.
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec.h"
#include "fake_host.h"
#include "log_capture.h"
#include "net.h"
#include "session/session.h"
#include "session/support.h"

namespace {

using namespace std::chrono_literals;
using fake_host::Host;
using fake_host::Options;
using fake_host::Record;
using protocol::Message;
using session::SessionState;
using session::Transfer;
using session::TransferStatus;
using session_support::eventually;

// Fills a buffer from a generator with a fixed seed, keeping the low 8 bits of each draw. The same
// size and seed give the same bytes again, so a test can rebuild the expected content instead of
// keeping it.
protocol::Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    protocol::Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// Copies the whole state out through with, so checks on several fields see one moment and later
// changes by the session don't reach the copy.
SessionState snapshot(const session::Session& session) {
    return session.state->with([](const SessionState& s) { return s; });
}

// Runs the condition on the live state through eventually, because the session changes its state
// while the test goes on. A false result means the condition wasn't met in the time eventually
// allows.
bool state_holds(const session::Session& session, const std::function<bool(const SessionState&)>& condition) {
    return eventually([&] { return session.state->with([&](const SessionState& s) { return condition(s); }); });
}

// The counterpart of state_holds for what the host recorded, with a limit of 20 s. Sending returns
// before the host has recorded anything, so the tests wait here before they read the record.
bool host_holds(const Host& host, const std::function<bool(const Record&)>& condition) {
    return host.wait_until(condition, 20s);
}

// Ends in a separator, so a file name can be appended directly to make the full path.
const std::string remote_folder = "C:\\Users\\Ann\\Documents\\";

// Builds the host's set-up afresh on each call. The seeds are fixed, so a second call yields the
// same files, and the download check relies on that to know what the host serves.
Options session_options() {
    Options options;
    options.lifetime = 120s;
    options.reactions.echo_chat = true;
    options.video = session_support::test_video(320, 240);
    // The sizes sit around a 64 KiB boundary: nothing, exactly 65,536 bytes, and one byte more.
    // Different seeds keep the two larger files from sharing content, so a mix-up between them
    // would show.
    options.files = {
        {remote_folder + "empty.txt", {}},
        {remote_folder + "exact.bin", random_bytes(65'536, 1)},
        {remote_folder + "over.bin", random_bytes(65'537, 2)},
    };
    return options;
}

// Runs the features one after another on a single session, so later steps build on earlier ones:
// the transfer count goes from 3 to 6, and the input check starts at the messages already
// recorded.
TEST(FullSession, EverythingASessionCarriesThenTheHostEndsIt) {
    session_support::Environment environment;
    // Counted after the environment exists but before the host and session do. The environment is
    // therefore on both sides of the comparison at the end, and a difference points to the host or
    // the session.
    const session_support::ResourceCount before;
    // Optional, so the host can be destroyed by hand before the resources are compared, not at the
    // end of the scope.
    std::optional<Host> host;
    host.emplace(session_options());
    auto gui = std::make_shared<gui::CountingContext>();
    auto outcome = session::connect(session_support::config_for(*host), "123456789", "123456", false, gui,
                                    environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    std::unique_ptr<session::Session> session = std::move(*outcome);
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.session_started; }));

    // Video: RGB frames of the decoder's size with the bars' colours.
    ASSERT_TRUE(host->run(fake_host::step::StreamVideo{3}));
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.frame.has_value(); }));
    {
        const SessionState state = snapshot(*session);
        EXPECT_EQ(state.frame->width, 320u);
        EXPECT_EQ(state.frame->height, 240u);
        // Three bytes a pixel, 230,400 in all. A wrong size stops the test here, before
        // expect_bars looks at the pixels.
        ASSERT_EQ(state.frame->rgb.size(), 320u * 240u * 3u);
        session_support::expect_bars(*state.frame, 12);
    }

    // Chat both ways: the host echoes what it gets under its own name.
    session->send_chat("  Hello, can you see my screen?  ");
    // Two lines are expected: the viewer's own and the host's echo of it.
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.chat.size() == 2; }));
    {
        const SessionState state = snapshot(*session);
        EXPECT_EQ(state.chat[0].from, "You");
        EXPECT_TRUE(state.chat[0].mine);
        EXPECT_EQ(state.chat[1].from, "Remote user");
        // The text was sent with two spaces at either end. The echo comes back without them, and
        // the host's record below shows they were gone before the message left the viewer.
        EXPECT_EQ(state.chat[1].text, "Hello, can you see my screen?");
        EXPECT_FALSE(state.chat[1].mine);
        // Counts what came from the other side, so it is 1 although the chat holds two lines.
        EXPECT_EQ(state.chat_received, 1u);
    }
    // (The fake echoes a message before it records it.)
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.count<Message::Chat>() == 1; }));
    // The first field travels empty; the names "You" and "Remote user" are found in the viewer's
    // state, not in this message.
    EXPECT_EQ(host->record().all<Message::Chat>(), (std::vector<Message::Chat>{{"", "Hello, can you see my screen?"}}));

    // Control hand-over: view only, ask and get control, then answer another viewer.
    ASSERT_TRUE(host->send(Message::ControlState{false, std::string("Bob"), 2}));
    // Control has to be seen as lost first. Otherwise the wait after request_control could pass on
    // the old value and prove nothing.
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return !s.you_control; }));
    session->request_control();
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.you_control; }));
    {
        const SessionState state = snapshot(*session);
        EXPECT_FALSE(state.control_requested);
        EXPECT_EQ(state.controller, "support-pc");
    }
    ASSERT_TRUE(host->send(Message::ControlRequest{7, "Bob"}));
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.pending_control_request.has_value(); }));
    // The 7 is the id from the host's request; the answer must carry it back so the host can tell
    // which request was granted.
    session->answer_control_request(7, true);
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.count<Message::ControlAnswer>() == 1; }));
    EXPECT_EQ(host->record().all<Message::ControlAnswer>().at(0), (Message::ControlAnswer{7, true}));

    // Downloads of 0, 65,536 and 65,537 bytes.
    const Options& served = session_options();
    std::vector<std::pair<std::uint32_t, std::string>> downloads;
    for (const char* name : {"empty.txt", "exact.bin", "over.bin"}) {
        const std::string path = remote_folder + name;
        session->request_file(protocol::DirEntry{name, path, false, served.files.at(path).size()});
        // The counter holds the id the next transfer will get, so one less is the id just handed
        // out. This works as long as nothing else starts a transfer between the request and this
        // read.
        downloads.emplace_back(session->next_transfer_id.load() - 1, name);
    }
    // The three downloads may overlap, so the test waits for the number finished and then looks
    // each one up by its id.
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) {
        return std::ranges::count_if(s.transfers, [](const Transfer& t) { return t.status.kind == TransferStatus::Done; }) == 3;
    }));
    for (const auto& [id, name] : downloads) {
        const auto saved = environment.received() / name;
        const auto& content = served.files.at(remote_folder + name);
        EXPECT_EQ(testing_support::read_bytes(saved), std::string(content.begin(), content.end())) << name;
        // The snapshot is a temporary that is gone after this statement, so the transfer is copied
        // out of it here instead of being kept by pointer.
        const Transfer transfer = *snapshot(*session).transfer(id);
        // Compares the whole transfer: the status carries the path of the saved file, and the
        // bytes done equal the total, 65,537 of 65,537 for over.bin and 0 of 0 for empty.txt.
        EXPECT_EQ(transfer, (Transfer{TransferStatus::done(saved.string()), name, content.size(), content.size(), id, false}));
    }

    // Uploads of 0, 65,536 and 65,537 bytes, checked byte for byte by the host.
    std::vector<std::pair<std::uint32_t, protocol::Bytes>> uploads;
    for (std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}}) {
        const auto path = environment.folder / fmt::format("upload-{}.bin", size);
        // The seeds come out as 10, 65,546 and 65,547, apart from the 1 and 2 used for the
        // downloads, so uploaded content can't be mistaken for downloaded content.
        const protocol::Bytes content = random_bytes(size, static_cast<unsigned>(size + 10));
        testing_support::write_bytes(path, std::string(content.begin(), content.end()));
        session->send_files(path, std::string("C:\\Users\\Ann\\Desktop"));
        uploads.emplace_back(session->next_transfer_id.load() - 1, content);
    }
    // The size check is needed beside all_of, which is true for an empty list and would also pass
    // with just the first upload recorded and ended.
    ASSERT_TRUE(host_holds(*host, [](const Record& r) {
        return r.uploads.size() == 3 && std::ranges::all_of(r.uploads, [](const auto& u) { return u.ended; });
    }));
    // One copy kept for the whole loop, because upload(id) returns a pointer into the record it is
    // called on.
    const Record after_uploads = host->record();
    for (const auto& [id, content] : uploads) {
        const fake_host::Upload* upload = after_uploads.upload(id);
        ASSERT_NE(upload, nullptr);
        EXPECT_TRUE(upload->ok);
        EXPECT_EQ(upload->bytes, content);
        EXPECT_EQ(upload->dest_dir, "C:\\Users\\Ann\\Desktop");
    }
    // The finished downloads stay in the list, so three of them and three uploads make 6.
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) {
        return std::ranges::count_if(s.transfers, [](const Transfer& t) { return t.status.kind == TransferStatus::Done; }) == 6;
    }));
    for (const auto& [id, content] : uploads) {
        const Transfer transfer = *snapshot(*session).transfer(id);
        // A finished upload carries a text instead of a local path, for example "saved
        // upload-65536.bin" for the second one.
        EXPECT_EQ(transfer.status, TransferStatus::done(fmt::format("saved upload-{}.bin", content.size())));
        EXPECT_EQ(transfer.done, content.size());
    }

    // Keys and pointer messages as the host sees them, in order. (The fake answers a FileEnd before
    // it records it, so the count is taken once every FileEnd is in the record.)
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.count<Message::FileEnd>() == 3; }));
    // Marks where the input begins in the host's record. Messages from the earlier steps must be
    // in by now, or they would be taken for input.
    const std::size_t seen = host->record().messages.size();
    session->press_keys(std::vector<std::string>{"Control", "Shift", "Escape"});
    session->outbox.send(Message::MouseMove{0.25f, 0.75f});
    session->outbox.send(Message::MouseButton{protocol::MouseButton::Primary, true});
    session->outbox.send(Message::MouseButton{protocol::MouseButton::Primary, false});
    session->outbox.send(Message::Scroll{-3});
    // Ten messages: press_keys turns three names into six, pressed in the order given and released
    // in reverse, and the four pointer messages follow in the order they were sent.
    const std::vector<Message> input = {
        Message::Key{"Control", true},  Message::Key{"Shift", true},  Message::Key{"Escape", true},
        Message::Key{"Escape", false},  Message::Key{"Shift", false}, Message::Key{"Control", false},
        Message::MouseMove{0.25f, 0.75f}, Message::MouseButton{protocol::MouseButton::Primary, true},
        Message::MouseButton{protocol::MouseButton::Primary, false}, Message::Scroll{-3},
    };
    ASSERT_TRUE(host_holds(*host, [&](const Record& r) { return r.messages.size() >= seen + input.size(); }));
    {
        const Record record = host->record();
        std::vector<Message> tail;
        for (std::size_t i = seen; i < record.messages.size(); ++i) {
            // Clipboard messages aren't part of the input and may land among it, so they are left
            // out before the order is compared.
            if (!record.messages[i].is<Message::Clipboard>()) tail.push_back(record.messages[i]);
        }
        EXPECT_EQ(tail, input);
    }

    // The host ends the session.
    ASSERT_TRUE(host->send(Message::SessionEnded{"The remote user ended the session."}));
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.end_reason.has_value(); }));
    EXPECT_EQ(snapshot(*session).end_reason, "The remote user ended the session.");
    // The streamed part is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(host->record().problems.empty()) << host->record().problems.front();

    // The order matters: the session goes first, the host then sees its connection end and
    // finishes, and the resources are compared once both are gone.
    session.reset();
    ASSERT_TRUE(host->wait_finished(20s));
    EXPECT_TRUE(host->record().viewer_end.has_value());
    host.reset();
    EXPECT_TRUE(before.settled()) << before.report();
}

TEST(FullSession, TheClipboardTravelsBothWaysWhileInControl) {
    session_support::Environment environment;
    Host host(session_options());
    // Put there before the session connects, so it counts as old content that must not be sent to
    // the host.
    environment.clipboard->put("already there");
    auto outcome = session::connect(session_support::config_for(host), "123456789", "123456", false,
                                    std::make_shared<gui::CountingContext>(), environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    // The outcome keeps ownership. It is declared after the host and the environment, so the
    // session is destroyed before either of them.
    auto& session = **outcome;
    ASSERT_TRUE(host.send(Message::Clipboard{"from the remote side"}));
    // Waits for the remote text to land before changing the clipboard again; otherwise it could
    // arrive late and replace "typed here" before that was noticed.
    ASSERT_TRUE(eventually([&] { return environment.clipboard->get_text() == "from the remote side"; }));
    environment.clipboard->put("typed here");
    ASSERT_TRUE(host_holds(host, [](const Record& r) { return r.count<Message::Clipboard>() == 1; }));
    // What was there at the start and what came from the host are never sent back.
    EXPECT_EQ(host.record().all<Message::Clipboard>(), (std::vector<Message::Clipboard>{{"typed here"}}));
    // The session has control without having asked for it, which is the condition this test is
    // about.
    EXPECT_TRUE(session.state->with([](const SessionState& s) { return s.you_control; }));
}

// Streams seven pictures in three runs, of which the recording may keep only the last three: two
// come before it starts, and two more come before a keyframe is requested.
TEST(FullSession, ARecordingKeepsVideoFromItsFirstKeyframeAudioAndChat) {
    session_support::Environment environment;
    Host host(session_options());
    auto outcome = session::connect(session_support::config_for(host), "123456789", "123456", false,
                                    std::make_shared<gui::CountingContext>(), environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    auto& session = **outcome;
    ASSERT_TRUE(host_holds(host, [](const Record& r) { return r.session_started; }));

    // The stream begins before the recording, so the recording first sees pictures that aren't keyframes.
    ASSERT_TRUE(host.run(fake_host::step::StreamVideo{2}));
    // A decoded picture shows that the stream is under way, so its opening keyframe is already
    // past when the recording starts.
    ASSERT_TRUE(state_holds(session, [](const SessionState& s) { return s.frame.has_value(); }));
    auto started = recording::start(*session.recorder, "Front desk", "123 456 789");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(host.run(fake_host::step::StreamVideo{2}));
    session.outbox.send(Message::KeyframeRequest{});
    // The request must have reached the host before the next run, or that run could begin with an
    // ordinary picture and fewer than three would be recorded.
    ASSERT_TRUE(host_holds(host, [](const Record& r) { return r.count<Message::KeyframeRequest>() == 1; }));
    ASSERT_TRUE(host.run(fake_host::step::StreamVideo{3}));

    // The microphone as the audio engine's callback gives it, and audio from the host.
    std::vector<std::int16_t> samples(audio::chunk_samples, 1000);
    std::int32_t index = 0;
    const auto mic_chunk = audio::encode_chunk(samples, index);
    session.audio->with([&](audio::AudioEngine& engine) { engine.callback(mic_chunk); });
    // The same chunk as the microphone's, from source 5, so the two recorded sounds differ only in
    // the bytes in front of the audio.
    ASSERT_TRUE(host.send(Message::Audio{5, mic_chunk}));
    session.send_chat("Recording this");
    ASSERT_TRUE(state_holds(session, [](const SessionState& s) { return s.chat.size() == 2; }));
    // The chat and the microphone chunk have to be through before the recording stops. The state
    // is copied at that point too, to be compared with the recorded chat lines.
    ASSERT_TRUE(host_holds(host, [](const Record& r) { return r.count<Message::Audio>() == 1; }));
    const SessionState state = snapshot(session);
    auto path = recording::stop(*session.recorder);
    ASSERT_TRUE(path);

    auto file = session_support::read_recording(*path);
    ASSERT_TRUE(file);
    // These point into the records held by file, which must stay alive and unchanged while they
    // are used.
    std::vector<const session_support::Record*> video, sound, chat;
    // Kind 1 is video and 2 is sound; the rest is taken as chat, so a record of an unexpected kind
    // would upset the chat count below.
    for (const auto& record : file->records) {
        (record.kind == 1 ? video : record.kind == 2 ? sound : chat).push_back(&record);
    }
    ASSERT_EQ(video.size(), 3u);  // the keyframe asked for and the two pictures after it
    // The first payload byte is 1 for a keyframe and 0 for a picture that depends on earlier ones.
    EXPECT_EQ(video[0]->payload.at(0), 1);
    EXPECT_EQ(video[1]->payload.at(0), 0);
    for (const auto* record : video) {
        // Width and height are 16-bit with the low byte first: 320 is stored as 64, 1 and read
        // back as 64 + 1 * 256.
        EXPECT_EQ(record->payload.at(1) | record->payload.at(2) << 8, 320);
        EXPECT_EQ(record->payload.at(3) | record->payload.at(4) << 8, 240);
    }
    ASSERT_EQ(sound.size(), 2u);
    // Recorded sound begins with four bytes for its source. The viewer's own microphone is marked
    // with four 0xFF bytes, while the host's source 5 is stored low byte first as 5, 0, 0, 0.
    std::vector<std::uint8_t> own = {0xFF, 0xFF, 0xFF, 0xFF};
    own.insert(own.end(), mic_chunk.begin(), mic_chunk.end());
    std::vector<std::uint8_t> remote = {5, 0, 0, 0};
    remote.insert(remote.end(), mic_chunk.begin(), mic_chunk.end());
    // The microphone and the host's audio reach the recorder by separate ways, so either may come
    // first.
    EXPECT_TRUE((sound[0]->payload == own && sound[1]->payload == remote) ||
                (sound[0]->payload == remote && sound[1]->payload == own));
    ASSERT_EQ(chat.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto line = protocol::ChatLine::read_json(std::string(chat[i]->payload.begin(), chat[i]->payload.end()));
        ASSERT_TRUE(line) << line.error();
        // Each recorded line, read back from its JSON, must equal the line at the same place in
        // the session's chat: the viewer's own first, then the echo.
        EXPECT_EQ(*line, state.chat[i]);
    }
    // The host got the microphone with source 0.
    EXPECT_EQ(host.record().all<Message::Audio>(), (std::vector<Message::Audio>{{0, mic_chunk}}));
}

// One way for a connection to end: the step the fake host runs to cause it, the exact text the
// session must show and the error kind it must log.
struct EndCase {
    std::string name;
    fake_host::Step step;
    std::string reason;
    std::string kind;  // the kind named in the INFO line
};

// GoogleTest finds this by overload and prints the case's name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const EndCase& item, std::ostream* out) { *out << item.name; }

std::vector<EndCase> end_cases() {
    protocol::Bytes index_39 = {39, 0, 0, 0};
    // The same bytes are decoded here, so the expected reason comes from the decoder's own error
    // and stays right if its wording changes.
    const auto undecodable = protocol::read_message(index_39);
    return {
        {"Reset", fake_host::step::Reset{},
         "The connection was interrupted (by the network, the server, or the other computer).", "ConnectionReset"},
        {"Closed", fake_host::step::Close{}, "The connection was closed by the remote computer or the server.", "UnexpectedEof"},
        {"UnknownVariant", fake_host::step::SendSealed{index_39}, protocol::connection_error_text(undecodable.error()),
         "InvalidData"},
        {"FrameThatFailsAuthentication",
         fake_host::step::SendSwapped{Message::GuideHidden{}, Message::GuideHidden{}},
         "The secure connection failed (data couldn't be decrypted).", "PermissionDenied"},
    };
}

class SessionEnd : public ::testing::TestWithParam<EndCase> {};

// Leaves a download half done, has the host break the connection in the way the case names, then
// checks the reason, the log line and that the unfinished file is gone.
TEST_P(SessionEnd, EndsWithTheTextOfItsCauseAndRemovesPartialDownloads) {
    const EndCase& item = GetParam();
    session_support::Environment environment;
    const session_support::ResourceCount before;
    std::optional<Host> host;
    host.emplace(session_options());
    auto outcome = session::connect(session_support::config_for(*host), "123456789", "123456", false,
                                    std::make_shared<gui::CountingContext>(), environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    std::unique_ptr<session::Session> session = std::move(*outcome);
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.session_started; }));
    // Starts capturing before the step runs, so the line logged when the connection ends is among
    // those searched.
    testing_support::LogCapture log;

    // A download the host starts but never finishes.
    session->state->with([](SessionState& s) { s.transfers.push_back(Transfer{{}, "partial.bin", 0, 100, 41, false}); });
    // The id 41 matches the transfer put into the state just above. That entry stands in for a
    // request, since the viewer never asked for this file.
    ASSERT_TRUE(host->send(Message::FileStart{41, "partial.bin", 100, std::nullopt}));
    ASSERT_TRUE(host->send(Message::FileChunk{41, protocol::Bytes(10, 'p')}));
    // Waits until 10 of the 100 bytes are counted, so the connection breaks in the middle of the
    // download and not before it.
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.transfers.at(0).done == 10; }));
    // The unfinished file already stands under its final name. Without this check, its absence at
    // the end could also mean that it was never created.
    ASSERT_TRUE(std::filesystem::exists(environment.received() / "partial.bin"));

    ASSERT_TRUE(host->run(item.step));
    ASSERT_TRUE(state_holds(*session, [](const SessionState& s) { return s.end_reason.has_value(); }));
    EXPECT_EQ(snapshot(*session).end_reason, item.reason);
    // (A session of an earlier test in the same process may log its own end meanwhile.)
    bool named = false;
    for (const auto& line : log.lines()) {
        // The level is padded to five characters, hence the space after INFO. The start and the
        // end of the message are checked, for example "(kind ConnectionReset)", and what lies
        // between is left open.
        named = named || (line.level == "INFO " && line.message.starts_with("connection error: ") &&
                          line.message.ends_with(fmt::format("(kind {})", item.kind)));
    }
    EXPECT_TRUE(named);
    // Looked up once, without waiting, so the file has to be removed by the time the end reason
    // can be seen.
    EXPECT_FALSE(std::filesystem::exists(environment.received() / "partial.bin"));

    session.reset();
    ASSERT_TRUE(host->wait_finished(20s));
    host.reset();
    EXPECT_TRUE(before.settled()) << before.report();
}

// Uses the case's name as the test's suffix, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Causes, SessionEnd, ::testing::ValuesIn(end_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SessionRelease, DroppingALiveSessionEndsEveryThreadAndClosesEverything) {
    session_support::Environment environment;
    const session_support::ResourceCount before;
    std::optional<Host> host;
    host.emplace(session_options());
    auto outcome = session::connect(session_support::config_for(*host), "123456789", "123456", false,
                                    std::make_shared<gui::CountingContext>(), environment.options());
    ASSERT_TRUE(outcome) << outcome.error();
    std::unique_ptr<session::Session> session = std::move(*outcome);
    // A second holder of the shared state, kept to show that the state outlives the session.
    session::SharedState state = session->state;
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return r.session_started; }));
    // An upload still running when the session goes.
    const auto path = environment.folder / "large.bin";
    // 8 MiB, large enough that the upload is meant to be still running when the session is dropped
    // right after its start reaches the host.
    testing_support::write_bytes(path, std::string(8 * 1024 * 1024, 'L'));
    session->send_files(path, std::nullopt);
    ASSERT_TRUE(host_holds(*host, [](const Record& r) { return !r.uploads.empty(); }));

    session.reset();
    ASSERT_TRUE(host->wait_finished(20s));
    // The host was told nothing: its read just ended.
    const Record record = host->record();
    // Dropping the session sends no farewell message; the host learns of it from the end of the
    // connection, which it records as viewer_end.
    EXPECT_EQ(record.count<Message::SessionEnded>(), 0u);
    EXPECT_TRUE(record.viewer_end.has_value());
    host.reset();
    // The state stays readable for whoever still holds it.
    EXPECT_TRUE(eventually([&] { return state->with([](const SessionState& s) { return s.end_reason.has_value(); }); }));
    // The test's own hold on the state is given up before the resources are compared, so that
    // nothing the state keeps is counted as left behind.
    state.reset();
    EXPECT_TRUE(before.settled()) << before.report();
}

}  // namespace
