// The outside services the App and its pages use beyond their stores (the connect sequence, the
// sound system, protected secrets, the player, the desktop, worker threads); tests replace them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/provider.h"
#include "app/knowledge_workers.h"
#include "app/unsaved.h"
#include "app/views.h"

namespace app {

using DeviceNames = std::pair<std::vector<std::string>, std::vector<std::string>>;

struct Services {
    // A secret in its stored, protected form, or back from it; absent when that can't be done.
    using Protect = std::function<std::optional<std::string>(std::string_view)>;
    using OpenPlayer = std::function<PlayerResult(const std::filesystem::path&)>;
    using OpenFolder = std::function<void(const std::filesystem::path&)>;

    // The connect sequence; runs on the connect thread.
    std::function<ConnectResult(ConnectRequest)> connect;
    // The audio device names (microphones, speakers); two empty lists when listing fails.
    std::function<DeviceNames()> list_devices;
    // The device named by a start marker left by a run that died while opening it.
    std::function<std::optional<std::string>()> check_crash_marker;
    // The stored, protected form of a secret ("dpapi:" + hex); absent when it can't be protected.
    Protect protect;
    // The secret back from its protected form; absent when it can't be read (another user's key,
    // damaged text).
    Protect unprotect;
    // Opens the player on a recording file.
    OpenPlayer open_player;
    // Shows a folder in the desktop's file manager; never blocks, failures are ignored.
    OpenFolder open_folder;
    // Starts a short unnamed worker thread, detached; false when no thread could be started.
    StartWorker start_worker;
    // The desktop's file picker for several files; it blocks, so it runs on a worker thread.
    PickFiles pick_files;
    // Where the fixed AI services are and the time-outs of their requests.
    ai::provider::Endpoints ai_endpoints;
    // The clock that times the saves again of stores whose save failed (the monotonic clock when
    // empty).
    UnsavedStores::Clock store_clock;
};

// The audio device lists, listed on a worker of their own as soon as the window exists and taken
// when the App first needs them (App::take_device_lists), which waits for a listing under way:
// the listing (the sound system's start among it) runs beside the start instead of before the
// first frame, and is done long before anyone opens the settings or a session.
class EarlyDeviceLists {
public:
    // `lister` lists (the system's devices when empty).
    explicit EarlyDeviceLists(std::function<DeviceNames()> lister = {});
    // Lists the devices, once (on the window's worker).
    void list();
    // The lists, once a listing under way has ended; listed here when none has begun (or the one
    // before failed).
    DeviceNames take();

private:
    std::function<DeviceNames()> lister_;
    std::mutex lock_;
    std::optional<DeviceNames> lists_;
};

// The program's own services; with `early`, the device lists are taken from it.
Services real_services(std::shared_ptr<EarlyDeviceLists> early = nullptr);

}  // namespace app
