// The data folder and the shared settings record (viewer.json).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "server_msg.h"

namespace protocol {

// The data folder joined with `file_name`: $VARNHOLT_DATA_DIR as it stands, else the user's
// configuration folder joined with "Varnholt", else "./Varnholt". Creates nothing.
std::filesystem::path data_path(std::string_view file_name);

// The built-in rendezvous server address, "<host>:21116".
std::string default_server();

struct Config {
    std::string server = default_server();  // in memory only
    std::string device_id;
    std::string device_secret;
    bool mic_on = false;
    bool speaker_on = true;
    std::optional<std::string> audio_input;
    std::optional<std::string> audio_output;
    std::optional<std::string> password_key;
    bool start_minimized = true;
    bool allow_ai = true;

    // Reads the record from the data folder; never fails (see the loader's rules). When the file
    // had to be written (missing, or a new identity) and that failed, `write_error` (when given)
    // receives the error: the record then lives in memory only until a save succeeds.
    static Config load(std::string_view file_name, bool make_identity, std::optional<IoError>* write_error = nullptr);
    // Writes the whole record to the data folder.
    Result<void> save(std::string_view file_name) const;
    // The pretty JSON text of the file.
    Result<std::string> to_json() const;
    // The credentials for the rendezvous server (the fingerprint worked out afresh).
    DeviceAuth device_auth() const;

    bool operator==(const Config&) const = default;
};

}  // namespace protocol
