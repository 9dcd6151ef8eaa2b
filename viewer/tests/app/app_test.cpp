// The App with fake services: creation with its stores and the audio crash guard, connects that
// succeed, fail or are superseded, the end of a session and the audio choices.
#include "app/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "applog.h"
#include "clipboard_ui.h"
#include "threads.h"
#include "log_capture.h"
#include "messages/log.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::TempFolder;
using testing_support::UiHarness;

// What the fake session window saw, in order.
struct Events {
    // Guards list. get() copies it under the lock, so a test compares a list that later events
    // don't change.
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string event) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// A session window that records each call under its tag, the ID of the connected computer. Tests
// steer it from outside: choices plays the user's audio settings and end_reason ends the session.
struct FakeSession final : app::SessionView {
    // The parameters hide the members of the same name and have been moved from by the time they
    // would be read again, so the code goes through this->. choices copies from the member args,
    // which must therefore stay declared before it.
    FakeSession(app::SessionWindowArgs args, std::shared_ptr<Events> events, std::string tag)
        : args(std::move(args)), events(std::move(events)), tag(std::move(tag)), choices(this->args.audio) {
        this->events->add("open " + this->tag + " as " + this->args.name);
    }
    // Recorded so that a test can check that the recording was stopped and the summary saved while
    // the window still existed.
    ~FakeSession() override { events->add("dropped " + tag); }
    // An empty reason keeps the session running; a set one tells the App to end it after this
    // call.
    std::optional<std::string> show(gui::Frame&) override {
        events->add("show " + tag);
        return end_reason;
    }
    const std::string& name() const override { return args.name; }
    app::AudioChoices audio() const override { return choices; }
    void start_recording() override { events->add("start_recording " + tag); }
    void stop_recording() override {
        events->add("stop_recording " + tag);
        // Also written to the log, so that its place can be compared with the App's own line about
        // the end of the session.
        applog::info("recording stopped (fake)");
    }
    void save_solved_summary(const std::string& name) override { events->add("summary " + name); }

    app::SessionWindowArgs args;
    std::shared_ptr<Events> events;
    std::string tag;
    app::AudioChoices choices;
    std::optional<std::string> end_reason;
};

// The player counterpart of FakeSession: show returns true once a test sets close, which asks the
// App to drop the player.
struct FakePlayer final : app::PlayerView {
    explicit FakePlayer(std::shared_ptr<Events> events) : events(std::move(events)) {}
    bool show(gui::Frame&) override {
        events->add("player");
        return close;
    }
    std::shared_ptr<Events> events;
    bool close = false;
};

// Notes when the session it belongs to is dropped without its window being opened.
struct DropGuard {
    // Null when nobody watches this session, or once its window has been opened.
    std::shared_ptr<std::atomic<bool>> dropped;
    ~DropGuard() {
        if (dropped) *dropped = true;
    }
    DropGuard(std::shared_ptr<std::atomic<bool>> d) : dropped(std::move(d)) {}
    // Moving empties the source, so only the guard that now holds the pointer reports the drop.
    DropGuard(DropGuard&& other) noexcept : dropped(std::move(other.dropped)) {}
};

