// The services the App uses in the real program.
#include "app.h"

#include "audio_engine.h"
#include "secret.h"

namespace app {

Services real_services() {
    Services services;
    // The session engine's connect sequence joins here when it lands; until then a connect
    // reports that it isn't available.
    services.connect = [](ConnectRequest) -> ConnectResult { return std::unexpected(std::string(no_connect_text)); };
    services.list_devices = [] {
        audio::DeviceLists lists = audio::list_devices();
        return std::pair(std::move(lists.microphones), std::move(lists.speakers));
    };
    services.check_crash_marker = [] { return audio::check_crash_marker("viewer"); };
    services.protect = [](std::string_view text) { return secret::protect(text); };
    return services;
}

}  // namespace app
