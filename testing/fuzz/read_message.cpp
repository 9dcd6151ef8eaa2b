// Decodes arbitrary bytes as one Message. A body that decodes must encode back to the bytes it
// was read from, with the size pass agreeing. Read as a FileChunk view, the same bytes give what
// read_message gives: the same error, the same piece (its bytes a view into the input), or
// nothing for any other message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    auto message = protocol::read_message(body);
    auto piece = protocol::read_file_chunk(body);
    if (!piece) {
        if (message || message.error() != piece.error()) std::abort();
    } else if (*piece) {
        const auto* chunk = message ? message->get<protocol::Message::FileChunk>() : nullptr;
        const protocol::FileChunkView& view = **piece;
        if (chunk == nullptr || chunk->id != view.id || view.data.data() < data ||
            view.data.data() + view.data.size() > data + size ||
            !std::equal(view.data.begin(), view.data.end(), chunk->data.begin(), chunk->data.end()))
            std::abort();
    } else if (message && message->is<protocol::Message::FileChunk>()) {
        std::abort();
    }
    if (!message) return 0;
    const protocol::Bytes encoded = protocol::encode_message(*message);
    if (encoded.size() != protocol::encoded_size(*message) || encoded.size() > size ||
        std::memcmp(encoded.data(), data, encoded.size()) != 0)
        std::abort();
    return 0;
}