// A gate a fake connect waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // The condition is tested before waiting and after each wake-up, so a release that came first
    // isn't missed and a stray wake-up doesn't let the connect through.
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    // The gate stays open afterwards: later waits pass at once.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class AppTest : public ::testing::Test {
protected:
    // Sets the data folder before any test creates an App. data is declared before data_env
    // because its path is used here.
    AppTest() : data_env("VARNHOLT_DATA_DIR", data.path().string()) {}

    // The App's surroundings without network or sound. The host ID and the secret decide how a
    // connect goes; marker is what the crash check reports from the last run.
    app::Services services(std::optional<std::string> marker = std::nullopt) {
        app::Services s;
        // Runs on another thread while the test draws frames, which is why the requests are locked
        // and why waiting at the gate doesn't stop the drawing.
        s.connect = [this](app::ConnectRequest request) -> app::ConnectResult {
            {
                std::lock_guard lock(requests_mutex);
                requests.push_back(request);
            }
            // Only this host waits at the gate. It is the slow connect that a later one overtakes.
            if (request.host_id == "111222333") slow_gate.wait();
            // This secret is refused on any host; every other one succeeds.
            if (request.secret == "wrong") return std::unexpected(std::string("Access denied: wrong access code."));
            // The guard lives in the function returned below. If that function is destroyed
            // without being called, the guard sets first_dropped; for other hosts it watches
            // nothing.
            auto guard = std::make_shared<DropGuard>(request.host_id == "111222333" ? first_dropped : nullptr);
            std::shared_ptr<Events> e = events;
            std::string tag = request.host_id;
            // Captures copies and not the fixture, so the session can be opened or dropped without
            // reaching back into this call.
            return app::ConnectedSession([e, tag, guard](app::SessionWindowArgs args) -> std::unique_ptr<app::SessionView> {
                guard->dropped.reset();  // opened: the window owns the session now
                auto session = std::make_unique<FakeSession>(std::move(args), e, tag);
                return session;
            });
        };
        s.list_devices = [this] {
            // Counts the listings, so that tests can tell when the devices were asked for and how
            // often.
            ++listings;
            return std::pair<std::vector<std::string>, std::vector<std::string>>({"Mic A", "Mic B"}, {"Speaker A"});
        };
        s.check_crash_marker = [marker] { return marker; };
        // The result depends only on the length: "key text" has 8 characters and gives "dpapi:ab",
        // while an odd length gives "dpapi:0ab". One special text fails, for the case without
        // protection.
        s.protect = [](std::string_view text) -> std::optional<std::string> {
            if (text == "unprotectable") return std::nullopt;
            return "dpapi:" + std::string(text.size() % 2 ? "0" : "") + "ab";
        };
        return s;
    }

    std::unique_ptr<app::App> make(std::optional<std::string> marker = std::nullopt) {
        return app::create_app(gui::CreationContext{ui.context}, services(marker));
    }

    // Draws frames until `done` holds (bounded, so a broken connect fails instead of hanging).
    void frames_until(app::App& state, const std::function<bool()>& done) {
        // A connect ends on its own thread, and its result is taken up while frames are drawn, so
        // waiting alone wouldn't be enough. The short sleep leaves the other thread time to run.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ui.frame([&](gui::Frame& frame) { state.update(frame); });
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(done());
    }
    void frame(app::App& state) { ui.frame([&](gui::Frame& frame) { state.update(frame); }); }

    // Null when no session is open, so tests wait for the session before they use this.
    FakeSession* session(app::App& state) { return dynamic_cast<FakeSession*>(state.session.get()); }

    TempFolder data;
    ScopedEnv data_env;
    UiHarness ui;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    // Guards requests, which the connecting thread fills and the test reads.
    std::mutex requests_mutex;
    std::vector<app::ConnectRequest> requests;
    Gate slow_gate;
    // Shared with the guards, so that a session dropped late still has a valid flag to write to.
    std::shared_ptr<std::atomic<bool>> first_dropped = std::make_shared<std::atomic<bool>>(false);
    // Atomic, so it can be counted and read from different threads.
    std::atomic<int> listings = 0;
};

TEST_F(AppTest, CreationLoadsEveryStoreAndStartsOnTheHomePage) {
    testing_support::write_bytes(data / "connections.json",
                                 R"({"entries":[{"id":"123456789","name":"Front desk","favorite":true,"last_used":5}]})");
    testing_support::write_bytes(data / "recording.json", R"({"auto": true})");
    testing_support::write_bytes(data / "ai.json", "not json");  // damaged: set aside with a WARN line
    auto state = make();
    // There was no viewer.json, so creation makes a nine-digit ID and writes the file, as the next
    // check shows.
    EXPECT_EQ(state->config.device_id.size(), 9u);
    EXPECT_TRUE(std::filesystem::exists(data / "viewer.json"));
    ASSERT_EQ(state->book.entries.size(), 1u);
    EXPECT_EQ(state->book.entries[0].name, "Front desk");
    EXPECT_TRUE(state->auto_record);
    // A damaged ai.json gives the default settings; it stops neither the creation nor the loading
    // of the other stores.
    EXPECT_EQ(state->ai, ai::provider::AiConfig{});
    EXPECT_TRUE(state->form.remember_ticked);
    EXPECT_EQ(state->home.page, app::HomePage::Home);
    EXPECT_FALSE(state->home.notice.has_value());
    EXPECT_FALSE(state->session);
    EXPECT_FALSE(state->form.pending_connect.has_value());
    // The messages sink was installed first, so the loads' warning reached the messages log.
    bool warned = false;
    for (const messages::MessageEntry& entry : messages::snapshot()) warned = warned || entry.kind == "WARN";
    EXPECT_TRUE(warned);
}

