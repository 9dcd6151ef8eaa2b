// Where this computer's machine id is kept.
#pragma once

#include <filesystem>
#include <vector>

namespace platform {

// The machine-id files in the order they are tried: /etc/machine-id, then
// /var/lib/dbus/machine-id.
std::vector<std::filesystem::path> machine_id_files();

}  // namespace platform
