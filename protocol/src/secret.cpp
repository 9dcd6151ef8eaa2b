/*
 * Turns secrets into text that can be stored or compared, and some of it back again. protect seals
 * the bytes under the user's key and writes a prefix plus hex; unprotect takes the same steps
 * backwards and gives absent at the first one that fails. password_key and machine_fingerprint go
 * one way only: both are SHA-256 digests written by the same hex_encode, and device_auth sends the
 * fingerprint along with the device's id and secret.
 */
#include "secret.h"

#include <sodium.h>

#include "config.h"
#include "crash.h"
#include "storage.h"
#include "unicode.h"

namespace secret {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// sodium_init may be called again once the library is set up (it then gives 1), so each digest
// function calls this first and only a negative result counts as failure.
void ensure_sodium() {
    if (sodium_init() < 0) applog::panic("libsodium could not be initialised");
}

}  // namespace

std::optional<std::string> protect(std::string_view text, const std::filesystem::path& key_file) {
    auto sealed = platform::protect_for_user(bytes_of(text), key_file);
    if (!sealed) return std::nullopt;
    return std::string(protected_prefix) + protocol::hex_encode(*sealed);
}

std::optional<std::string> unprotect(std::string_view stored, const std::filesystem::path& key_file) {
    // The prefix is six characters long, an even number, so an odd total length means that the hex
    // after it is odd too.
    if (stored.size() < protected_prefix.size() || !stored.starts_with(protected_prefix) || stored.size() % 2 != 0)
        return std::nullopt;
    auto sealed = protocol::hex_decode(stored.substr(protected_prefix.size()));
    if (!sealed) return std::nullopt;
    auto plain = platform::unprotect_for_user(*sealed, key_file);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    // The bytes have been copied into `text` by now, so this buffer is wiped before its memory is
    // given back.
    sodium_memzero(plain->data(), plain->size());
    if (!unicode::is_valid(text)) return std::nullopt;
    return text;
}

std::string password_key(std::string_view id, std::string_view password) {
    ensure_sodium();
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, bytes_of(password_key_label).data(), password_key_label.size());
    crypto_hash_sha256_update(&state, bytes_of(id).data(), id.size());
    crypto_hash_sha256_update(&state, bytes_of(":").data(), 1);
    crypto_hash_sha256_update(&state, bytes_of(password).data(), password.size());
    crypto_hash_sha256_final(&state, digest);
    // Each round needs the digest of the round before, so the rounds can't be skipped or run side
    // by side. Changing the label, the order or the number of rounds changes every key, and keys
    // made earlier no longer match.
    for (int round = 0; round < password_key_rounds; ++round) {
        crypto_hash_sha256_init(&state);
        crypto_hash_sha256_update(&state, digest, sizeof digest);
        crypto_hash_sha256_update(&state, bytes_of(password).data(), password.size());
        crypto_hash_sha256_final(&state, digest);
    }
    std::string key = protocol::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
    // The digest is the key in binary and the state has taken in the password. sodium_memzero is
    // used because a plain memset of memory that isn't read again may be optimised away.
    sodium_memzero(digest, sizeof digest);
    sodium_memzero(&state, sizeof state);
    return key;
}

bool is_access_code(std::string_view text) {
    std::string_view code = unicode::trim(text);
    // Measured after trimming: " 123456 " passes, while "123 456" has seven characters and fails.
    if (code.size() != 6) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string machine_fingerprint(std::span<const std::filesystem::path> files) {
    for (const auto& file : files) {
        auto text = protocol::read_text_file(file);
        // A file that can't be read, isn't UTF-8 or is blank only passes the turn to the next, so
        // the order of `files` decides which id is used.
        if (!text) continue;
        std::string_view id = unicode::trim(*text);
        if (id.empty()) continue;
        ensure_sodium();
        std::string input = std::string(fingerprint_label) + std::string(id);
        std::uint8_t digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256(digest, bytes_of(input).data(), input.size());
        return protocol::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
    }
    return "";
}

std::string machine_fingerprint() {
    const auto files = platform::machine_id_files();
    return machine_fingerprint(files);
}

}  // namespace secret

namespace protocol {

// The fingerprint is worked out anew on each call, which reads the machine id files, and is empty
// when none of them holds an id.
DeviceAuth Config::device_auth() const { return DeviceAuth{device_id, device_secret, secret::machine_fingerprint()}; }

}  // namespace protocol

namespace protocol {

namespace {

constexpr char digits[] = "0123456789abcdef";

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high half comes first: 0xAF gives 10, then 15, so "af".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    // The even length is also what keeps text[i + 1] inside the text in the loop below.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit_value(text[i]);
        int low = digit_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "3f" high is 3 and low is 15, so 48 | 15 gives 63.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace protocol
