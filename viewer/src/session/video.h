// The video path of a session: H.264 access units decoded with OpenH264, pictures converted to
// RGB, and the statistics lines of the receive loop and the session window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/pixels.h"
#include "message.h"
#include "session/video_guard.h"
#include "stats.h"

class ISVCDecoder;

namespace recording {
class Recorder;
}

namespace session {

class ScreenPictures;

// One decoded picture in planar YUV 4:2:0: a luma plane of width × height samples and two chroma
// planes of ceil(width / 2) × ceil(height / 2), each with its own row stride. The planes belong to
// whoever produced the view (the decoder keeps them until its next call).
struct I420View {
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::size_t y_stride = 0;
    std::size_t u_stride = 0;
    std::size_t v_stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An allocator whose elements are left uninitialised when a vector grows: a picture buffer is
// written whole by the conversion, so zeroing it first would be a wasted pass over it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Picture bytes; resize leaves new bytes unset.
using PixelBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

using PixelOrder = gui::PixelOrder;

// A picture's size on screen, in whole pixels.
struct ShownSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const ShownSize&) const = default;
};

// The newest picture handed to the window, of the decoded picture's width × height: as
// width × height × 3 bytes, rows top to bottom, each pixel R, G, B; or, for a window that shows
// pictures at the size it draws them (a CPU adapter), converted and scaled to `shown` in
// `pixels`, 4 bytes a pixel in `order`, rows packed (and `rgb` empty).
struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    PixelBytes rgb;
    ShownSize shown;
    PixelOrder order = PixelOrder::Rgba;
    PixelBytes pixels;
    // Frames made later have larger serials: a picture scaled again never replaces a newer one.
    std::uint64_t serial = 0;
    bool sized() const { return !shown.empty(); }
    bool operator==(const Frame&) const = default;
};

// The conversion kernels. `Auto` takes the fastest one this processor runs; every kernel gives
// the same bytes. A kernel the processor lacks falls back to the best one below it.
enum class Kernel { Auto, Portable, Avx2, Avx512 };
bool kernel_available(Kernel kernel);

// Converts a picture to RGB with limited-range BT.601 (f32 arithmetic, each chroma term added
// with one fused multiply-add, clamped to 0..255 and truncated). `rgb` must hold exactly
// width × height × 3 bytes; pixel (x, y) starts at byte (y × width + x) × 3.
void i420_to_rgb(const I420View& picture, std::span<std::uint8_t> rgb, Kernel kernel = Kernel::Auto);

// An OpenH264 decoder with the library's default decoding parameters, handed only the units its
// ParameterSetGuard admits. Move-only; destroying it releases the decoder.
class VideoDecoder {
public:
    static std::expected<VideoDecoder, std::string> create();

    VideoDecoder(VideoDecoder&& other) noexcept
        : decoder_(std::exchange(other.decoder_, nullptr)), guard_(std::move(other.guard_)) {}
    VideoDecoder& operator=(VideoDecoder&& other) noexcept;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder();

    // Decodes one access unit: a picture (valid until the next call), absent while the decoder
    // needs more data, or the error text. Frames still buffered inside the decoder are flushed
    // out once when the unit itself gave none. A unit whose sequence parameter sets differ from
    // those the decoder holds starts it over first (as reset does); one that the guard refuses
    // gives its error without reaching the decoder.
    std::expected<std::optional<I420View>, std::string> decode(std::span<const std::uint8_t> unit);

    // Starts over as a new decoder would, on the same decoder: the parameter sets, reference
    // pictures and buffered frames of what it decoded so far are forgotten. On an error (the
    // text) the decoder can't be used until a reset succeeds.
    std::expected<void, std::string> reset();

private:
    explicit VideoDecoder(ISVCDecoder* decoder) : decoder_(decoder) {}
    void release() noexcept;
    ISVCDecoder* decoder_ = nullptr;
    ParameterSetGuard guard_;
};

// What the receive loop must do after one Video message.
struct VideoStep {
    // A new picture for SessionState's `frame` (then a repaint).
    std::optional<Frame> frame;
    // The unit failed to decode: queue one KeyframeRequest.
    bool request_keyframe = false;
};

// The receive loop's private video state: decoder, "video received" statistics, first-frame flag.
class VideoReceiver {
public:
    using Clock = protocol::StatsReporter::Clock;

    // Creates the decoder; its error text goes into "Video decoder failed to start: {}". Pictures
    // are made by `pictures` (for the window's target), or at full size in RGB without it.
    static std::expected<VideoReceiver, std::string> create(Clock clock = protocol::StatsReporter::default_clock(),
                                                            std::shared_ptr<ScreenPictures> pictures = nullptr);

    // Handles one Video message: records it, counts it, logs the first-frame line, decodes and
    // times it, reports the statistics when due, then converts a picture or asks for a keyframe.
    VideoStep handle(const protocol::Message::Video& video, recording::Recorder& recorder);

    protocol::StatsReporter& stats() { return stats_; }

private:
    VideoReceiver(VideoDecoder decoder, Clock clock, std::shared_ptr<ScreenPictures> pictures);

    VideoDecoder decoder_;
    std::shared_ptr<ScreenPictures> pictures_;
    Clock clock_;
    protocol::StatsReporter stats_;
    bool first_frame_ = true;
};

// "{name}={value}" for each counter, in order, values written by protocol::format_number.
std::vector<std::string> format_counters(std::span<const std::pair<std::string_view, double>> counters);

// When the reporter's interval has passed: one DEBUG line with the counters (and, for the video
// line, frame rate, decode time and bit rate), the counters emptied and a new period begun.
void report_video_stats(protocol::StatsReporter& stats);
void report_stats(protocol::StatsReporter& stats);

}  // namespace session