// The start doesn't wait for the sound system: the devices are listed when the settings page first
// shows them, once.
TEST_F(AppTest, TheDeviceListsAreTakenWhenFirstNeeded) {
    auto state = make();
    frame(*state);
    // Drawing the home page has not asked for the devices yet.
    EXPECT_EQ(listings, 0);
    EXPECT_TRUE(state->devices.microphones.empty());
    state->home.page = app::HomePage::Settings;
    frame(*state);
    // A second frame on the settings page must use the lists already taken; the count below stays
    // at 1.
    frame(*state);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(state->devices.microphones, (std::vector<std::string>{"Mic A", "Mic B"}));
    EXPECT_EQ(state->devices.speakers, (std::vector<std::string>{"Speaker A"}));
}

TEST_F(AppTest, CrashGuardSwitchesTheNamedDeviceOff) {
    struct Case {
        std::string marker;
        bool mic_on, speaker_on;
        std::string device;
    };
    // Only "microphone", in lower case and with surrounding blanks cut, switches the microphone
    // off. Anything else switches the speaker off, even "Microphone" or an unknown word, and the
    // notice repeats the trimmed word as it was written.
    const Case cases[] = {
        {"microphone", false, true, "microphone"},
        {"speaker", true, false, "speaker"},
        {"  microphone\n", false, true, "microphone"},
        {"Microphone", true, false, "Microphone"},
        {"headset", true, false, "headset"},
    };
    for (const Case& c : cases) {
        // The previous case saved a device as off. Each case needs both switched on again, or the
        // result would come from the one before.
        std::filesystem::remove(data / "viewer.json");
        testing_support::write_bytes(data / "viewer.json",
                                     R"({"device_id":"123456789","device_secret":"ab","mic_on":true,"speaker_on":true})");
        auto state = make(c.marker);
        EXPECT_EQ(state->config.mic_on, c.mic_on) << c.marker;
        EXPECT_EQ(state->config.speaker_on, c.speaker_on) << c.marker;
        EXPECT_EQ(state->home.notice, "Your " + c.device +
                                     " was switched off because Varnholt stopped while opening it last time. Try another "
                                     "device in Settings.")
            << c.marker;
        EXPECT_TRUE(state->home.notice_is_error);
        // Read back from the file: the choice must outlast this run, or the next start would open
        // the same device again.
        protocol::Config saved = protocol::Config::load("viewer.json", false);
        EXPECT_EQ(saved.mic_on, c.mic_on) << c.marker;
        EXPECT_EQ(saved.speaker_on, c.speaker_on) << c.marker;
    }
}

TEST_F(AppTest, NoMarkerLeavesViewerJsonAlone) {
    const std::string text = R"({"device_id":"123456789","device_secret":"ab","mic_on":true})";
    testing_support::write_bytes(data / "viewer.json", text);
    auto state = make();
    EXPECT_FALSE(state->home.notice.has_value());
    // Compared byte for byte, so even a rewrite of the same settings in another layout would be
    // noticed.
    EXPECT_EQ(testing_support::read_bytes(data / "viewer.json"), text);
}

