// The remote screen's pictures through the real decoder: at full size in RGB without a target, made
// at their size on screen with one, made again on their own thread when that size changes, never
// over a newer picture, and at full size for the assistant while the decoder holds the picture.
#include "session/video_pictures.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "h264_stream.h"
#include "recording/recorder.h"
#include "session/state.h"

namespace {

using namespace std::chrono_literals;
using session::Frame;
using session::PictureTarget;
using session::PixelOrder;

// What the scaling thread delivered, waited for.
struct Delivered {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Frame> frames;

    session::ScreenPictures::Deliver deliver() {
        return [this](Frame frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
            arrived.notify_all();
        };
    }
    // Waits up to `wait` for delivery number `count`.
    bool until(std::size_t count, std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, wait, [&] { return frames.size() >= count; });
    }
};

class ScreenPicturesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto coded = h264_stream::encode_test_stream(640, 360, 3);
        ASSERT_TRUE(coded.has_value()) << coded.error();
        units = std::move(*coded);
        auto made = session::VideoReceiver::create(protocol::StatsReporter::default_clock(), pictures);
        ASSERT_TRUE(made.has_value()) << made.error();
        receiver.emplace(std::move(*made));
    }
    Frame next() {
        auto step = receiver->handle({640, 360, units[sent].keyframe, units[sent].data}, recorder);
        ++sent;
        EXPECT_TRUE(step.frame.has_value());
        return step.frame ? std::move(*step.frame) : Frame{};
    }
    // The picture `picture` as the scaler makes it at `width` × `height`, from a decoder of its own.
    std::vector<std::uint8_t> scaled(std::size_t picture, std::uint32_t width, std::uint32_t height, PixelOrder order) {
        auto decoder = session::VideoDecoder::create();
        EXPECT_TRUE(decoder.has_value());
        std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
        for (std::size_t k = 0; k <= picture; ++k) {
            auto decoded = decoder->decode(units[k].data);
            if (k == picture && decoded && *decoded) {
                session::PictureScaler scaler;
                scaler.scale(**decoded, {out.data(), std::size_t(width) * 4, width, height, order});
            }
        }
        return out;
    }

    Delivered delivered;
    std::shared_ptr<session::ScreenPictures> pictures = std::make_shared<session::ScreenPictures>(delivered.deliver());
    std::optional<session::VideoReceiver> receiver;
    recording::Recorder recorder;
    std::vector<h264_stream::Unit> units;
    std::size_t sent = 0;
};

TEST_F(ScreenPicturesTest, WithoutATargetPicturesAreFullSizeRgbAndWithOneAtTheirSizeOnScreen) {
    const Frame full = next();
    EXPECT_FALSE(full.sized());
    EXPECT_EQ(full.rgb.size(), 640u * 360 * 3);

    pictures->set_target(PictureTarget{320, 200, PixelOrder::Bgra});
    // The picture held is made again for the new size and delivered.
    ASSERT_TRUE(delivered.until(1));
    const Frame again = delivered.frames[0];
    EXPECT_EQ(again.shown, (session::ShownSize{320, 180}));
    EXPECT_GT(again.serial, full.serial);
    EXPECT_EQ(std::vector<std::uint8_t>(again.pixels.begin(), again.pixels.end()), scaled(0, 320, 180, PixelOrder::Bgra));

    const Frame sized = next();
    EXPECT_TRUE(sized.sized());
    EXPECT_TRUE(sized.rgb.empty());
    EXPECT_EQ(sized.width, 640u);
    EXPECT_EQ(sized.shown, (session::ShownSize{320, 180}));
    EXPECT_EQ(sized.order, PixelOrder::Bgra);
    EXPECT_GT(sized.serial, again.serial);
    EXPECT_EQ(std::vector<std::uint8_t>(sized.pixels.begin(), sized.pixels.end()), scaled(1, 320, 180, PixelOrder::Bgra));
}

TEST_F(ScreenPicturesTest, APictureIsMadeAgainOnlyWhenItsSizeOnScreenChanges) {
    pictures->set_target(PictureTarget{1092, 700, PixelOrder::Rgba});
    (void)next();
    // Another area that fits the picture at the same size, and the same target again: nothing.
    pictures->set_target(PictureTarget{1092, 650, PixelOrder::Rgba});
    pictures->set_target(PictureTarget{1092, 650, PixelOrder::Rgba});
    EXPECT_FALSE(delivered.until(1, 300ms));
    // Another size, then back to full size for a GPU: each made again.
    pictures->set_target(PictureTarget{1920, 1080, PixelOrder::Rgba});
    ASSERT_TRUE(delivered.until(1));
    EXPECT_EQ(delivered.frames[0].shown, (session::ShownSize{1920, 1080}));
    pictures->set_target(std::nullopt);
    ASSERT_TRUE(delivered.until(2));
    EXPECT_FALSE(delivered.frames[1].sized());
    EXPECT_EQ(delivered.frames[1].rgb.size(), 640u * 360 * 3);
}

TEST_F(ScreenPicturesTest, APictureTheDecoderNoLongerHoldsIsNeitherMadeAgainNorGivenToTheAssistant) {
    const Frame full = next();
    auto held = pictures->full_size();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->rgb, full.rgb);

    // A unit that fails to decode: the decoder's picture may have changed under it.
    const auto failed = receiver->handle({640, 360, false, {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0x12, 0x34}}, recorder);
    EXPECT_FALSE(failed.frame.has_value());
    pictures->set_target(PictureTarget{320, 200, PixelOrder::Rgba});
    EXPECT_FALSE(delivered.until(1, 300ms));
    EXPECT_FALSE(pictures->full_size().has_value());
}

TEST(SessionStateFrames, APictureNeverReplacesANewerOne) {
    session::SessionState state;
    auto frame = [](std::uint64_t serial) {
        Frame made;
        made.width = serial;
        made.serial = serial;
        return made;
    };
    state.offer_frame(frame(5));
    state.offer_frame(frame(3));  // made before 5, delivered after it
    ASSERT_TRUE(state.frame.has_value());
    EXPECT_EQ(state.frame->serial, 5u);
    // Taken by the window: an older one still doesn't come back.
    state.frame.reset();
    state.offer_frame(frame(4));
    EXPECT_FALSE(state.frame.has_value());
    state.offer_frame(frame(6));
    EXPECT_EQ(state.frame->serial, 6u);
    // A picture without a serial always goes.
    state.offer_frame(frame(0));
    EXPECT_EQ(state.frame->serial, 0u);
}

}  // namespace
