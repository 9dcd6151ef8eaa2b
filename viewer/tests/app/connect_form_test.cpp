// The connect card on the Home page in the headless harness: what the form hands to the connect
// service (ID digits, access code or password key, remembered key) for the input rules, the
// masking of the code field, Enter in either field, and a pending connect that ignores the form.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app.h"
#include "app/pages.h"
#include "log_capture.h"
#include "messages/log.h"
#include "secret.h"
#include "temp_folder.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::UiHarness;

constexpr int enter_key = 13;

// The connect service: records each request and holds it until released, so the connect stays
// pending. Shared with the connect threads, which may outlive the test.
struct FakeConnect {
    std::mutex mutex;
    std::condition_variable arrived, changed;
    std::vector<app::ConnectRequest> requests;
    bool released = false;

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class ConnectForm : public ::testing::Test {
protected:
    ConnectForm() : data_env("VARNHOLT_DATA_DIR", data.path().string()) {
        messages::mark_seen();
        app::apply_style();
        services.connect = [peer = peer](app::ConnectRequest request) -> app::ConnectResult {
            std::unique_lock lock(peer->mutex);
            peer->requests.push_back(request);
            peer->arrived.notify_all();
            peer->changed.wait(lock, [&] { return peer->released; });
            return std::unexpected(std::string("refused"));
        };
        fresh_app();
    }
    ~ConnectForm() override { peer->release(); }

    // A new App with the fake connect and no request seen yet.
    void fresh_app() {
        state = std::make_unique<app::App>();
        state->book.path = data / "connections.json";
        state->services = services;
        std::lock_guard lock(peer->mutex);
        peer->requests.clear();
    }

    // The home window alone: a connect stays pending, so the request is what the form sent.
    void frame() { ui.frame(draw); }

    // The request the connect thread handed to the service.
    std::optional<app::ConnectRequest> request() {
        std::unique_lock lock(peer->mutex);
        if (!peer->arrived.wait_for(lock, 10s, [&] { return !peer->requests.empty(); })) return std::nullopt;
        return peer->requests.back();
    }
    // Frames until the pending connect has ended (10 s at most), and one more.
    void frames_until_ended(const UiHarness::Draw& update) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (state->form.pending_connect && std::chrono::steady_clock::now() < deadline) {
            ui.frame(update);
            std::this_thread::sleep_for(2ms);
        }
        ui.frame(update);
    }
    std::size_t request_count() {
        std::lock_guard lock(peer->mutex);
        return peer->requests.size();
    }

    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env;
    UiHarness ui;
    std::shared_ptr<FakeConnect> peer = std::make_shared<FakeConnect>();
    app::Services services;
    std::unique_ptr<app::App> state;
    UiHarness::Draw draw = [this](gui::Frame& frame) { app::home_window(*state, frame); };
};

TEST_F(ConnectForm, ConnectButtonAppliesTheIdAndCodeRules) {
    const std::string id_error = "Enter the 9-digit ID shown on the other computer.";
    const std::string code_error = "Enter the access code shown on the other computer, or its password.";
    struct Case {
        std::string id, code;
        bool ticked;
        std::optional<std::string> notice;  // an input error: nothing is started
        std::string secret = {};            // else what is sent: the code, or the password's key
        bool with_password = false;
        bool remembered = false;
    };
    const std::string key7 = secret::password_key("123456789", "1234567");
    const std::string key5 = secret::password_key("123456789", "12345");
    const std::string key_word = secret::password_key("123456789", "pass word");
    const Case cases[] = {
        {"123-456-789", "123456", true, std::nullopt, "123456"},
        {" 123 456 789 ", " 123456\t", true, std::nullopt, "123456"},
        {"12345678", "abc", true, id_error},
        {"12345678", "", true, id_error},
        {"1234567890", "123456", true, id_error},
        {"１２３４５６７８９", "123456", true, id_error},  // other scripts' digits don't count
        {"123456789", "", true, code_error},
        {"123456789", "   ", true, code_error},
        {"123456789", "1234567", true, std::nullopt, key7, true, true},
        {"123456789", "1234567", false, std::nullopt, key7, true, false},
        {"123456789", "12345", true, std::nullopt, key5, true, true},  // shown as a code, sent as a password
        {"123 456 789", "  pass word ", true, std::nullopt, key_word, true, true},
    };
    for (const Case& c : cases) {
        const std::string what = "'" + c.id + "' '" + c.code + "'";
        fresh_app();
        state->form.remote_id_text = c.id;
        state->form.code_text = c.code;
        state->form.remember_ticked = c.ticked;
        state->form.remember_password = "left over";
        frame();
        ASSERT_TRUE(ui.click("Connect  ➡", draw)) << what;
        // The form leaves both fields as they were typed.
        EXPECT_EQ(state->form.remote_id_text, c.id) << what;
        EXPECT_EQ(state->form.code_text, c.code) << what;
        if (c.notice) {
            EXPECT_EQ(state->home.notice, c.notice) << what;
            EXPECT_TRUE(state->home.notice_is_error) << what;
            EXPECT_FALSE(state->form.pending_connect.has_value()) << what;
            EXPECT_EQ(state->form.remember_password, "left over") << what;
            continue;
        }
        EXPECT_FALSE(state->home.notice.has_value()) << what;
        ASSERT_TRUE(state->form.pending_connect.has_value()) << what;
        EXPECT_EQ(state->form.pending_connect->id, "123456789") << what;
        std::optional<app::ConnectRequest> sent = request();
        ASSERT_TRUE(sent.has_value()) << what;
        EXPECT_EQ(sent->host_id, "123456789") << what;
        EXPECT_EQ(sent->secret, c.secret) << what;
        EXPECT_EQ(sent->with_password, c.with_password) << what;
        if (c.remembered) EXPECT_EQ(state->form.remember_password, c.secret) << what;
        else EXPECT_FALSE(state->form.remember_password.has_value()) << what;
    }
}

