// The remote screen's pictures on their way from the decoder to the window: converted to RGB at
// full size for a window whose graphics adapter scales them (a GPU), or converted and scaled in
// one pass to the size the window shows them at, for a window drawn by the processor (a CPU
// adapter), where the adapter's filtering of a full-size picture every frame would cost more than
// decoding it. When that size changes (the window or its panels), the newest picture is scaled
// again on a thread of its own, from the decoder's picture, as long as the decoder still holds it:
// neither the receive thread nor the UI thread waits for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "session/video.h"
#include "session/video_scale.h"

namespace session {

// Where the window wants its pictures: the area they are fitted into, in the window's pixels, and
// the byte order of its pixels.
struct PictureTarget {
    float area_width = 0;
    float area_height = 0;
    PixelOrder order = PixelOrder::Rgba;
    bool operator==(const PictureTarget&) const = default;
};

class ScreenPictures {
public:
    // `deliver` hands a picture scaled again to the window (from the scaling thread).
    using Deliver = std::function<void(Frame)>;
    explicit ScreenPictures(Deliver deliver = {});
    ~ScreenPictures();
    ScreenPictures(const ScreenPictures&) = delete;
    ScreenPictures& operator=(const ScreenPictures&) = delete;

    // UI thread: the window's target from now on (none: full-size RGB pictures). When the newest
    // picture's size on screen changes with it, that picture is scaled again and delivered.
    void set_target(std::optional<PictureTarget> target);
    std::optional<PictureTarget> target() const;

    // Receive thread. The decoder's pictures are read only under this lock: it is held from
    // before a decode until the picture is converted.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(pictures_mutex_); }
    // The decoder is about to decode: its last picture may change under it from now on.
    void forget(const std::unique_lock<std::mutex>& held);
    // The decoder's new picture, kept for scaling again until the next forget, and converted for
    // the current target.
    Frame make(const std::unique_lock<std::mutex>& held, const I420View& picture);

    // The newest picture converted at full size to RGB (the assistant's view of the screen), or
    // none when the decoder no longer holds it. Not for the UI thread: it may wait for a decode.
    std::optional<Frame> full_size();

private:
    Frame convert(const I420View& picture, const std::optional<PictureTarget>& target);
    void run();

    Deliver deliver_;
    std::mutex pictures_mutex_;
    std::optional<I420View> last_;  // the decoder's newest picture, while it holds it
    PictureScaler scaler_;
    std::uint64_t serial_ = 0;
    // What the last picture made was converted for.
    ShownSize made_;
    PixelOrder made_order_ = PixelOrder::Rgba;

    mutable std::mutex target_mutex_;
    std::condition_variable wake_;
    std::optional<PictureTarget> target_;
    bool rescale_ = false;
    bool stopping_ = false;
    std::thread worker_;  // started with the first target
};

}  // namespace session
