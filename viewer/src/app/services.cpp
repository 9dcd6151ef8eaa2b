// The services the App uses in the real program.
#include "app/services.h"

#include "app/player.h"
#include "app/session.h"

#include "audio_engine.h"
#include "desktop.h"
#include "secret.h"
#include "threads.h"

namespace app {

namespace {

DeviceNames list_devices() {
    audio::DeviceLists lists = audio::list_devices();
    return {std::move(lists.microphones), std::move(lists.speakers)};
}

}  // namespace

EarlyDeviceLists::EarlyDeviceLists(std::function<DeviceNames()> lister)
    : lister_(lister ? std::move(lister) : std::function<DeviceNames()>(list_devices)) {}

void EarlyDeviceLists::list() { (void)take(); }

DeviceNames EarlyDeviceLists::take() {
    // Held while listing, so that a take() during the worker's listing waits for it; a listing
    // that fails leaves the next caller to list again.
    std::lock_guard guard(lock_);
    if (!lists_) lists_ = lister_();
    return *lists_;
}

Services real_services(std::shared_ptr<EarlyDeviceLists> early) {
    Services services;
    services.connect = [](ConnectRequest request) { return connect_session(std::move(request)); };
    if (early) {
        services.list_devices = [early] { return early->take(); };
    } else {
        services.list_devices = list_devices;
    }
    services.check_crash_marker = [] { return audio::check_crash_marker("viewer"); };
    services.protect = [](std::string_view text) { return secret::protect(text); };
    services.unprotect = [](std::string_view stored) { return secret::unprotect(stored); };
    services.open_folder = [](const std::filesystem::path& folder) { platform::desktop::open_with_default_handler(folder); };
    services.start_worker = spawn_worker;
    services.pick_files = [](const platform::desktop::PickerRequest& request) {
        return platform::desktop::pick_files(request);
    };
    services.open_player = [](const std::filesystem::path& path) { return open_player(path); };
    return services;
}

}  // namespace app
