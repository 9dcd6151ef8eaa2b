// Decodes arbitrary bytes as one Message. A body that decodes must encode back to the bytes it
// was read from, with the size pass agreeing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = protocol::read_message(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    const protocol::Bytes encoded = protocol::encode_message(*message);
    if (encoded.size() != protocol::encoded_size(*message) || encoded.size() > size ||
        std::memcmp(encoded.data(), data, encoded.size()) != 0)
        std::abort();
    return 0;
}
