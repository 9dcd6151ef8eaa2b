// Decodes arbitrary bytes as a ServerMsg, with the viewer's decoder and with the full one. A
// body the full decoder accepts must encode back to the bytes it was read from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    auto viewer = protocol::decode_server_msg(body);
    auto full = protocol::decode_server_msg_full(body);
    // The viewer's decoder reads less, so it accepts whatever the full decoder accepts.
    if (full && !viewer) std::abort();
    if (full) {
        const protocol::Bytes encoded = protocol::encode_server_msg(*full);
        if (encoded.size() != protocol::encoded_size(*full) || encoded.size() > size ||
            std::memcmp(encoded.data(), data, encoded.size()) != 0)
            std::abort();
    }
    return 0;
}