TEST_F(ConnectForm, TheCodeFieldMasksFromTheFrameAfterItLooksLikeAPassword) {
    struct Case {
        std::string typed;
        bool masked;  // from the next frame on; the remember box is enabled with it
    };
    const Case cases[] = {
        {"123456", false}, {" 123456 ", false}, {"12345", false}, {"1234567", true}, {"12a", true}, {"", false},
    };
    for (const Case& c : cases) {
        UiHarness window;  // a new toolkit state: no field has the keyboard yet
        fresh_app();
        window.frame(draw);
        ASSERT_TRUE(window.click("code", draw)) << c.typed;
        window.type(c.typed, draw);
        EXPECT_EQ(state->form.code_text, c.typed);
        // The frame that took the typing judged the text as it stood before it.
        EXPECT_FALSE(window.widgets().find("code")->masked) << c.typed;
        window.frame(draw);
        EXPECT_EQ(window.widgets().find("code")->masked, c.masked) << c.typed;
        EXPECT_EQ(window.widgets().find("Remember password for this computer")->enabled, c.masked) << c.typed;
        // A disabled box keeps its value.
        EXPECT_TRUE(state->form.remember_ticked);
        EXPECT_EQ(window.click("Remember password for this computer", draw), c.masked);
        EXPECT_EQ(state->form.remember_ticked, !c.masked);
    }
    EXPECT_EQ(app::looks_like_password("１２"), true);  // other scripts' digits are not digits here
}

TEST_F(ConnectForm, EnterInEitherFieldSubmits) {
    for (const char* field : {"remote-id", "code"}) {
        fresh_app();
        state->form.remote_id_text = "123 456 789";
        state->form.code_text = "654321";
        frame();
        ASSERT_TRUE(ui.click(field, draw)) << field;
        EXPECT_FALSE(state->form.pending_connect.has_value()) << field;
        ui.press_key(enter_key, draw);
        ASSERT_TRUE(state->form.pending_connect.has_value()) << field;
        std::optional<app::ConnectRequest> sent = request();
        ASSERT_TRUE(sent.has_value()) << field;
        EXPECT_EQ(sent->secret, "654321") << field;
    }
}

TEST_F(ConnectForm, APendingConnectIgnoresTheForm) {
    state->form.remote_id_text = "123456789";
    state->form.code_text = "654321";
    frame();
    ASSERT_TRUE(ui.click("Connect  ➡", draw));
    ASSERT_TRUE(request().has_value());
    frame();
    // The spinner replaces the button.
    EXPECT_EQ(ui.widgets().find("Connect  ➡"), nullptr);
    ASSERT_TRUE(ui.click("code", draw));
    ui.type("0", draw);
    ui.press_key(enter_key, draw);
    ASSERT_TRUE(ui.click("remote-id", draw));
    ui.press_key(enter_key, draw);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(request_count(), 1u);
    EXPECT_EQ(state->form.pending_connect->id, "123456789");
}

TEST_F(ConnectForm, AFailedConnectBringsTheButtonBackWithTheNotice) {
    state->form.remote_id_text = "123456789";
    state->form.code_text = "654321";
    UiHarness::Draw update = [this](gui::Frame& frame) { state->update(frame); };
    ui.frame(update);
    ASSERT_TRUE(ui.click("Connect  ➡", update));
    ASSERT_TRUE(request().has_value());
    peer->release();
    frames_until_ended(update);
    EXPECT_FALSE(state->form.pending_connect.has_value());
    EXPECT_EQ(state->home.notice, "refused");
    EXPECT_NE(ui.widgets().find("Connect  ➡"), nullptr);
    EXPECT_EQ(state->form.code_text, "654321");
}

// A connect whose worker fails inside: the crash of its thread is logged, and the connect ends
// with its text as a refused one does; the program goes on.
TEST_F(ConnectForm, AConnectThatFailsInsideEndsWithItsText) {
    state->services.connect = [](app::ConnectRequest) -> app::ConnectResult { throw std::runtime_error("broken"); };
    state->form.remote_id_text = "123456789";
    state->form.code_text = "654321";
    testing_support::LogCapture log;
    UiHarness::Draw update = [this](gui::Frame& frame) { state->update(frame); };
    ui.frame(update);
    ASSERT_TRUE(ui.click("Connect  ➡", update));
    frames_until_ended(update);
    EXPECT_FALSE(state->form.pending_connect.has_value());
    EXPECT_EQ(state->home.notice, "Stopped by an internal error: broken");
    EXPECT_NE(ui.widgets().find("Connect  ➡"), nullptr);
    const std::vector<testing_support::LoggedLine> lines = log.lines();
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& line) { return line.level == "CRASH"; }), 1);
}

}  // namespace
