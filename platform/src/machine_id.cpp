/*
 * Gives a fixed list without checking that either file exists.
 */
#include "machine_id.h"

namespace platform {

std::vector<std::filesystem::path> machine_id_files() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

}  // namespace platform
