// Numbered pictures through the real coder and decoder, drawn into a window-sized screenshot at
// the scales the benchmarks show them (smaller and larger than the picture, with bands around
// it), are found there and give back their numbers.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "numbered_stream.h"
#include "session/video.h"

namespace {

using testing_support::Picture;
using testing_support::Pixel;

// The RGB picture scaled by `scale` (bilinear, as a renderer draws it) into a black window of
// `window_width` × `window_height` at (left, top).
Picture draw_into_window(const session::PixelBytes& rgb, std::uint32_t width, std::uint32_t height, double scale,
                         int window_width, int window_height, int left, int top) {
    Picture shot{window_width, window_height, std::string(std::size_t(window_width) * window_height * 3, '\0')};
    const int drawn_width = int(std::lround(width * scale)), drawn_height = int(std::lround(height * scale));
    auto texel = [&](int x, int y, int channel) {
        x = std::clamp(x, 0, int(width) - 1);
        y = std::clamp(y, 0, int(height) - 1);
        return double(rgb[(std::size_t(y) * width + std::size_t(x)) * 3 + std::size_t(channel)]);
    };
    for (int y = 0; y < drawn_height; ++y) {
        for (int x = 0; x < drawn_width; ++x) {
            const double u = (x + 0.5) / scale - 0.5, v = (y + 0.5) / scale - 0.5;
            const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
            const double fx = u - x0, fy = v - y0;
            for (int c = 0; c < 3; ++c) {
                const double top_row = texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx;
                const double bottom_row = texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx;
                shot.pixels[(std::size_t(top + y) * window_width + std::size_t(left + x)) * 3 + std::size_t(c)] =
                    char(std::lround(top_row * (1 - fy) + bottom_row * fy));
            }
        }
    }
    return shot;
}

struct Case {
    std::uint32_t width, height;
    double scale;
};

TEST(NumberedStream, DecodedPicturesShowTheirNumbersAtEveryScale) {
    const Case cases[] = {{640, 360, 1.75}, {1280, 720, 0.84}, {1920, 1080, 0.55}, {1920, 1080, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.scale);
        const std::uint32_t numbers[] = {0, 1, 2, 1365, 2730, numbered_stream::max_number};
        // Units 0 … max_number would take long to code; the numbers are coded in a stream of
        // their own, each picture after the keyframe.
        auto encoder = h264_stream::Encoder::create(c.width, c.height);
        ASSERT_TRUE(encoder) << encoder.error();
        auto decoder = session::VideoDecoder::create();
        ASSERT_TRUE(decoder) << decoder.error();
        for (std::uint32_t number : numbers) {
            auto unit = encoder->encode(numbered_stream::picture(c.width, c.height, number), number == 0);
            ASSERT_TRUE(unit) << unit.error();
            auto decoded = decoder->decode(unit->data);
            ASSERT_TRUE(decoded && *decoded) << "no picture for " << number;
            session::PixelBytes rgb(std::size_t(c.width) * c.height * 3);
            session::i420_to_rgb(**decoded, rgb);

            const int window_width = int(c.width * c.scale) + 60, window_height = int(c.height * c.scale) + 100;
            const Picture shot = draw_into_window(rgb, c.width, c.height, c.scale, window_width, window_height, 30, 50);
            auto placed = numbered_stream::find(shot, c.width, c.height);
            ASSERT_TRUE(placed);
            EXPECT_NEAR(placed->left, 30, 1);
            EXPECT_NEAR(placed->top, 50, 1);
            EXPECT_NEAR(placed->width, c.width * c.scale, 2);
            const int row = numbered_stream::cell_row(*placed, c.width, c.height);
            const auto read = numbered_stream::read([&](int x) { return shot.at(x, row); }, *placed, c.width);
            EXPECT_EQ(read, std::optional<std::uint32_t>(number));
        }
    }
}

TEST(NumberedStream, APictureWithoutTheStripOrWithDamagedCellsGivesNoNumber) {
    const std::uint32_t width = 640, height = 360;
    // A screenshot of something else: black with a grey square.
    Picture other{200, 100, std::string(200 * 100 * 3, '\0')};
    EXPECT_FALSE(numbered_stream::find(other, width, height));

    // The cells of 5, read as they are and with one cell flipped: then the complement no longer
    // matches.
    const numbered_stream::Placement placed{0, 0, int(width), int(height)};
    const h264_stream::I420Picture picture = numbered_stream::picture(width, height, 5);
    const int row = numbered_stream::cell_row(placed, width, height);
    auto cells = [&](std::optional<int> flip) {
        return [&, flip](int x) {
            const bool white = (picture.y[std::size_t(row) * width + std::size_t(x)] > 128) != (flip == x);
            return white ? Pixel{255, 255, 255} : Pixel{0, 0, 0};
        };
    };
    EXPECT_EQ(numbered_stream::read(cells(std::nullopt), placed, width), std::optional<std::uint32_t>(5));
    EXPECT_FALSE(numbered_stream::read(cells(numbered_stream::cell_column(placed, width, 3)), placed, width));
}

}  // namespace
