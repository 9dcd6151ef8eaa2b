// Protection of secrets for the current user: XChaCha20-Poly1305 under a per-user 32-byte key
// kept outside the data folder, made on first use. Protected bytes are a version byte (1), a
// 24-byte nonce and the ciphertext with its 16-byte tag. Another user (another key) or damaged
// bytes can't be opened.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

using UserKey = std::array<std::uint8_t, 32>;

// $XDG_DATA_HOME/varnholt/user.key (an absolute XDG_DATA_HOME), else
// ~/.local/share/varnholt/user.key; empty when neither can be had.
std::filesystem::path user_key_path();

// Reads the key file; with `create` a missing key is made (folders 0700, file 0600), safely
// against another process making it at the same moment. A file that isn't exactly 32 bytes is
// an error and is left as it is.
std::expected<UserKey, std::string> load_user_key(const std::filesystem::path& key_file, bool create);

// Seals the bytes under the user's key (making the key on first use); absent when the key can't
// be had.
std::optional<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> plain,
                                                          const std::filesystem::path& key_file = user_key_path());

// Opens bytes sealed by protect_for_user under the same key; absent for another key, damaged
// bytes, another version or no key.
std::optional<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> sealed,
                                                            const std::filesystem::path& key_file = user_key_path());

}  // namespace platform
