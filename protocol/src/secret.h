// Secrets on disk and the device's credentials: the "dpapi:" text form of protected secrets, the
// password key that stands for a permanent password, the access-code test and the machine
// fingerprint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine_id.h"
#include "user_key.h"

// Hexadecimal text of bytes: the form stored secrets, password keys and fingerprints are written in.
namespace protocol {

// Two lower-case hexadecimal digits per byte, in order; no bytes give an empty text.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Reads the text as pairs of hexadecimal digits (either case), the first digit of a pair being
// the high half; a pair with any other character, or a last single character, gives absent.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace protocol

namespace secret {

// Labels that keep the two digests apart from any other use of SHA-256.
inline constexpr std::string_view password_key_label = "varnholt-password-v1:";
inline constexpr std::string_view fingerprint_label = "varnholt-fingerprint-v1:";
inline constexpr std::string_view protected_prefix = "dpapi:";
inline constexpr int password_key_rounds = 100'000;

// "dpapi:" and the lower-case hex of the text's bytes protected for the current user; absent
// when the user's key can't be had.
std::optional<std::string> protect(std::string_view text,
                                   const std::filesystem::path& key_file = platform::user_key_path());

// The secret back from its protected form; absent for a text without the prefix (never passed
// through), an odd length, a non-hex character, another user's key, damaged bytes or a secret
// that isn't UTF-8.
std::optional<std::string> unprotect(std::string_view stored,
                                     const std::filesystem::path& key_file = platform::user_key_path());

// 64 lower-case hex digits: SHA-256 of label + id + ":" + password, then 100,000 times SHA-256 of
// the digest followed by the password.
std::string password_key(std::string_view id, std::string_view password);

// True when the text, without surrounding white space, is exactly six ASCII digits.
bool is_access_code(std::string_view text);

// SHA-256 (hex) of the fingerprint label and the trimmed machine id from the first of `files`
// that holds one; empty when none does.
std::string machine_fingerprint(std::span<const std::filesystem::path> files);
std::string machine_fingerprint();

}  // namespace secret
