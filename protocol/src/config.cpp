#include "config.h"

#include <cstdlib>

#include "known_folders.h"

namespace protocol {

std::filesystem::path data_path(std::string_view file_name) {
    if (const char* folder = std::getenv("VARNHOLT_DATA_DIR")) return std::filesystem::path(folder) / file_name;
    if (auto config = platform::config_folder()) return *config / "Varnholt" / file_name;
    return std::filesystem::path(".") / "Varnholt" / file_name;
}

std::string default_server() { return VARNHOLT_SERVER_HOST ":21116"; }

}  // namespace protocol
