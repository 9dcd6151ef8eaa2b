/*
 * Builds factories of H.264 video: each factory call makes its own encoder and returns a source
 * that draws, encodes and hands over the next test picture.
 */
#include <memory>

#include "fake_host.h"
#include "h264_stream.h"

namespace fake_host {

std::function<VideoSource()> h264_video(std::uint32_t width, std::uint32_t height) {
    return [width, height]() -> VideoSource {
        auto encoder = h264_stream::Encoder::create(width, height);
        if (!encoder) {
            // A failed creation surfaces only when the source is called: each call then returns
            // the same stored message.
            return [error = encoder.error()](bool) -> std::expected<VideoFrame, std::string> {
                return std::unexpected(error);
            };
        }
        // Shared, because a VideoSource must be copyable and the encoder is not.
        auto shared = std::make_shared<h264_stream::Encoder>(std::move(*encoder));
        // Copies of a source share the encoder, but each copy counts index for itself.
        return [shared, width, height, index = std::uint32_t{0}](bool keyframe) mutable
               -> std::expected<VideoFrame, std::string> {
            auto unit = shared->encode(h264_stream::test_picture(width, height, index++), keyframe);
            if (!unit) return std::unexpected(unit.error());
            return VideoFrame{width, height, unit->keyframe, std::move(unit->data)};
        };
    };
}

}  // namespace fake_host
