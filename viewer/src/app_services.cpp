// The services the App uses in the real program.
#include "app.h"

namespace app {

Services real_services() {
    Services services;
    // The session engine's connect sequence, the audio device list, the audio start guard and
    // the protection of remembered passwords join here as their modules land; until then a
    // connect reports that it isn't available and the lists are empty.
    services.connect = [](ConnectRequest) -> ConnectResult { return std::unexpected(std::string(no_connect_text)); };
    services.list_devices = [] { return std::pair<std::vector<std::string>, std::vector<std::string>>(); };
    services.check_crash_marker = []() -> std::optional<std::string> { return std::nullopt; };
    services.protect = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return services;
}

}  // namespace app
