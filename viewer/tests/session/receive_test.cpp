// The receive loop over a live encrypted loopback connection: what each host message does to the
// session state, the repaints, the log lines, received files, clipboard, audio, voice capture and
// video, and how the loop ends.
#include "session/receive.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audio.h"
#include "channel_pair.h"
#include "frame.h"
#include "h264_stream.h"
#include "log_capture.h"
#include "net.h"
#include "session/support.h"
#include "temp_folder.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using session::SessionState;
using session::Transfer;
using session::TransferStatus;
using testing_support::LoggedLine;

// A receive loop on the viewer's end of a loopback channel; the test plays the host on the other.
class LoopRig {
public:
    // Builds everything the loop needs but doesn't start it, so that a test can still begin a
    // recording, set a voice sender or put something in the way of the received folder. An empty
    // preset leaves the state as make_state() made it.
    explicit LoopRig(std::function<void(SessionState&)> preset = {}) {
        // A host read can't hang the test.
        const timeval limit{20, 0};
        ::setsockopt(pair_.host_socket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Moves the sender out of the pair; start() later moves the receiver out, so a rig can run
        // one loop and no second one.
        outbox.emplace(protocol::start_session_threads(std::move(pair_.viewer.sender)));
        if (preset) state->with(preset);
        recording::RecorderEnv env = recording::RecorderEnv::real();
        // Recordings go below the rig's temporary folder. The lambda holds its own copy of the
        // path and doesn't depend on the rig.
        env.folder = [dir = folder / "recordings"] { return dir; };
        recorder = std::make_shared<recording::Recorder>(env);
        audio::EngineOptions options;
        // A fake audio host takes the place of the sound devices, and the microphone callback is
        // left empty.
        options.host = std::make_shared<fake_audio::FakeHost>();
        audio = std::make_shared<session::Guarded<audio::AudioEngine>>(std::in_place, "viewer", audio::MicChunkCallback{},
                                                                       options);
        // Wraps the same MemoryClipboard that the tests read, so they can look at both the
        // clipboard and the remembered text.
        last = std::make_shared<clipboard::LastTextCell>(clipboard);
    }
    // A test that leaves early through a failed ASSERT may leave the loop waiting in a read. The
    // shutdown ends that read so that the join returns; destroying a std::thread that is still
    // joinable would terminate the whole test program. After join() or finish(), or without
    // start(), there is nothing to do here.
    ~LoopRig() {
        if (thread_.joinable()) {
            ::shutdown(pair_.host_socket(), SHUT_RDWR);
            thread_.join();
        }
    }

    std::filesystem::path received() const { return folder / "received"; }

    void start() {
        // The shared_ptr keeps the lambda copyable although the receiver inside the context was
        // moved in; the new thread then moves the context out of it. The fields are given by
        // position and must follow the order of ReceiveContext.
        auto context = std::make_shared<session::ReceiveContext>(session::ReceiveContext{
            *outbox, state, gui, std::move(pair_.viewer.receiver), recorder, audio, voice, last, received(), {}, nullptr});
        // The empty thread name is what loop_lines() relies on: the log shows such a thread as
        // "-".
        thread_ = protocol::spawn("", [context] { session::receive_thread_main(std::move(*context)); });
    }

    // A failed ASSERT_TRUE returns from this helper only: the test counts as failed but goes on
    // with its next line.
    void send(const Message& message) { ASSERT_TRUE(protocol::send_message(pair_.host.sender, message)); }
    // Writes to the socket directly, past the encrypting sender, so the viewer gets exactly these
    // bytes.
    void send_raw(std::span<const std::uint8_t> bytes) { ASSERT_TRUE(protocol::write_all(pair_.host_socket(), bytes)); }
    // Closes the writing direction alone: the viewer still reads what was sent before and then
    // meets the end of the stream.
    void close_host_side() { ::shutdown(pair_.host_socket(), SHUT_WR); }

    // Waits for the loop to end.
    void join() { thread_.join(); }
    // The messages travel in order over one connection, so once the loop has ended on this last
    // one, those sent before it have been handled too. The tests rely on this instead of waiting
    // for each effect.
    void finish(const std::string& reason = "bye") {
        send(Message::SessionEnded{reason});
        join();
    }

    // Everything the viewer sent until its sending side closed (after the test drops the Outbox).
    std::vector<Message> host_received() {
        // The sending side can't close while the rig holds its Outbox. Call this after the loop
        // has ended, as the video tests do, and don't use the outbox afterwards.
        outbox.reset();
        std::vector<Message> messages;
        for (;;) {
            // The closed connection normally ends the list; any other receive error, such as the
            // 20 s read limit running out, ends it as well and isn't reported.
            auto message = protocol::recv_message_encrypted(pair_.host.receiver);
            if (!message) break;
            messages.push_back(std::move(*message));
        }
        return messages;
    }

    // Returns a copy, so a test can compare or change it without touching the shared state.
    SessionState snapshot() {
        return state->with([](const SessionState& s) { return s; });
    }

    // Declared first and so destroyed last, after the recorder that has its folder below it.
    testing_support::TempFolder folder;
    // Optional so that host_received() can drop it while the rig lives on.
    std::optional<protocol::Outbox> outbox;
    session::SharedState state = session::make_state();
    std::shared_ptr<gui::CountingContext> gui = std::make_shared<gui::CountingContext>();
    std::shared_ptr<recording::Recorder> recorder;
    session::SharedAudio audio;
    // Shared with the loop: a test sets its sender and its listening flag from outside, also while
    // the loop runs.
    std::shared_ptr<ai::voice::VoiceCapture> voice = std::make_shared<ai::voice::VoiceCapture>();
    std::shared_ptr<session_support::MemoryClipboard> clipboard = std::make_shared<session_support::MemoryClipboard>();
    clipboard::LastText last;

private:
    // Opened before the constructor's body runs, which already sets an option on its host socket.
    channel_pair::Pair pair_ = channel_pair::open();
    std::thread thread_;
};

// The INFO, WARN and DEBUG lines of unnamed threads (the receive thread) since the capture began.
std::vector<LoggedLine> loop_lines(const testing_support::LogCapture& log) {
    std::vector<LoggedLine> lines;
    for (auto& line : log.lines()) {
        // Leaves out lines of the test's own thread and of named threads, so that a test can
        // compare the list exactly.
        if (line.thread == "-") lines.push_back(line);
    }
    return lines;
}

// The level is compared as text padded to five characters, hence the space after INFO and WARN and
// none after DEBUG.
LoggedLine info(std::string text) { return {"INFO ", "-", std::move(text)}; }
LoggedLine warn(std::string text) { return {"WARN ", "-", std::move(text)}; }
LoggedLine debug(std::string text) { return {"DEBUG", "-", std::move(text)}; }

// One row of the Dispatch test. The expected state isn't written out in full: expect changes a
// copy of the preset state, and the whole of it is compared, so a message that alters a field the
// row doesn't mention fails too.
struct DispatchCase {
    std::string name;
    // May be empty, for a session as make_state() gives it.
    std::function<void(SessionState&)> preset;
    std::vector<Message> messages;
    // The state the messages lead to, from the preset state (end_reason is filled in by the test).
    std::function<void(SessionState&)> expect;
    long repaints = 0;  // not counting the end's
    // The complete list in order; an extra line fails the row just as a missing one does.
    std::vector<LoggedLine> lines;
    std::string reason = "bye";
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const DispatchCase& item, std::ostream* out) { *out << item.name; }

// The ids count from 0 and the log from 1: sharing monitor 0 is logged as "sharing monitor 1".
const protocol::MonitorInfo monitor_a{0, "Display 1", 1920, 1080, true};
const protocol::MonitorInfo monitor_b{1, "Display 2", 1280, 1024, false};

// Each name becomes part of a test name, so it must be unique and made of letters and digits. The
// test body also looks for three of these names to check chat lines and toasts apart; renaming one
// of those rows needs the same change there.
std::vector<DispatchCase> dispatch_cases() {
    // Used both as the message sent and as the state expected, so the two can't drift apart.
    const Message::DirListing listing{"C:\\Users", std::string("C:\\"),
                                      {protocol::DirEntry{"a.txt", "C:\\Users\\a.txt", false, 12}}, std::nullopt};
    return {
        {"FreshSessionHasControlAndOneViewer", {}, {}, [](SessionState& s) {
             // Runs on the snapshot taken before the loop starts: this row checks the defaults of
             // a new session and changes nothing.
             EXPECT_TRUE(s.you_control);
             EXPECT_EQ(s.viewers, 1u);
         },
         0, {}},
        {"ViewOnlyControlStateDropsAPendingRequest",
         [](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{5, "Ann"}; s.control_requested = true; },
         {Message::ControlState{false, std::string("Bob"), 2}},
         [](SessionState& s) {
             // control_requested isn't mentioned here, so it must stay true: being view only drops
             // Ann's request to this viewer but not the viewer's own request to the host.
             s.pending_control_request.reset();
             s.controller = "Bob";
             s.viewers = 2;
             s.you_control = false;
         },
         1, {info("control: view only (2 viewer(s), controller: Bob)")}},
        {"ControlStateWithControlClearsTheOwnRequest",
         [](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{5, "Ann"}; s.control_requested = true; s.you_control = false; },
         {Message::ControlState{true, std::nullopt, 3}},
         [](SessionState& s) {
             // The mirror image of the row before: getting control settles the viewer's own
             // request, while Ann's pending request 5 must survive. With no controller named, the
             // log says "nobody".
             s.control_requested = false;
             s.viewers = 3;
             s.you_control = true;
         },
         1, {info("control: you have control (3 viewer(s), controller: nobody)")}},
        {"ANewerControlRequestReplacesTheEarlierOne", {},
         {Message::ControlRequest{1, "Ann"}, Message::ControlRequest{2, "Bob"}},
         [](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{2, "Bob"}; },
         2, {info("'Ann' asks for control"), info("'Bob' asks for control")}},
        {"WithdrawalOfAnotherIdKeepsTheRequest", {},
         {Message::ControlRequest{3, "Ann"}, Message::ControlRequestWithdrawn{4}},
         [](SessionState& s) { s.pending_control_request = session::ControlRequestEntry{3, "Ann"}; },
         2, {info("'Ann' asks for control")}},
        {"WithdrawalOfThePendingIdClearsIt", {},
         {Message::ControlRequest{3, "Ann"}, Message::ControlRequestWithdrawn{3}},
         [](SessionState&) {},
         2, {info("'Ann' asks for control"), info("the control request was withdrawn")}},
        {"BlankChatsAreDroppedWithoutATrace", {},
         {Message::Chat{"Ann", ""}, Message::Chat{"Ann", " \t\n  \u3000"}, Message::Chat{"Ann", "\x01\x02"}},
         [](SessionState&) {}, 0, {}},
        {"ChatIsCleanedAndCounted", {},
         {Message::Chat{"Ann", "  a\tb\nc\r  "}, Message::Chat{"", "  " + std::string(5000, 'x') + "  "}},
         [](SessionState& s) { s.chat_received = 2; },  // the lines are checked apart
         2, {debug("chat: message received"), debug("chat: message received")}},
        {"NoticeSetThenCleared", {},
         {Message::RemoteNotice{std::string("Updates are being installed")}, Message::RemoteNotice{std::nullopt}},
         [](SessionState&) {},
         2, {info("host notice: Updates are being installed"), info("host notice cleared")}},
        {"MonitorsCountFromOne", {},
         {Message::Monitors{{monitor_a, monitor_b}, 0}},
         [](SessionState& s) { s.monitors = {monitor_a, monitor_b}; s.current_monitor = 0; },
         1, {info("remote computer: 2 monitor(s), sharing monitor 1")}},
        {"HostInfoChangesTheStateWithoutARepaint", {},
         {Message::HostInfo{true, "windows 11 (x86_64)"}},
         [](SessionState& s) { s.service_installed = true; s.remote_description = "windows 11 (x86_64)"; },
         0, {info("remote computer: windows 11 (x86_64), Varnholt service: yes")}},
        {"PrivacyStateWithoutError", {},
         {Message::PrivacyState{false, true, std::nullopt}},
         [](SessionState& s) { s.block_input = true; },
         1, {info("privacy mode: black screen false, input blocked true")}},
        {"PrivacyStateWithErrorShowsItAsAToast", {},
         {Message::PrivacyState{true, false, std::string("The screen can't be blacked out.")}},
         [](SessionState& s) { s.black = true; },  // the toast is checked apart
         1, {warn("privacy mode: The screen can't be blacked out.")}},
        {"AiPermissionRefusedThenAllowed", {},
         {Message::AiPermission{false, "not now"}, Message::AiPermission{true, ""}},
         [](SessionState& s) { s.ai_permission = session::AiPermissionAnswer{true, ""}; },
         2, {info("AI assistant not allowed: not now"), info("AI assistant allowed by the remote computer")}},
        {"GuideHidden", {}, {Message::GuideHidden{}},
         [](SessionState& s) { s.guide_hidden = true; }, 1, {info("the customer hid the AI guide")}},
        {"DirListingReplacesTheListing",
         [](SessionState& s) { s.listing = Message::DirListing{"D:\\", std::nullopt, {}, std::string("denied")}; },
         {Message::DirListing{listing}},
         [listing](SessionState& s) { s.listing = listing; }, 1, {}},
        {"ControlDeclinedClearsTheOwnRequest",
         [](SessionState& s) { s.control_requested = true; },
         {Message::ControlDeclined{"Ann"}},
         [](SessionState& s) { s.control_requested = false; },  // the toast is checked apart
         1, {info("control request declined by 'Ann'")}},
        {"MessagesOnlyAViewerSendsAreIgnored", {},
         {Message::Hello{17, "x"}, Message::HelloReply{true, ""}, Message::KeyframeRequest{}, Message::MouseMove{0.5f, 0.5f},
          Message::MouseButton{protocol::MouseButton::Secondary, true}, Message::Scroll{3}, Message::Key{"a", true},
          Message::ListDir{"C:\\"}, Message::FileRequest{1, "C:\\a"}, Message::RequestControl{}, Message::ReleaseControl{},
          Message::ControlAnswer{1, true}, Message::WithdrawControlRequest{}, Message::AiStatus{true, "OpenAI", {"chat"}},
          Message::Guide{std::nullopt}, Message::SelectMonitor{1}, Message::CtrlAltDel{}, Message::SetPrivacy{true, true},
          Message::RecordingState{true}},
         [](SessionState&) {}, 0, {}},
        {"SessionEndedKeepsItsReasonAsSent", {}, {}, [](SessionState&) {}, 0, {}, "  The supporter at the other end left.  "},
    };
}

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Runs one row: the preset state is copied, the messages go through the loop, and the resulting
// state, repaints and log lines are compared as wholes.
TEST_P(Dispatch, ChangesTheStateRepaintsAndLogs) {
    const DispatchCase& item = GetParam();
    LoopRig rig(item.preset);
    // Taken before the loop starts, so it holds the preset alone.
    SessionState expected = rig.snapshot();
    // Begins before the thread does, so none of the loop's lines can be missed.
    testing_support::LogCapture log;
    rig.start();
    for (const Message& message : item.messages) rig.send(message);
    rig.finish(item.reason);

    SessionState state = rig.snapshot();
    item.expect(expected);
    expected.end_reason = item.reason;
    // The time of a chat line can't be known beforehand, so the lines are checked field by field
    // and then copied into the expected state for the comparison of the whole.
    if (item.name == "ChatIsCleanedAndCounted") {
        ASSERT_EQ(state.chat.size(), 2u);
        EXPECT_EQ(state.chat[0].from, "Ann");
        // From "  a\tb\nc\r  " the outer blanks, the tab and the carriage return are gone, while
        // the line break inside stays.
        EXPECT_EQ(state.chat[0].text, "ab\nc");
        EXPECT_FALSE(state.chat[0].mine);
        // Only the length of the time text is fixed, at five characters.
        EXPECT_EQ(state.chat[0].time.size(), 5u);
        EXPECT_EQ(state.chat[1].from, "");
        // The 5,000 characters between the blanks are cut to 2,000, with no ellipsis added.
        EXPECT_EQ(state.chat[1].text, std::string(2000, 'x'));
        expected.chat = state.chat;
    }
    // Only the toast's text is checked; the toast as a whole is then copied over, so its other
    // contents don't count in the comparison.
    if (item.name == "PrivacyStateWithErrorShowsItAsAToast" || item.name == "ControlDeclinedClearsTheOwnRequest") {
        ASSERT_TRUE(state.toast);
        EXPECT_EQ(state.toast->text, item.name == "ControlDeclinedClearsTheOwnRequest"
                                         ? "Ann declined your request for control."
                                         : "The screen can't be blacked out.");
        expected.toast = state.toast;
    }
    EXPECT_TRUE(state == expected);
    // Already part of the comparison above, but a failure here prints both texts.
    EXPECT_EQ(state.end_reason, item.reason);
    EXPECT_EQ(rig.gui->repaints.load(), item.repaints + 1);  // the end asks for one more
    // An end by SessionEnded adds no line of its own, which is why no row lists one.
    EXPECT_EQ(loop_lines(log), item.lines);
}

INSTANTIATE_TEST_SUITE_P(HostMessages, Dispatch, ::testing::ValuesIn(dispatch_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- files ------------------------------------------------------------------------------------

Message::FileChunk chunk(std::uint32_t id, std::string_view text) {
    return Message::FileChunk{id, protocol::Bytes(text.begin(), text.end())};
}

// A running transfer with no bytes yet. The last field tells the direction: false for a download,
// true in the rows that list an upload.
Transfer download(std::uint32_t id, std::string name, std::uint64_t size = 0) {
    return Transfer{TransferStatus::running(), std::move(name), 0, size, id, false};
}

// One row of the Files test. The list of transfers and the contents of the received folder are
// both compared in full, so a partial file left behind or a changed neighbour fails the row.
struct FileCase {
    std::string name;
    std::vector<Transfer> transfers;  // listed before the messages arrive
    std::vector<Message> messages;
    // The transfers after the messages; "{received}" in a status text stands for the folder.
    std::vector<Transfer> expected;
    std::map<std::string, std::string> files_left;  // file name -> content in the received folder
    // Without the end's, as in DispatchCase.
    long repaints = 0;
};

void PrintTo(const FileCase& item, std::ostream* out) { *out << item.name; }

// In these rows a FileStart asks for no repaint, while each chunk, end and status asks for one,
// also when it fails: two chunks and an end make 3. The announced size replaces the listed one (99
// becomes 11 in the first row), and the path the host sends doesn't decide where the file goes. A
// chunk that goes past the size isn't counted: "abc" for 2 bytes leaves 0 received.
std::vector<FileCase> file_cases() {
    const auto done = [](std::string text) { return TransferStatus::done(std::move(text)); };
    const auto failed = [](std::string text) { return TransferStatus::failed(std::move(text)); };
    return {
        {"ADownloadIsSavedUnderItsName",
         {download(1, "report.txt", 99)},
         {Message::FileStart{1, "report.txt", 11, std::string("/tmp/elsewhere")}, chunk(1, "hello "), chunk(1, "world"),
          Message::FileEnd{1}},
         {Transfer{done("{received}/report.txt"), "report.txt", 11, 11, 1, false}},
         {{"report.txt", "hello world"}}, 3},
        {"AnEmptyDownload",
         {download(2, "empty.bin")},
         {Message::FileStart{2, "empty.bin", 0, std::nullopt}, Message::FileEnd{2}},
         {Transfer{done("{received}/empty.bin"), "empty.bin", 0, 0, 2, false}},
         {{"empty.bin", ""}}, 1},
        {"MoreDataThanAnnouncedFailsTheRunningTransfer",
         {download(1, "a.bin")},
         {Message::FileStart{1, "a.bin", 2, std::nullopt}, chunk(1, "abc")},
         {Transfer{failed("received more data than announced"), "a.bin", 0, 2, 1, false}},
         {}, 1},
        {"AChunkThatFailsAfterTheEndKeepsDone",
         {download(1, "a.bin")},
         {Message::FileStart{1, "a.bin", 3, std::nullopt}, chunk(1, "abc"), Message::FileEnd{1}, chunk(1, "more")},
         {Transfer{done("{received}/a.bin"), "a.bin", 3, 3, 1, false}},
         {{"a.bin", "abc"}}, 3},
        {"AnIncompleteEndFails",
         {download(1, "a.bin")},
         {Message::FileStart{1, "a.bin", 10, std::nullopt}, chunk(1, "abc"), Message::FileEnd{1}},
         {Transfer{failed("transfer incomplete (3 of 10 bytes)"), "a.bin", 3, 10, 1, false}},
         {}, 2},
        {"AnEndThatFailsOverridesDone",
         {Transfer{done("C:\\x"), "x", 1, 1, 1, false}},
         {Message::FileEnd{1}},
         {Transfer{failed("unknown transfer"), "x", 1, 1, 1, false}},
         {}, 1},
        {"StatusOkForADownloadStillIncompleteFails",
         {download(1, "a.bin")},
         {Message::FileStart{1, "a.bin", 10, std::nullopt}, chunk(1, "abc"), Message::FileStatus{1, true, "sent"}},
         {Transfer{failed("transfer incomplete (3 of 10 bytes)"), "a.bin", 3, 10, 1, false}},
         {}, 2},
        {"StatusOkForAnUploadIsDone",
         {Transfer{TransferStatus::running(), "up.txt", 5, 5, 4, true}},
         {Message::FileStatus{4, true, "saved up.txt"}},
         {Transfer{done("saved up.txt"), "up.txt", 5, 5, 4, true}},
         {}, 1},
        {"StatusNotOkFails",
         {Transfer{done("saved"), "up.txt", 5, 5, 4, true}},
         {Message::FileStatus{4, false, "disk full"}},
         {Transfer{failed("disk full"), "up.txt", 5, 5, 4, true}},
         {}, 1},
        {"AnUnknownIdStillHandlesTheFileButNoTransfer",
         {download(1, "listed.bin")},
         {Message::FileStart{9, "other.bin", 3, std::nullopt}, chunk(9, "xyz"), Message::FileEnd{9}},
         {download(1, "listed.bin")},
         {{"other.bin", "xyz"}}, 2},
        {"TheEndOfTheSessionRemovesPartialFiles",
         {download(1, "a.bin"), download(2, "b.bin")},
         {Message::FileStart{1, "a.bin", 10, std::nullopt}, chunk(1, "abc"), Message::FileStart{2, "b.bin", 3, std::nullopt},
          chunk(2, "xyz"), Message::FileEnd{2}},
         {Transfer{TransferStatus::running(), "a.bin", 3, 10, 1, false},
          Transfer{done("{received}/b.bin"), "b.bin", 3, 3, 2, false}},
         {{"b.bin", "xyz"}}, 3},
    };
}

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, UpdateTheTransferAndTheDisk) {
    const FileCase& item = GetParam();
    LoopRig rig([&](SessionState& s) { s.transfers = item.transfers; });
    rig.start();
    for (const Message& message : item.messages) rig.send(message);
    rig.finish();

    std::vector<Transfer> expected = item.expected;
    // The temporary folder is known only once the rig exists, so the rows carry a marker that is
    // replaced here: "{received}/report.txt" becomes the full path.
    for (Transfer& transfer : expected) {
        const std::string marker = "{received}";
        if (transfer.status.text.starts_with(marker)) {
            transfer.status.text = rig.received().string() + transfer.status.text.substr(marker.size());
        }
    }
    EXPECT_EQ(rig.snapshot().transfers, expected);
    std::map<std::string, std::string> left;
    // Some rows write no file, so the folder may not exist, and iterating over a missing folder
    // would throw.
    if (std::filesystem::exists(rig.received())) {
        for (const auto& entry : std::filesystem::directory_iterator(rig.received())) {
            // A file that can't be read shows as "?", which matches no expected content.
            left[entry.path().filename().string()] = testing_support::read_bytes(entry.path()).value_or("?");
        }
    }
    EXPECT_EQ(left, item.files_left);
    EXPECT_EQ(rig.gui->repaints.load(), item.repaints + 1);
}

INSTANTIATE_TEST_SUITE_P(Transfers, Files, ::testing::ValuesIn(file_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ReceiveFiles, AFolderThatCanNotBeMadeFailsTheStart) {
    LoopRig rig([](SessionState& s) { s.transfers = {download(1, "a.bin")}; });
    // An ordinary file takes the folder's path, so creating the folder fails. This must happen
    // before the loop handles the FileStart.
    testing_support::write_bytes(rig.received(), "a file where the folder should be");
    rig.start();
    rig.send(Message::FileStart{1, "a.bin", 3, std::nullopt});
    rig.finish();
    const Transfer transfer = rig.snapshot().transfers.at(0);
    EXPECT_EQ(transfer.status.kind, TransferStatus::Failed);
    // Only the beginning is compared; the failure message shows the whole text.
    EXPECT_TRUE(transfer.status.text.starts_with("can't create ")) << transfer.status.text;
}

// ---- clipboard, audio, voice ------------------------------------------------------------------

TEST(ReceiveClipboard, TextGoesToTheLocalClipboardWithoutARepaint) {
    LoopRig rig;
    rig.start();
    rig.send(Message::Clipboard{"copied on the remote computer"});
    rig.finish();
    EXPECT_EQ(rig.clipboard->get_text(), "copied on the remote computer");
    EXPECT_EQ(rig.last->text, "copied on the remote computer");
    // The one repaint is the end's.
    EXPECT_EQ(rig.gui->repaints.load(), 1);
}

// Makes an encoded chunk of a sawtooth that repeats after 40 samples and runs from -8000 to 7600.
// The phase shifts its start: the first sample is -8000 for phase 0 and 7 * 400 - 8000 = -5200 for
// phase 7, so a test can tell two chunks apart.
std::vector<std::uint8_t> tone_chunk(int phase) {
    std::vector<std::int16_t> samples(audio::chunk_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(((i + phase) % 40) * 400 - 8000);
    // Starts from 0 in each call, so a chunk doesn't depend on one encoded before it.
    std::int32_t index = 0;
    return audio::encode_chunk(samples, index);
}

// Sends one chunk before the voice capture listens and one after: the recording must hold both,
// the capture the second alone.
TEST(ReceiveAudio, IsRecordedWithItsSourceAndPassedToTheVoiceCaptureWhileListening) {
    LoopRig rig;
    auto [sender, receiver] = ai::voice::channel<ai::voice::VoiceChunk>();
    rig.voice->set_sender(sender);
    const auto first = tone_chunk(0);
    const auto second = tone_chunk(7);
    // Begins before the loop so that the first chunk is already recorded.
    auto started = recording::start(*rig.recorder, "Front desk", "123 456 789");
    ASSERT_TRUE(started) << started.error();
    rig.start();
    rig.send(Message::Audio{7, first});  // not listening: recorded only
    rig.send(Message::GuideHidden{});    // its repaint shows that the audio before it was handled
    // Without this wait the loop might handle the first chunk after listening is switched on, and
    // the capture would get it too.
    ASSERT_TRUE(session_support::eventually([&] { return rig.gui->repaints.load() == 1; }));
    rig.voice->listening = true;
    // Four different bytes in the source number show the byte order in the recording.
    rig.send(Message::Audio{0x01020304, second});
    rig.finish();
    // Comes after finish(), when the loop has handled both chunks, so that neither can miss the
    // file.
    auto path = recording::stop(*rig.recorder);
    ASSERT_TRUE(path);

    auto file = session_support::read_recording(*path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->records.size(), 2u);
    // A payload is the source number in four bytes, lowest first, followed by the encoded chunk as
    // it arrived: 7 gives 7, 0, 0, 0, and 0x01020304 gives 4, 3, 2, 1.
    std::vector<std::uint8_t> payload = {7, 0, 0, 0};
    payload.insert(payload.end(), first.begin(), first.end());
    EXPECT_EQ(file->records[0].kind, 2);
    EXPECT_EQ(file->records[0].payload, payload);
    payload = {4, 3, 2, 1};
    payload.insert(payload.end(), second.begin(), second.end());
    EXPECT_EQ(file->records[1].payload, payload);

    auto pushed = receiver.try_recv();
    ASSERT_TRUE(pushed);
    // The capture gets decoded samples with the source number, not the encoded bytes that the
    // recording holds.
    EXPECT_EQ(*pushed, (ai::voice::VoiceChunk{ai::voice::remote_audio, 0x01020304, audio::decode_chunk(second, 320)}));
    // Nothing else waits, so the chunk sent before listening was not passed on.
    EXPECT_FALSE(receiver.try_recv());
    EXPECT_EQ(rig.gui->repaints.load(), 2);  // the guide's and the end's: audio asks for none
}

// ---- video ------------------------------------------------------------------------------------

const protocol::Bytes corrupt_unit = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

// The messages claim 640 x 480 while the stream itself is 64 x 48; the frame must follow the
// stream, because a buffer sized by the claim wouldn't fit the picture.
TEST(ReceiveVideo, AStreamBecomesAnRgbFrameOfTheDecodersSizeAndColours) {
    auto units = h264_stream::encode_test_stream(64, 48, 3);
    ASSERT_TRUE(units) << units.error();
    LoopRig rig;
    rig.start();
    // The message's own size fields are not what the frame takes.
    for (const auto& unit : *units) rig.send(Message::Video{640, 480, unit.keyframe, unit.data});
    rig.finish();
    const SessionState state = rig.snapshot();
    ASSERT_TRUE(state.frame);
    EXPECT_EQ(state.frame->width, 64u);
    EXPECT_EQ(state.frame->height, 48u);
    // Three bytes per pixel without padding between rows: 64 * 48 * 3 = 9,216.
    ASSERT_EQ(state.frame->rgb.size(), 64u * 48u * 3u);
    session_support::expect_bars(*state.frame, 12);
    // One for each of the three pictures and one for the end.
    EXPECT_EQ(rig.gui->repaints.load(), 3 + 1);
    // A stream that decodes without trouble must not make the viewer ask for a keyframe.
    for (const Message& sent : rig.host_received()) EXPECT_FALSE(sent.is<Message::KeyframeRequest>());
}

TEST(ReceiveVideo, CorruptUnitsAskForOneKeyframeUntilAKeyframeArrives) {
    // One request is outstanding at most: a host that keeps sending bad units (and perhaps
    // doesn't read) gets one request, not one per unit, until the next keyframe.
    struct Case {
        const char* name;
        std::vector<bool> units;  // true: a keyframe of the test stream, false: a corrupt unit
        std::size_t requests;
    };
    // In the last case the first corrupt unit asks, the second doesn't because a request is
    // outstanding, the keyframe settles it, and the next corrupt unit asks again: 2 requests for
    // four corrupt units.
    const Case cases[] = {
        {"one corrupt unit", {true, false}, 1},
        {"three corrupt units", {true, false, false, false}, 1},
        {"corrupt units on both sides of a keyframe", {true, false, false, true, false, false}, 2},
    };
    auto units = h264_stream::encode_test_stream(64, 48, 2);
    ASSERT_TRUE(units) << units.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that no outstanding request or picture carries over from the
        // one before.
        LoopRig rig;
        rig.start();
        for (bool keyframe : c.units) {
            // Each keyframe is the first unit of the test stream sent again; the second unit isn't
            // used.
            rig.send(keyframe ? Message::Video{64, 48, true, (*units)[0].data} : Message::Video{64, 48, false, corrupt_unit});
        }
        rig.finish();
        std::size_t requests = 0;
        // Other messages from the viewer are passed over, so only keyframe requests count.
        for (const Message& sent : rig.host_received()) requests += sent.is<Message::KeyframeRequest>() ? 1 : 0;
        EXPECT_EQ(requests, c.requests);
        // The picture decoded before stays for the window.
        EXPECT_TRUE(rig.snapshot().frame);
    }
}

// ---- how the loop ends ------------------------------------------------------------------------

TEST(ReceiveEnd, AFrameThatFailsAuthenticationEndsTheSession) {
    // No finish() in this test: the loop has to end by itself on the bad frame.
    LoopRig rig;
    testing_support::LogCapture log;
    rig.start();
    rig.send(Message::GuideHidden{});
    // The first four bytes announce a length of 40, lowest byte first, and 40 bytes follow. The
    // frame is thus complete and well formed, and it fails at decryption, not at reading.
    const protocol::Bytes frame = {40, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    rig.send_raw(frame);
    rig.join();
    // The session's end reason is the text made from this error for the user, while the log keeps
    // the error's own words and its kind.
    const protocol::IoError error{protocol::ErrorKind::PermissionDenied, "decryption failed (wrong access code?)"};
    EXPECT_EQ(rig.snapshot().end_reason, protocol::connection_error_text(error));
    EXPECT_TRUE(log.has("INFO ", "connection error: decryption failed (wrong access code?) (kind PermissionDenied)"));
}

// The host goes away in the middle of a download, with 3 of 10 bytes sent, so the test also covers
// the clean-up of files still open when the loop ends.
TEST(ReceiveEnd, TheHostClosingEndsTheSessionWithTheClosedText) {
    LoopRig rig([](SessionState& s) { s.transfers = {download(1, "a.bin")}; });
    testing_support::LogCapture log;
    rig.start();
    rig.send(Message::FileStart{1, "a.bin", 10, std::nullopt});
    rig.send(chunk(1, "abc"));
    // The start and the chunk are still delivered before the end of the stream, so there is a
    // partial file to remove.
    rig.close_host_side();
    rig.join();
    EXPECT_EQ(rig.snapshot().end_reason, "The connection was closed by the remote computer or the server.");
    EXPECT_TRUE(log.has("INFO ", "connection error: failed to fill whole buffer (kind UnexpectedEof)"));
    EXPECT_TRUE(log.has("WARN ", fmt::format("file transfer #1: failed, removing partial file {}",
                                              (rig.received() / "a.bin").string())));
    // The log line alone wouldn't prove the removal, so the disk is checked as well.
    EXPECT_FALSE(std::filesystem::exists(rig.received() / "a.bin"));
}

}  // namespace