TEST_F(AppTest, SuccessfulConnectOpensTheSessionWindow) {
    for (bool auto_record : {false, true}) {
        events->list.clear();
        // The window outlives the App of the first round, so its maximized state and the events
        // are reset before the second.
        ui.window.maximized = 0;
        auto state = make();
        state->auto_record = auto_record;
        state->form.code_text = "123456";
        state->form.remember_password = "key text";
        LogCapture log;
        // The last argument tells whether the secret is a password. With false the log speaks of
        // an access code, and the request carries with_password as false.
        state->connect(ui.context, "123456789", "123456", false);
        EXPECT_TRUE(log.has("INFO ", "connecting to 123456789 via 127.0.0.1:21116 using access code"));
        // The connect is pending as soon as the call returns, before any frame is drawn.
        ASSERT_TRUE(state->form.pending_connect.has_value());
        EXPECT_EQ(state->form.pending_connect->id, "123456789");
        frames_until(*state, [&] { return state->session != nullptr; });
        EXPECT_FALSE(state->form.pending_connect.has_value());
        EXPECT_TRUE(log.has("INFO ", "connected to 123456789"));
        EXPECT_TRUE(log.has("INFO ", "password for 123456789 remembered"));
        const app::Entry* entry = state->book.find("123456789");
        ASSERT_NE(entry, nullptr);
        // The fake protection turns the 8 characters of "key text" into this value. The book gets
        // the protected form, not the plain password.
        EXPECT_EQ(entry->saved_key, "dpapi:ab");
        EXPECT_FALSE(state->form.remember_password.has_value());
        // A used code and the password to remember are both cleared from the form once they have
        // served their purpose.
        EXPECT_EQ(state->form.code_text, "");
        EXPECT_EQ(ui.window.maximized, 1);
        FakeSession* opened = session(*state);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->args.name, "123 456 789");  // not saved under a name: the grouped ID
        // The settings page was never opened here, so the connect itself has to see to it that the
        // device lists are filled.
        EXPECT_EQ(opened->args.microphones, (std::vector<std::string>{"Mic A", "Mic B"}));
        EXPECT_EQ(opened->args.speakers, (std::vector<std::string>{"Speaker A"}));
        EXPECT_EQ(opened->args.audio, app::audio_choices(state->config));
        EXPECT_EQ(opened->args.knowledge, state->knowledge);
        std::vector<std::string> seen = events->get();
        // Counted rather than searched for, so starting the recording twice would fail as well.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "start_recording 123456789"), auto_record ? 1 : 0);
        // The request carried a copy of the settings and the secret.
        std::lock_guard lock(requests_mutex);
        EXPECT_EQ(requests.back().secret, "123456");
        EXPECT_FALSE(requests.back().with_password);
        EXPECT_EQ(requests.back().config, state->config);
        // The second round reads the last request, so none of the first may be left.
        requests.clear();
    }
}

TEST_F(AppTest, DisplayNameOfTheConnectedComputer) {
    struct Case {
        std::string saved_name;  // "-" for no saved computer
        std::string shown;
    };
    // Blanks are cut only to decide whether there is a name at all. "  " falls back to the grouped
    // ID, while " Front desk " is shown with its blanks.
    const Case cases[] = {{"-", "123 456 789"}, {"  ", "123 456 789"}, {" Front desk ", " Front desk "}, {"", "123 456 789"}};
    for (const Case& c : cases) {
        app::Book book;
        book.path = data / "book.json";
        if (c.saved_name != "-") book.entries.push_back(app::Entry{"123456789", c.saved_name, false, 1, std::nullopt});
        EXPECT_EQ(app::display_name(book, "123456789"), c.shown) << "'" << c.saved_name << "'";
    }
}

