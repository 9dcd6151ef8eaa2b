// The App with a real session window on the fake host: connects through the real connect
// sequence, drawn by the headless harness.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/session.h"
#include "session_ui/support.h"
#include "temp_folder.h"

namespace session_ui_support {

// Runs the app against the fake host: connect() starts the app's own connect, which calls the
// service set up here, and frames are drawn until the session appears. The data folder is declared
// before data_env because the environment variable takes its path from it. The connect service
// keeps a pointer to this object, so the object must stay where it was built.
struct AppWithHost {
    // The data folder is a temporary one unless `data_folder` names one; the recordings go to
    // `recordings` when given.
    explicit AppWithHost(std::optional<std::filesystem::path> data_folder = std::nullopt,
                         std::optional<std::filesystem::path> recordings = std::nullopt)
        : data_env("VARNHOLT_DATA_DIR", data_folder.value_or(data.path()).string()) {
        app::Services services;
        // Runs at connect time and not here, so read_timeout may still be set after construction,
        // as long as that is before connect().
        services.connect = [this, recordings](app::ConnectRequest request) -> app::ConnectResult {
            session::ConnectOptions options = environment.options();
            if (recordings) options.recorder.folder = [folder = *recordings] { return folder; };
            session::ConnectOutcome outcome = session::connect(request.config, request.host_id, request.secret,
                                                               request.with_password, request.context, options);
            if (!outcome) return std::unexpected(outcome.error());
            if (read_timeout.count() > 0) {
                // Milliseconds become microseconds, so 250 gives 250,000. The seconds are fixed at
                // 0, so the time-out has to stay below 1000 ms.
                timeval limit{0, static_cast<suseconds_t>(read_timeout.count() * 1000)};
                ::setsockopt((*outcome)->socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            }
            return app::connected(std::move(*outcome));
        };
        services.list_devices = [] {
            return std::pair<std::vector<std::string>, std::vector<std::string>>({"Mic A"}, {"Speaker A"});
        };
        app = app::create_app(gui::CreationContext{ui.context}, std::move(services));
        app->config.server = host.address();
    }
    // The app goes first, while everything its services refer to still exists. read_timeout is
    // declared after app and would otherwise end before it.
    ~AppWithHost() { app.reset(); }

    void frame() { ui.frame([&](gui::Frame& f) { app->update(f); }); }
    bool frames_until(const std::function<bool()>& done) {
        return session_support::eventually([&] {
            frame();
            return done();
        });
    }
    bool click(std::string_view label) { return ui.click(label, [&](gui::Frame& f) { app->update(f); }); }
    bool connect() {
        app->connect(ui.context, "123456789", "123456", false);
        if (!frames_until([&] { return app->session != nullptr; })) return false;
        frame();
        frame();
        return true;
    }

    testing_support::TempFolder data;
    testing_support::ScopedEnv data_env;
    session_support::Environment environment;
    fake_host::Host host;
    testing_support::UiHarness ui{ImVec2(1280, 800)};
    std::unique_ptr<app::App> app;
    // The read time-out given to the session's connection as it connects (0: none).
    std::chrono::milliseconds read_timeout{0};
};

}  // namespace session_ui_support
