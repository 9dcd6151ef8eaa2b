// The Settings page: one column of titled cards. Its VOICE and RECORDING sections change the App's
// stores through the App's saves; ABOUT only reads the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "config.h"

namespace app {

struct App;

// The Settings page: its title and the column of sections.
void settings_page(App& app);
void voice_settings(App& app);
// A device list: "Default device" (no name) and then the names; picking writes `choice` at once.
// Disabled while `names` is empty.
void device_combo(std::string_view id, std::optional<std::string>& choice, const std::vector<std::string>& names);
void recording_settings(App& app);
// The About grid and "Open log folder".
void about_settings(const protocol::Config& config, const Services& services);
void about_grid(const protocol::Config& config);

}  // namespace app
