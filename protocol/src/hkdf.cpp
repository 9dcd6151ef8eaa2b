#include "hkdf.h"

#include <algorithm>

#include <sodium.h>

namespace protocol {

Prk hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    // HMAC pads its key with zeros to the block size, so an empty salt equals 32 zero bytes.
    static constexpr std::uint8_t no_key = 0;
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, salt.empty() ? &no_key : salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
    Prk prk;
    crypto_auth_hmacsha256_final(&state, prk.data());
    sodium_memzero(&state, sizeof state);
    return prk;
}

Result<Bytes> hkdf_expand(const Prk& prk, std::span<const std::uint8_t> info, std::size_t length) {
    constexpr std::size_t hash_length = crypto_auth_hmacsha256_BYTES;
    if (length > 255 * hash_length) return fail(ErrorKind::Other, "hkdf");
    Bytes okm;
    okm.reserve(length);
    std::uint8_t block[hash_length] = {};
    std::size_t block_length = 0;
    for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        crypto_auth_hmacsha256_update(&state, block, block_length);
        crypto_auth_hmacsha256_update(&state, info.data(), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block);
        sodium_memzero(&state, sizeof state);
        block_length = hash_length;
        const std::size_t take = std::min(hash_length, length - okm.size());
        okm.insert(okm.end(), block, block + take);
    }
    sodium_memzero(block, sizeof block);
    return okm;
}

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                          std::span<const std::uint8_t> info, std::size_t length) {
    Prk prk = hkdf_extract(salt, ikm);
    auto okm = hkdf_expand(prk, info, length);
    sodium_memzero(prk.data(), prk.size());
    return okm;
}

}  // namespace protocol