TEST_F(AppTest, FailedConnectShowsTheErrorAndForgetsThePassword) {
    auto state = make();
    state->form.code_text = "wrong";
    state->form.remember_password = "key text";
    state->home.notice = "older notice";
    LogCapture log;
    state->connect(ui.context, "987654321", "wrong", true);
    EXPECT_FALSE(state->home.notice.has_value());  // a connect clears the notice
    EXPECT_TRUE(log.has("INFO ", "connecting to 987654321 via 127.0.0.1:21116 using password"));
    // A failure ends the pending connect without opening a session, so the pending state is what
    // to wait for.
    frames_until(*state, [&] { return !state->form.pending_connect.has_value(); });
    EXPECT_TRUE(log.has("INFO ", "connect to 987654321 failed: Access denied: wrong access code."));
    EXPECT_EQ(state->home.notice, "Access denied: wrong access code.");
    EXPECT_TRUE(state->home.notice_is_error);
    EXPECT_FALSE(state->form.remember_password.has_value());
    // Unlike after a success, the code stays in the field so that it can be corrected.
    EXPECT_EQ(state->form.code_text, "wrong");
    EXPECT_EQ(state->session, nullptr);
    // A computer that was never reached gets no entry in the book, and the window keeps its size.
    EXPECT_EQ(state->book.find("987654321"), nullptr);
    EXPECT_EQ(ui.window.maximized, 0);
    EXPECT_FALSE(log.has("INFO ", "password for 987654321 remembered"));
}

// The code is what to type again: the field has the keyboard with the wrong code selected, and the
// new code typed replaces it.
TEST_F(AppTest, AFailedConnectPutsTheKeyboardInTheCodeFieldWithTheCodeSelected) {
    auto state = make();
    state->form.remote_id_text = "987 654 321";
    state->form.code_text = "wrong";
    frame(*state);
    state->connect(ui.context, "987654321", "wrong", true);
    frames_until(*state, [&] { return !state->form.pending_connect.has_value(); });
    // Typed without clicking a field first, so the text goes wherever the keyboard is. An
    // unselected code would leave both texts in the field, and a wrong focus would change the ID.
    ui.type("123456", [&](gui::Frame& frame) { state->update(frame); });
    EXPECT_EQ(state->form.code_text, "123456");
    EXPECT_EQ(state->form.remote_id_text, "987 654 321");
}

TEST_F(AppTest, PasswordThatCantBeProtectedIsDroppedSilently) {
    auto state = make();
    state->form.remember_password = "unprotectable";
    LogCapture log;
    state->connect(ui.context, "123456789", "code", true);
    frames_until(*state, [&] { return state->session != nullptr; });
    ASSERT_NE(state->book.find("123456789"), nullptr);
    // The connect counts and the computer is entered in the book, only without a key. The log must
    // not claim that the password was remembered.
    EXPECT_FALSE(state->book.find("123456789")->saved_key.has_value());
    EXPECT_FALSE(state->form.remember_password.has_value());
    EXPECT_EQ(log.count("INFO ", "password for 123456789 remembered"), 0);
}

TEST_F(AppTest, SessionEndStopsTheRecordingBeforeTheWindowIsDropped) {
    auto state = make();
    // Gives the computer a name before connecting, so the summary below is saved under "Front
    // desk" and not under the grouped ID.
    state->book.rename("123456789", "Front desk");
    state->connect(ui.context, "123456789", "code", false);
    frames_until(*state, [&] { return state->session != nullptr; });
    frame(*state);
    EXPECT_EQ(ui.widgets().find("Home"), nullptr);  // the session takes the whole window
    // Clears what came before, so the expected list covers exactly the frame in which the session
    // ends.
    events->list.clear();
    LogCapture log;
    session(*state)->end_reason = "You ended the session.";
    frame(*state);
    // One frame does it all, in this order. The recording is stopped and the summary saved through
    // the session, so the window may only be dropped last.
    EXPECT_EQ(events->get(), (std::vector<std::string>{"show 123456789", "stop_recording 123456789", "summary Front desk",
                                                       "dropped 123456789"}));
    EXPECT_EQ(state->session, nullptr);
    EXPECT_EQ(state->home.notice, "You ended the session.");
    EXPECT_FALSE(state->home.notice_is_error);
    // "session ended" comes before the recorder's own lines.
    std::vector<testing_support::LoggedLine> lines = log.lines();
    auto ended = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.message == "session ended: You ended the session."; });
    auto stopped = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.message == "recording stopped (fake)"; });
    ASSERT_NE(ended, lines.end());
    ASSERT_NE(stopped, lines.end());
    // Both lines were found above, so a smaller distance from the start means logged earlier.
    EXPECT_LT(ended - lines.begin(), stopped - lines.begin());
    // The home window is drawn in the same frame.
    EXPECT_NE(ui.widgets().find("Home"), nullptr);
}

