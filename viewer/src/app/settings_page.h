// The Settings page: one column of titled cards. Its sections edit the records they are given and
// the page saves the App's store that changed, in the same frame; ABOUT only reads the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "app/views.h"
#include "config.h"

namespace app {

struct App;

// The Settings page: its title and the column of sections.
void settings_page(App& app);
// The VOICE section: the microphone and the speaker lists, editing `choice`; true when the user
// changed it in this frame.
bool voice_settings(const std::vector<std::string>& microphones, const std::vector<std::string>& speakers,
                    AudioChoices& choice);
// A device list: "Default device" (no name) and then the names; picking writes `choice` at once.
// Disabled while `names` is empty.
void device_combo(std::string_view id, std::optional<std::string>& choice, const std::vector<std::string>& names);
// The RECORDING section: the automatic-recording switch and where recordings go; true when the
// user switched it in this frame.
bool recording_settings(bool& auto_record);
// The About grid and "Open log folder".
void about_settings(const protocol::Config& config, const Services& services);
void about_grid(const protocol::Config& config);

}  // namespace app
