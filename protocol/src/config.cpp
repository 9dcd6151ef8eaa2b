/*
 * Loads and saves the settings record as JSON in a data folder, and makes up a device identity
 * when a caller asks for one and the stored one doesn't pass the check. Loading runs the text
 * through a table of field readers bound to the record, falls back to defaults when the file can't
 * be used, and may then write the file anew. A stored setting is named twice, in the reader table
 * and in the JSON builder, so a new one has to be added to both.
 */
#include "config.h"

#include <sodium.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "applog.h"
#include "crash.h"
#include "json_read.h"
#include "known_folders.h"
#include "storage.h"

namespace protocol {

namespace {

// viewer.json holds the device secret: only its owner may read it.
constexpr mode_t config_file_mode = 0600;

// A byte that isn't UTF-8 (a device name can hold one) is written as U+FFFD.
std::string json_string(const std::string& text) {
    // The default error handler would throw on a byte that isn't UTF-8. The result carries its own
    // quotes and escapes, so callers put it into the text as it is.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The field readers hold a reference to `config`, so it must outlive the returned reader. The
// server address has no entry here; the loader sets it.
json_read::ReaderPtr config_reader(Config& config) {
    using json_read::Field;
    using json_read::Need;
    return json_read::record(
        "Config",
        {
            Field{"device_id", Need::Optional, [&config] { return json_read::string(config.device_id); }},
            Field{"device_secret", Need::Optional, [&config] { return json_read::string(config.device_secret); }},
            Field{"mic_on", Need::Optional, [&config] { return json_read::boolean(config.mic_on); }},
            Field{"speaker_on", Need::Optional, [&config] { return json_read::boolean(config.speaker_on); }},
            Field{"audio_input", Need::Optional, [&config] { return json_read::optional_string(config.audio_input); }},
            Field{"audio_output", Need::Optional,
                  [&config] { return json_read::optional_string(config.audio_output); }},
            Field{"password_key", Need::Optional,
                  [&config] { return json_read::optional_string(config.password_key); }},
            Field{"start_minimized", Need::Optional, [&config] { return json_read::boolean(config.start_minimized); }},
            Field{"allow_ai", Need::Optional, [&config] { return json_read::boolean(config.allow_ai); }},
        },
        json_read::Forms::ObjectOnly);
}

// Only the length of the id is checked, not that its nine bytes are digits.
bool has_valid_identity(const Config& config) { return config.device_id.size() == 9 && !config.device_secret.empty(); }

void make_identity(Config& config) {
    // A repeated call returns 1, which is no failure, so only a negative result ends here.
    if (sodium_init() < 0) applog::panic("libsodium could not be initialised");
    // The random part runs from 0 to 899999999, so the id lies between 100000000 and 999999999:
    // nine digits without a leading zero, as has_valid_identity requires.
    config.device_id = fmt::format("{}", 100000000u + randombytes_uniform(900000000u));
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    config.device_secret.clear();
    // Two digits a byte, with the leading zero kept (10 becomes "0a"), so 32 bytes always give 64
    // characters.
    for (unsigned char byte : bytes) config.device_secret += fmt::format("{:02x}", byte);
}

}  // namespace

std::filesystem::path data_path(std::string_view file_name) {
    // A variable that is set but empty still counts: the path is then the bare file name, relative
    // to the working directory.
    if (const char* folder = std::getenv("VARNHOLT_DATA_DIR")) return std::filesystem::path(folder) / file_name;
    if (auto config = platform::config_folder()) return *config / "Varnholt" / file_name;
    return std::filesystem::path(".") / "Varnholt" / file_name;
}

std::string default_server() { return VARNHOLT_SERVER_HOST ":21116"; }

Result<std::string> Config::to_json() const {
    try {
        std::vector<std::string> members;
        // An empty id or secret is left out, as is an unset password key further down, while an
        // unset audio device is written as null.
        if (!device_id.empty()) members.push_back(fmt::format("\"device_id\": {}", json_string(device_id)));
        if (!device_secret.empty()) members.push_back(fmt::format("\"device_secret\": {}", json_string(device_secret)));
        members.push_back(fmt::format("\"mic_on\": {}", mic_on));
        members.push_back(fmt::format("\"speaker_on\": {}", speaker_on));
        members.push_back(fmt::format("\"audio_input\": {}", audio_input ? json_string(*audio_input) : "null"));
        members.push_back(fmt::format("\"audio_output\": {}", audio_output ? json_string(*audio_output) : "null"));
        if (password_key) members.push_back(fmt::format("\"password_key\": {}", json_string(*password_key)));
        members.push_back(fmt::format("\"start_minimized\": {}", start_minimized));
        members.push_back(fmt::format("\"allow_ai\": {}", allow_ai));
        std::string text = "{";
        // The comma goes before each member but the first, so none trails: two members give "{", a
        // line feed and the first, then a comma, a line feed and the second.
        for (std::size_t i = 0; i < members.size(); ++i) text += fmt::format("{}\n  {}", i == 0 ? "" : ",", members[i]);
        text += "\n}";
        return text;
    } catch (const std::exception& e) {
        return fail(ErrorKind::Other, e.what());
    }
}

Result<void> Config::save(std::string_view file_name) const {
    const std::filesystem::path path = data_path(file_name);
    // The folder has to be there before the file can be written into it; a failure here leaves an
    // existing file untouched.
    if (auto made = create_folders(path.parent_path()); !made) return made;
    Result<std::string> text = to_json();
    if (!text) return fail(ErrorKind::Other, text.error().text);
    return write_file_atomic(path, *text, config_file_mode);
}

Config Config::load(std::string_view file_name, bool make_identity_if_invalid, std::optional<IoError>* write_error) {
    const std::filesystem::path path = data_path(file_name);
    remove_stale_temporaries(path);
    Config config;
    std::optional<std::string> damage;  // why an existing file couldn't be used
    if (Result<std::string> text = read_text_file(path)) {
        json_read::Result<void> parsed = json_read::parse(*text, config_reader(config));
        if (!parsed) {
            // The readers write straight into the record, so a parse that fails midway can leave
            // some fields set. Starting over gives plain defaults instead of a mixture.
            config = Config();
            damage = parsed.error().text();
        }
    } else if (text.error().kind != ErrorKind::NotFound) {
        // A missing file is the normal first start and isn't damage; any other read error is.
        damage = text.error().text;
    }
    config.server = default_server();

    std::error_code ignored;
    const bool existed = std::filesystem::exists(path, ignored);

    // A damaged file alone doesn't cause a write: unless a new identity is made too, the defaults
    // are returned and the file stays as it is.
    bool write = !existed;
    if (make_identity_if_invalid && !has_valid_identity(config)) {
        make_identity(config);
        write = true;
    }
    if (write) {
        // A damaged file is kept beside the new one, never silently replaced.
        if (existed && damage && !set_aside_bad(path, *damage)) return config;
        Result<std::string> text = config.to_json();
        Result<void> written = text ? write_file_atomic(path, *text, config_file_mode) : Result<void>(std::unexpected(text.error()));
        // The record is returned even when the write failed, so the caller can run on with it.
        if (!written && write_error) *write_error = written.error();
    }
    return config;
}

}  // namespace protocol