TEST_F(AppTest, PlayerWaitsWhileASessionRuns) {
    auto state = make();
    auto player = std::make_unique<FakePlayer>(events);
    // The App takes ownership in the next step. This pointer is for steering the player and is
    // valid only until the App drops it, in the frame after close is set.
    FakePlayer* shown = player.get();
    state->player = std::move(player);
    frame(*state);
    EXPECT_EQ(events->get(), (std::vector<std::string>{"player"}));
    EXPECT_EQ(ui.widgets().find("Home"), nullptr);  // nor the home window while a player is open
    state->connect(ui.context, "123456789", "code", false);
    frames_until(*state, [&] { return state->session != nullptr; });
    events->list.clear();
    frame(*state);
    // The player is kept but not drawn while the session has the window.
    EXPECT_EQ(events->get(), (std::vector<std::string>{"show 123456789"}));
    session(*state)->end_reason = "The remote computer ended the session.";
    events->list.clear();
    frame(*state);
    // The session ends and the waiting player returns within the same frame, so no frame is left
    // empty and the home window doesn't flash up in between.
    EXPECT_EQ(events->get(),
              (std::vector<std::string>{"show 123456789", "stop_recording 123456789", "summary 123 456 789",
                                        "dropped 123456789", "player"}));
    // Closing the player: not drawn again, and the home window only from the next frame.
    shown->close = true;
    frame(*state);
    EXPECT_EQ(state->player, nullptr);
    EXPECT_EQ(ui.widgets().find("Home"), nullptr);
    frame(*state);
    EXPECT_NE(ui.widgets().find("Home"), nullptr);
}

TEST_F(AppTest, ChangedAudioChoicesAreSavedOnceInTheSameFrame) {
    auto state = make();
    state->connect(ui.context, "123456789", "code", false);
    frames_until(*state, [&] { return state->session != nullptr; });
    frame(*state);
    // Removing the file makes a write visible: if it is there after the next frame, that frame
    // saved it.
    std::filesystem::remove(data / "viewer.json");
    frame(*state);
    EXPECT_FALSE(std::filesystem::exists(data / "viewer.json"));  // nothing changed: nothing written
    // Two choices change between two frames; the App finds them by comparing the session's choices
    // with its settings.
    session(*state)->choices.audio_input = "Mic B";
    session(*state)->choices.mic_on = true;
    frame(*state);
    ASSERT_TRUE(std::filesystem::exists(data / "viewer.json"));
    EXPECT_EQ(state->config.audio_input, "Mic B");
    EXPECT_TRUE(state->config.mic_on);
    protocol::Config saved = protocol::Config::load("viewer.json", false);
    EXPECT_EQ(saved.audio_input, "Mic B");
    EXPECT_TRUE(saved.mic_on);
    // The settings now match the session's choices, so the next frame must not write the file
    // again.
    std::filesystem::remove(data / "viewer.json");
    frame(*state);
    EXPECT_FALSE(std::filesystem::exists(data / "viewer.json"));
}

