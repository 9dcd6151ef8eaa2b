/*
 * Converts each decoded picture for the window on the receive thread, and converts the newest one
 * again on a worker thread when the window's target changes. pictures_mutex_ guards the kept
 * picture, the scaler and what was last made; target_mutex_ guards the target and the worker's
 * flags. make takes the second while its caller holds the first, so code here must not take them
 * the other way round. The receive thread's order is hold, forget, decode, make.
 */
#include "session/video_pictures.h"

#include "threads.h"

namespace session {

ScreenPictures::ScreenPictures(Deliver deliver) : deliver_(std::move(deliver)) {}

ScreenPictures::~ScreenPictures() {
    {
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep; the join then waits out a conversion or delivery under way.
        std::lock_guard lock(target_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void ScreenPictures::set_target(std::optional<PictureTarget> target) {
    {
        std::lock_guard lock(target_mutex_);
        if (target == target_) return;
        target_ = target;
        rescale_ = true;
        if (!worker_.joinable() && deliver_) worker_ = protocol::spawn("screen-scale", [this] { run(); });
    }
    wake_.notify_one();
}

std::optional<PictureTarget> ScreenPictures::target() const {
    std::lock_guard lock(target_mutex_);
    return target_;
}

void ScreenPictures::forget(const std::unique_lock<std::mutex>&) { last_.reset(); }

Frame ScreenPictures::make(const std::unique_lock<std::mutex>&, const I420View& picture) {
    last_ = picture;
    return convert(picture, target());
}

Frame ScreenPictures::convert(const I420View& picture, const std::optional<PictureTarget>& target) {
    Frame frame;
    frame.width = picture.width;
    frame.height = picture.height;
    // Counted under pictures_mutex_, so a later conversion has the higher number even if the
    // worker's frame is delivered after it.
    frame.serial = ++serial_;
    const ShownSize shown =
        target ? shown_size(target->area_width, target->area_height, picture.width, picture.height) : ShownSize{};
    if (shown.empty()) {
        frame.rgb.resize(std::size_t(picture.width) * picture.height * 3);
        i420_to_rgb(picture, frame.rgb);
    } else {
        frame.shown = shown;
        frame.order = target->order;
        frame.pixels.resize(std::size_t(shown.width) * shown.height * 4);
        scaler_.scale(picture, {frame.pixels.data(), std::size_t(shown.width) * 4, shown.width, shown.height, frame.order});
    }
    made_ = shown;
    made_order_ = frame.order;
    return frame;
}

std::optional<Frame> ScreenPictures::full_size() {
    std::lock_guard lock(pictures_mutex_);
    if (!last_) return std::nullopt;
    Frame frame;
    frame.width = last_->width;
    frame.height = last_->height;
    frame.rgb.resize(std::size_t(last_->width) * last_->height * 3);
    i420_to_rgb(*last_, frame.rgb);
    return frame;
}

void ScreenPictures::run() {
    for (;;) {
        std::optional<PictureTarget> target;
        {
            std::unique_lock lock(target_mutex_);
            wake_.wait(lock, [this] { return rescale_ || stopping_; });
            if (stopping_) return;
            // One flag covers every change since the last pass; a change made from here on sets it
            // again and brings another pass.
            rescale_ = false;
            target = target_;
        }
        std::optional<Frame> frame;
        {
            std::lock_guard lock(pictures_mutex_);
            if (last_) {
                const ShownSize shown =
                    target ? shown_size(target->area_width, target->area_height, last_->width, last_->height) : ShownSize{};
                // Only a picture whose size on screen changed is scaled again.
                if (shown != made_ || (target && !shown.empty() && target->order != made_order_)) frame = convert(*last_, target);
            }
        }
        // Called with neither mutex held, so a slow delivery holds up no decode.
        if (frame) deliver_(std::move(*frame));
    }
}

}  // namespace session
