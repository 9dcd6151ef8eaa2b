// Decodes arbitrary bytes as H.264 access units with a fresh decoder and converts every picture
// to RGB: the path a host's Video messages take. The input is split into units at each 0xFF 0xFE
// pair so that one input can hold parameter sets and pictures in separate units.
#include <cstdint>
#include <span>
#include <vector>

#include "session/video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoder = session::VideoDecoder::create();
    if (!decoder) return 0;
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