TEST_F(AppTest, OnlyTheLatestConnectCounts) {
    auto state = make();
    state->connect(ui.context, "111222333", "code", false);  // waits at the gate
    // A copy of the slot shares it with the waiting connect. It serves to compare the two slots
    // and must be emptied later, or it would keep the first session alive.
    auto first_slot = state->form.pending_connect->result;
    state->connect(ui.context, "444555666", "code", false);
    // Each connect gets its own slot, so a late answer to the first can't land in the second.
    EXPECT_FALSE(first_slot.same_as(state->form.pending_connect->result));
    frames_until(*state, [&] { return state->session != nullptr; });
    EXPECT_EQ(session(*state)->tag, "444555666");
    // The first connect finishes unseen; its session is dropped with its slot.
    first_slot = {};
    slow_gate.release();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Goes on drawing while waiting, so the App has every chance to take up the late session by
    // mistake.
    while (!*first_dropped && std::chrono::steady_clock::now() < deadline) {
        frame(*state);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(*first_dropped);
    frame(*state);
    EXPECT_EQ(session(*state)->tag, "444555666");
    // A superseded connect leaves no trace in the book either, although it succeeded in the end.
    EXPECT_EQ(state->book.find("111222333"), nullptr);
}

TEST_F(AppTest, ClipboardRequestsAreServedBetweenFramesWithoutDrawing) {
    auto state = make();
    // The window calls before_frame also while it is minimized and draws nothing.
    clipboard::Backend backend;
    backend.get_text = [] { return std::optional<std::string>("remote text"); };
    backend.set_text = [](const std::string&) { return std::expected<void, std::string>(); };
    state->clipboard = std::make_shared<clipboard::UiThreadLayer>(std::move(backend), nullptr, 20s);
    std::atomic<bool> finished{false};
    std::optional<std::string> got;
    // The asker waits inside get_text until the window's thread serves the request, so it needs a
    // thread of its own; on this one it would block the loop below.
    std::thread asker = protocol::spawn("", [&] {
        got = state->clipboard->get_text();
        finished = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        // No frame is drawn in this loop: before_frame alone must answer the request.
        state->before_frame();
        std::this_thread::sleep_for(1ms);
    }
    asker.join();
    // Read only after the join, so the other thread's write to got is finished.
    EXPECT_EQ(got, "remote text");
}

}  // namespace

// The device lists begun on the window's worker are the ones the App is made with: taking them
// waits for a listing under way, lists on the spot when none has begun, and never lists twice.
TEST(EarlyDeviceLists, TakeWaitsForTheListingUnderWayAndNeverListsTwice) {
    const app::DeviceNames names{{"Mic A"}, {"Speaker A", "Speaker B"}};
    std::atomic<int> listings{0};
    std::mutex gate_lock;
    std::condition_variable gate;
    bool open = false;
    // Counts before it waits at the gate, so a count of 1 means that a listing has begun and is
    // still held up.
    auto lister = [&] {
        ++listings;
        std::unique_lock held(gate_lock);
        gate.wait(held, [&] { return open; });
        return names;
    };

    // Under way on a worker: take() waits for it.
    app::EarlyDeviceLists early(lister);
    // The loop after this waits until the worker is inside the lister. Otherwise take() could come
    // first and do the listing itself, which is a different case.
    std::thread worker([&] { early.list(); });
    while (listings == 0) std::this_thread::sleep_for(1ms);
    std::atomic<bool> taken{false};
    app::DeviceNames got;
    std::thread taker([&] {
        got = early.take();
        taken = true;
    });
    // Leaves take() time to return too early. With the gate still closed it has no names to give.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(taken) << "take() returned while the listing was under way";
    {
        // Set under the lock the lister waits with, so the change can't fall between its test and
        // its sleep and be missed.
        std::lock_guard held(gate_lock);
        open = true;
    }
    gate.notify_all();
    worker.join();
    taker.join();
    EXPECT_EQ(got, names);
    // Once there is a result, neither list() nor take() may call the lister again.
    early.list();
    EXPECT_EQ(early.take(), names);
    EXPECT_EQ(listings, 1);

    // Never begun (no worker could be started): take() lists itself, once.
    app::EarlyDeviceLists alone(lister);
    // The gate is still open from before, so the lister returns at once. This object adds one
    // listing of its own, which makes 2 in all.
    EXPECT_EQ(alone.take(), names);
    alone.list();
    EXPECT_EQ(alone.take(), names);
    EXPECT_EQ(listings, 2);

    // A listing that fails on the worker leaves take() to list again, not to wait for ever.
    int tries = 0;
    // Fails on the first call only: the exception leaves list(), and the next take() calls the
    // lister a second time and gets the names.
    app::EarlyDeviceLists failing([&]() -> app::DeviceNames {
        if (++tries == 1) throw std::runtime_error("no sound system");
        return names;
    });
    EXPECT_THROW(failing.list(), std::runtime_error);
    EXPECT_EQ(failing.take(), names);
    EXPECT_EQ(tries, 2);
}
