// HKDF with HMAC-SHA256 (RFC 5869), written on libsodium's HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "error.h"
#include "message.h"

namespace protocol {

using Prk = std::array<std::uint8_t, 32>;

// The pseudo-random key; an empty salt stands for 32 zero bytes.
Prk hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// `length` bytes of output keying material; more than 255 * 32 bytes fails with Other "hkdf".
Result<Bytes> hkdf_expand(const Prk& prk, std::span<const std::uint8_t> info, std::size_t length);

// Extract, then expand.
Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                          std::span<const std::uint8_t> info, std::size_t length);

}  // namespace protocol
