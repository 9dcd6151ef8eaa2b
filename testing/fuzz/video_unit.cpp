// Decodes arbitrary bytes as H.264 access units and converts every picture to RGB: the path a
// host's Video messages take. The input is split into units at each 0xFF 0xFE pair so that one
// input can hold parameter sets and pictures in separate units. One decoder serves every input,
// reset before each, so that no input sees what an earlier one left in it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "session/video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::optional<session::VideoDecoder> decoder;
    if (!decoder) {
        auto created = session::VideoDecoder::create();
        if (!created) return 0;
        decoder.emplace(std::move(*created));
    } else if (!decoder->reset()) {
        decoder.reset();
        return 0;
    }
    std::span<const std::uint8_t> rest(data, size);
    std::vector<std::uint8_t> rgb;
    while (true) {
        std::size_t cut = 0;
        while (cut + 1 < rest.size() && !(rest[cut] == 0xFF && rest[cut + 1] == 0xFE)) ++cut;
        const bool last = cut + 1 >= rest.size();
        const auto unit = last ? rest : rest.first(cut);
        auto picture = decoder->decode(unit);
        if (picture && picture->has_value()) {
            const session::I420View& view = **picture;
            rgb.assign(std::size_t{view.width} * view.height * 3, 0);
            session::i420_to_rgb(view, rgb);
        }
        if (last) break;
        rest = rest.subspan(cut + 2);
    }
    return 0;
}
