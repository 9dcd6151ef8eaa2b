// The screen snapshot's JPEG with libturbojpeg.
#include <algorithm>
#include <memory>

#include <turbojpeg.h>

#include "ai_io.h"

namespace ai::snapshot {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::uint64_t width, std::uint64_t height,
                                                                  std::span<const std::uint8_t> rgb, int quality) {
    std::unique_ptr<void, HandleDeleter> handle(tjInitCompress());
    if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    // The JPEG header holds 16-bit sizes; anything larger is refused by the encoder as well.
    const auto w = static_cast<int>(std::min<std::uint64_t>(width, 0xffff + 1));
    const auto h = static_cast<int>(std::min<std::uint64_t>(height, 0xffff + 1));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle.get(), rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
    if (failed != 0) return std::unexpected(std::string(tjGetErrorStr2(handle.get())));
    return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

}  // namespace ai::snapshot
