/*
 * Checks the video path from an encoded H.264 unit to RGB pixels, along with the statistics lines
 * and the recording it feeds. The conversion tests compare the available kernels byte for byte
 * with a scalar formula. The receiver tests encode small test streams, pass each unit to a
 * receiver in order, and look at the step it returns (a frame, a keyframe request or neither), its
 * counters and the captured log. Time comes from a clock moved by hand, so reporting periods are
 * exact and decode times read as zero. Order matters in the streams: a unit that is not a keyframe
 * decodes only after the units before it.
 */
#include "session/video.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h264_stream.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "recording/recorder.h"
#include "session/pictures.h"
#include "session/support.h"

namespace {

using session::I420View;
using session::Kernel;

// The conversion exactly as the formula states it, one pixel at a time.
std::array<std::uint8_t, 3> reference_pixel(int y, int u, int v) {
    // Clamping comes before the cast because converting an out-of-range float to a byte is
    // undefined. The cast truncates: Y 126 with neutral chroma gives 110 × 1.1643835 ≈ 128.08, so
    // 128.
    auto byte = [](float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); };
    const float luma = static_cast<float>(y - 16) * 1.1643835f;
    const float uf = static_cast<float>(u - 128);
    const float vf = static_cast<float>(v - 128);
    // Green adds the U term first and the V term second, each fused and so rounded once. The tests
    // compare exact bytes, so swapping the two or splitting a multiply from its add could move a
    // value across a whole number and fail a kernel.
    return {byte(std::fmaf(vf, 1.5960267f, luma)), byte(std::fmaf(vf, -0.81296754f, std::fmaf(uf, -0.39176223f, luma))),
            byte(std::fmaf(uf, 2.017232f, luma))};
}

// Lists the portable kernel, then those vector kernels this machine reports as available, because
// running instructions the processor lacks would end the test process. On a machine without them
// the tests still pass but cover the portable code alone.
std::vector<Kernel> kernels() {
    std::vector<Kernel> all = {Kernel::Portable};
    for (Kernel vector : {Kernel::Avx2, Kernel::Avx512}) {
        if (session::kernel_available(vector)) {
            all.push_back(vector);
        }
    }
    return all;
}

std::string kernel_label(Kernel kernel) {
    switch (kernel) {
        case Kernel::Avx2: return "avx2";
        case Kernel::Avx512: return "avx512";
        default: return "portable";
    }
}

// Planes in vectors of exactly their size, so that a read past a plane is an error under ASan.
struct Planes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t y_stride = 0;
    std::size_t c_stride = 0;
    std::vector<std::uint8_t> y, u, v;

    // The last row carries no padding, so a kernel may not assume a full stride there. For 33 × 9
    // with padding 5 the luma stride is 38 and the plane holds 38 × 8 + 33 = 337 bytes; chroma has
    // 5 rows of 17 samples with stride 22, so 22 × 4 + 17 = 105 bytes. Both dimensions must be at
    // least 1, since h - 1 wraps around for zero.
    Planes(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
        : width(w), height(h), y_stride(w + padding), c_stride((w + 1) / 2 + padding) {
        const std::size_t chroma_rows = (h + 1) / 2;
        y.resize(y_stride * (h - 1) + w);
        u.resize(c_stride * (chroma_rows - 1) + (w + 1) / 2);
        v.resize(u.size());
    }
    I420View view() const { return {y.data(), u.data(), v.data(), y_stride, c_stride, c_stride, width, height}; }
    int y_at(std::uint32_t x, std::uint32_t row) const { return y[row * y_stride + x]; }
    // Each chroma sample serves a block of 2 × 2 pixels, so both coordinates are halved rounding
    // down: pixels (4, 2) and (5, 3) both read sample (2, 1).
    int u_at(std::uint32_t x, std::uint32_t row) const { return u[(row / 2) * c_stride + x / 2]; }
    int v_at(std::uint32_t x, std::uint32_t row) const { return v[(row / 2) * c_stride + x / 2]; }
};

// Covers all 256 × 256 × 256 inputs, so a kernel that rounds differently for even one combination
// is found. V is constant within a picture and changes between pictures.
TEST(VideoConversion, EveryKernelMatchesTheFormulaForEveryYuvCombination) {
    // One picture per V: 65,536 columns walk through every (U, Y) pair, two rows sharing chroma.
    constexpr std::uint32_t width = 65536;
    Planes planes(width, 2);
    for (std::uint32_t x = 0; x < width; ++x) {
        planes.y[x] = planes.y[width + x] = static_cast<std::uint8_t>(x % 256);
    }
    for (std::uint32_t cx = 0; cx < width / 2; ++cx) {
        // Column x must see U = x / 256. Its chroma sample is cx = x / 2, hence cx / 128. Column
        // 1000 has Y 1000 % 256 = 232 and reads sample 500, which holds 500 / 128 = 3, the same as
        // 1000 / 256.
        planes.u[cx] = static_cast<std::uint8_t>(cx / 128);
    }
    std::vector<std::uint8_t> expected(width * 3);
    std::vector<std::uint8_t> rgb(width * 2 * 3);
    for (int v = 0; v < 256; ++v) {
        std::fill(planes.v.begin(), planes.v.end(), static_cast<std::uint8_t>(v));
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto pixel = reference_pixel(static_cast<int>(x % 256), static_cast<int>(x / 256), v);
            std::copy(pixel.begin(), pixel.end(), expected.begin() + 3 * x);
        }
        for (Kernel kernel : kernels()) {
            // The buffer is shared by all kernels and V values. Overwriting it stops pixels a
            // kernel failed to write from passing on the results of the kernel before it.
            std::fill(rgb.begin(), rgb.end(), 0xAB);
            session::i420_to_rgb(planes.view(), rgb, kernel);
            for (int row = 0; row < 2; ++row) {
                const auto* out = rgb.data() + row * width * 3;
                if (!std::equal(expected.begin(), expected.end(), out)) {
                    // Turns the first differing byte back into its inputs. Offset 3001 is column
                    // 1000, channel 1 (green), so the message names Y 232 and U 3.
                    const auto at = std::mismatch(expected.begin(), expected.end(), out).first - expected.begin();
                    const auto x = static_cast<std::uint32_t>(at / 3);
                    FAIL() << kernel_label(kernel) << ": Y " << x % 256 << " U " << x / 256 << " V " << v << " channel "
                           << at % 3 << " gives " << int(out[at]) << ", expected " << int(expected[at]);
                }
            }
        }
    }
}

// Pins a few results as literal numbers, so that a mistake in the reference formula itself can't
// go unnoticed. In the clamping case luma is 239 × 1.1643835 ≈ 278.3; red and blue pass 255, while
// green loses about 49.8 for U and 103.3 for V and ends at 125.
TEST(VideoConversion, NamedColours) {
    struct Case {
        const char* what;
        std::uint8_t y, u, v;
        std::array<std::uint8_t, 3> rgb;
    };
    const Case cases[] = {
        {"black", 16, 128, 128, {0, 0, 0}},
        {"white", 235, 128, 128, {255, 255, 255}},
        {"below black clamps to 0", 0, 128, 128, {0, 0, 0}},
        {"red and blue clamp at 255", 255, 255, 255, {255, 125, 255}},
        {"mid grey", 126, 128, 128, {128, 128, 128}},
    };
    for (const Case& c : cases) {
        for (Kernel kernel : kernels()) {
            Planes planes(1, 1);
            planes.y = {c.y};
            planes.u = {c.u};
            planes.v = {c.v};
            std::vector<std::uint8_t> rgb(3);
            session::i420_to_rgb(planes.view(), rgb, kernel);
            EXPECT_EQ((std::array{rgb[0], rgb[1], rgb[2]}), c.rgb) << c.what << " with " << kernel_label(kernel);
            EXPECT_EQ((std::array{rgb[0], rgb[1], rgb[2]}), reference_pixel(c.y, c.u, c.v)) << c.what;
        }
    }
}

TEST(VideoConversion, OddSizesAndStridesUseTheChromaSampleAtHalfTheCoordinates) {
    struct Case {
        std::uint32_t width, height;
        std::size_t padding;
    };
    // Widths around the vector kernels' blocks (16 and 32 pixels) and the room their wide stores
    // need before a row's end.
    const Case cases[] = {{1, 1, 0},  {2, 1, 0},  {1, 3, 0},  {3, 3, 0},   {15, 7, 0},  {16, 2, 0},   {17, 5, 0},
                          {18, 3, 0}, {31, 1, 0}, {33, 9, 5}, {37, 3, 0},  {38, 2, 3},  {47, 4, 16},  {64, 3, 1},
                          {69, 4, 0}, {70, 3, 2}, {101, 67, 7}, {1920, 3, 0}, {1921, 3, 0}};
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        Planes planes(c.width, c.height, c.padding);
        for (auto* plane : {&planes.y, &planes.u, &planes.v}) {
            for (auto& sample : *plane) {
                sample = static_cast<std::uint8_t>(random());
            }
        }
        for (Kernel kernel : kernels()) {
            std::vector<std::uint8_t> rgb(std::size_t{c.width} * c.height * 3);
            session::i420_to_rgb(planes.view(), rgb, kernel);
            for (std::uint32_t row = 0; row < c.height; ++row) {
                for (std::uint32_t x = 0; x < c.width; ++x) {
                    const auto expected = reference_pixel(planes.y_at(x, row), planes.u_at(x, row), planes.v_at(x, row));
                    // The output rows are packed without padding, whatever strides the planes
                    // have, so the pixel index uses the width and not y_stride.
                    const std::size_t at = (std::size_t{row} * c.width + x) * 3;
                    ASSERT_EQ((std::array{rgb[at], rgb[at + 1], rgb[at + 2]}), expected)
                        << c.width << "x" << c.height << " +" << c.padding << " at (" << x << ", " << row << ") with "
                        << kernel_label(kernel);
                }
            }
        }
    }
}

// ---- decoding ----

// A clock the test moves by hand.
struct FakeClock {
    // Shared, so that the functions handed out and copies of the clock all see one time. A
    // function keeps the value alive by itself and may outlive the FakeClock it came from. advance
    // can be const because it changes the shared value and not the pointer.
    std::shared_ptr<std::atomic<std::int64_t>> nanos = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    session::VideoReceiver::Clock function() const {
        return [n = nanos] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(n->load())); };
    }
    void advance(std::chrono::nanoseconds by) const { *nanos += by.count(); }
};

protocol::Message::Video video_of(const h264_stream::Unit& unit, std::uint32_t width = 0, std::uint32_t height = 0) {
    return {width, height, unit.keyframe, unit.data};
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed encode is
// reported here and gives an empty list, which a caller's check of the size then turns into the
// end of the test.
std::vector<h264_stream::Unit> stream(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
    auto units = h264_stream::encode_test_stream(width, height, count);
    EXPECT_TRUE(units.has_value()) << units.error();
    return units ? std::move(*units) : std::vector<h264_stream::Unit>{};
}

// The positions of the NAL units of an Annex B stream (start of each unit's payload after its
// start code) and their types.
std::vector<std::pair<std::size_t, int>> nal_units(const std::vector<std::uint8_t>& data) {
    std::vector<std::pair<std::size_t, int>> found;
    // The bound leaves room for the header byte after the start code. A four-byte start code
    // matches at its second zero, so both forms give the same position: in 0 0 0 1 0x65 the match
    // is at 1, the unit starts at 4 and its type is 0x65 & 0x1F = 5. Adding 2, plus the loop's own
    // step, moves on to that header byte.
    for (std::size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            found.emplace_back(i + 3, data[i + 3] & 0x1F);
            i += 2;
        }
    }
    return found;
}


using session_support::luma_of;

TEST(VideoDecoder, AResetForgetsTheStreamAndDecodesAsANewDecoderDoes) {
    const auto units = stream(96, 64, 2);
    ASSERT_EQ(units.size(), 2u);
    auto decoder = session::VideoDecoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    // decode can fail, or succeed without a picture. value_or folds the failure into "no picture",
    // so this line requires a picture and the check after the reset accepts either outcome.
    ASSERT_TRUE(decoder->decode(units[0].data).value_or(std::nullopt).has_value());
    ASSERT_TRUE(decoder->decode(units[1].data).value_or(std::nullopt).has_value());

    // The picture after the keyframe needs the parameter sets and the picture before it.
    ASSERT_TRUE(decoder->reset().has_value());
    EXPECT_FALSE(decoder->decode(units[1].data).value_or(std::nullopt).has_value());

    // Resets again because the decoder has just been given a unit it couldn't use, and the
    // comparison with a new decoder has to start from an empty state.
    ASSERT_TRUE(decoder->reset().has_value());
    auto fresh = session::VideoDecoder::create();
    ASSERT_TRUE(fresh.has_value());
    for (const auto& unit : units) {
        const auto reset_picture = decoder->decode(unit.data);
        const auto fresh_picture = fresh->decode(unit.data);
        ASSERT_TRUE(reset_picture && reset_picture->has_value());
        ASSERT_TRUE(fresh_picture && fresh_picture->has_value());
        EXPECT_EQ(luma_of(**reset_picture), luma_of(**fresh_picture));
    }
}

// Gives each test its own recorder, on which no recording is started, and its own clock at the
// starting time. Receivers made within one test share that clock.
class VideoReceiverTest : public ::testing::Test {
protected:
    recording::Recorder recorder;
    FakeClock clock;

    session::VideoReceiver make() {
        auto receiver = session::VideoReceiver::create(clock.function());
        EXPECT_TRUE(receiver.has_value()) << receiver.error();
        return std::move(*receiver);
    }
};

TEST_F(VideoReceiverTest, DecodesAStreamIntoRgbFramesOfTheDecodersSizeAndTheBarsColours) {
    // 200 × 120 is not a multiple of the 16 × 16 macroblocks H.264 codes in, so the coded picture
    // is larger than the visible one. The frame must have the visible size.
    for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{320, 240}, {200, 120}, {64, 48}}) {
        auto receiver = make();
        const auto units = stream(width, height, 8);
        ASSERT_EQ(units.size(), 8u);
        EXPECT_TRUE(units[0].keyframe);
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The message's own size fields are not what the frame takes.
            const auto step = receiver.handle(video_of(units[i], 7, 5), recorder);
            ASSERT_TRUE(step.frame.has_value()) << width << "x" << height << " unit " << i;
            EXPECT_FALSE(step.request_keyframe);
            EXPECT_EQ(step.frame->width, width);
            EXPECT_EQ(step.frame->height, height);
            ASSERT_EQ(step.frame->rgb.size(), std::size_t{width} * height * 3);
            session_support::expect_bars(*step.frame, 12);
        }
    }
}

TEST_F(VideoReceiverTest, ACorruptUnitAsksForOneKeyframeAndTheNextKeyframeResynchronises) {
    auto receiver = make();
    auto encoder = h264_stream::Encoder::create(160, 96);
    ASSERT_TRUE(encoder.has_value());
    auto keyframe = encoder->encode(h264_stream::test_picture(160, 96, 0), true);
    ASSERT_TRUE(keyframe.has_value());
    ASSERT_TRUE(receiver.handle(video_of(*keyframe), recorder).frame.has_value());

    // Garbage where a picture should be: a slice header naming parameter sets that don't exist.
    h264_stream::Unit corrupt;
    corrupt.data = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const auto failed = receiver.handle(video_of(corrupt), recorder);
    EXPECT_TRUE(failed.request_keyframe);
    EXPECT_FALSE(failed.frame.has_value());
    EXPECT_EQ(receiver.stats().get("decode_errors"), 1.0);

    auto again = encoder->encode(h264_stream::test_picture(160, 96, 1), true);
    ASSERT_TRUE(again.has_value());
    const auto recovered = receiver.handle(video_of(*again), recorder);
    EXPECT_FALSE(recovered.request_keyframe);
    ASSERT_TRUE(recovered.frame.has_value());
    session_support::expect_bars(*recovered.frame, 12);
    // Still 1: decoding the keyframe added no error, and since the clock never moves here, no
    // report has emptied the counters.
    EXPECT_EQ(receiver.stats().get("decode_errors"), 1.0);
}

TEST_F(VideoReceiverTest, AUnitWithoutAPictureChangesNothingButIsCounted) {
    auto receiver = make();
    const auto units = stream(96, 64, 1);
    ASSERT_EQ(units.size(), 1u);
    // Only the parameter sets of the keyframe: the decoder waits for more.
    const auto nals = nal_units(units[0].data);
    // Type 5 is a slice of a keyframe picture; what precedes it in the unit is kept.
    const auto slice = std::find_if(nals.begin(), nals.end(), [](const auto& nal) { return nal.second == 5; });
    ASSERT_NE(slice, nals.end());
    h264_stream::Unit parameters;
    // The found position lies after the start code, so 4 is taken off to drop the slice's
    // four-byte start code too. With the slice header at offset 40, the first 36 bytes remain.
    parameters.data.assign(units[0].data.begin(), units[0].data.begin() + static_cast<std::ptrdiff_t>(slice->first - 4));
    const auto step = receiver.handle(video_of(parameters), recorder);
    EXPECT_FALSE(step.frame.has_value());
    EXPECT_FALSE(step.request_keyframe);
    // The frames counter counts the units handled, not the pictures decoded: this one gave no
    // picture and is still counted.
    EXPECT_EQ(receiver.stats().get("frames"), 1.0);
    EXPECT_EQ(receiver.stats().get("bytes"), static_cast<double>(parameters.data.size()));
    EXPECT_EQ(receiver.stats().get("decode_errors"), 0.0);
}

// The line takes its size from the message and not from a decoded picture, which is why a unit
// that can't be decoded still logs 1920x1080. Its 3000 bytes are 2.93 units of 1024, written as 2
// because the fraction is dropped. The good units that follow must not log a line of their own.
TEST_F(VideoReceiverTest, TheFirstFrameLineIsLoggedOnceEvenWhenTheFirstUnitFails) {
    auto receiver = make();
    const auto units = stream(96, 64, 2);
    h264_stream::Unit corrupt;
    corrupt.data.assign(3000, 0x5A);
    testing_support::LogCapture log;
    receiver.handle(video_of(corrupt, 1920, 1080), recorder);
    receiver.handle(video_of(units[0], 96, 64), recorder);
    receiver.handle(video_of(units[1], 96, 64), recorder);
    EXPECT_EQ(log.count("INFO ", "first video frame: 1920x1080, 2 KB"), 1);
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("first video frame: 96x64")));
    EXPECT_THAT(log.text(), ::testing::ContainsRegex("DEBUG \\[-\\] video decode error \\(.+\\); asking for a keyframe\n"));
}

// The report is made while a unit is handled, after its frame and bytes are counted but before its
// decode error is. So the unit arriving at 10 s is in the totals while its error falls into the
// next period. Four units in 10 s give 0.4 fps, and decode_ms is 0 because the clock stands still
// during decoding.
TEST_F(VideoReceiverTest, StatisticsLineEveryTenSecondsWithCountersInOrderOfFirstUse) {
    auto receiver = make();
    const auto units = stream(96, 64, 4);
    double bytes = 0;
    testing_support::LogCapture before;
    receiver.handle(video_of(units[0]), recorder);
    receiver.handle(video_of(units[1]), recorder);
    bytes += static_cast<double>(units[0].data.size() + units[1].data.size());
    clock.advance(std::chrono::milliseconds(9999));
    receiver.handle(video_of(units[2]), recorder);  // 9.999 s: no line yet
    bytes += static_cast<double>(units[2].data.size());
    EXPECT_THAT(before.text(), ::testing::Not(::testing::HasSubstr("stats (")));

    // Exactly 10 s after the start of the period: the line, which this unit is part of.
    clock.advance(std::chrono::milliseconds(1));
    h264_stream::Unit corrupt;
    corrupt.data = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF};
    testing_support::LogCapture at_ten;
    receiver.handle(video_of(corrupt), recorder);
    bytes += static_cast<double>(corrupt.data.size());
    const std::string expected = fmt::format(
        "video received stats (10s): frames=4 bytes={} keyframes=1 decode_ms=0 | 0.4 fps, decode 0.0 ms per frame, {:.0f} kbit/s",
        bytes, bytes * 8 / 10 / 1000);
    EXPECT_EQ(at_ten.count("DEBUG", expected), 1) << at_ten.text();

    // The error of the unit that triggered the report heads the next period.
    EXPECT_EQ(receiver.stats().get("decode_errors"), 1.0);
    EXPECT_EQ(receiver.stats().get("frames"), 0.0);
    clock.advance(std::chrono::seconds(12));
    testing_support::LogCapture next;
    receiver.handle(video_of(units[3]), recorder);
    // The second period starts at the first report, so it is 12 s long and not 22 s. decode_errors
    // comes first because it was the first counter used after the report, and keyframes is missing
    // because nothing in this period added to it.
    EXPECT_THAT(next.text(), ::testing::HasSubstr(fmt::format("video received stats (12s): decode_errors=1 frames=1 bytes={} decode_ms=0 | ",
                                                       units[3].data.size())));
}

// ---- statistics lines ----

struct Counter {
    std::string_view name;
    double value;
};

// Fills a reporter with a 10 s interval, moves the clock and returns what a single report logs.
// The reporter is made before the clock moves because its period counts from then, and the capture
// starts just before the report so that it holds nothing else.
std::string report_of(std::string_view name, std::vector<Counter> counters, std::chrono::nanoseconds elapsed, bool video) {
    FakeClock clock;
    protocol::StatsReporter stats(name, 10, clock.function());
    for (const auto& counter : counters) {
        stats.add(counter.name, counter.value);
    }
    clock.advance(elapsed);
    testing_support::LogCapture log;
    if (video) {
        session::report_video_stats(stats);
    } else {
        session::report_stats(stats);
    }
    return log.text();
}

TEST(StatsLines, Lines) {
    struct Case {
        const char* what;
        std::string_view name;
        std::vector<Counter> counters;
        std::chrono::nanoseconds elapsed;
        bool video;
        std::string expected;  // the line after the time and level, or "" for none
    };
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // The first case works out as 300 / 10 = 30.0 fps, 612.3 / 300 = 2.04 ms shown as 2.0, and
    // 1523456 × 8 / 10 / 1000 = 1218.8 kbit/s shown as 1219. Without frames the 5 ms are divided
    // by 1. The 14.6 s period is rounded to 15, not cut to 14. Counters keep the order in which
    // they were added.
    const Case cases[] = {
        {"the example period",
         "video received",
         {{"frames", 300}, {"keyframes", 1}, {"bytes", 1523456}, {"decode_ms", 612.3}},
         seconds(10),
         true,
         "video received stats (10s): frames=300 keyframes=1 bytes=1523456 decode_ms=612.3 | 30.0 fps, decode 2.0 ms per "
         "frame, 1219 kbit/s"},
        {"no frames: the divisor is at least 1",
         "video received",
         {{"decode_ms", 5}},
         seconds(10),
         true,
         "video received stats (10s): decode_ms=5 | 0.0 fps, decode 5.0 ms per frame, 0 kbit/s"},
        {"the plain line",
         "input sent",
         {{"moves", 120}, {"clicks", 4}, {"keys", 30}},
         seconds(10),
         false,
         "input sent stats (10s): moves=120 clicks=4 keys=30"},
        {"whole seconds of a longer period", "input sent", {{"keys", 12}}, milliseconds(14600), false,
         "input sent stats (15s): keys=12"},
        {"before the interval", "input sent", {{"keys", 1}}, milliseconds(9999), false, ""},
        {"no counters", "video received", {}, seconds(30), true, ""},
    };
    for (const Case& c : cases) {
        const std::string log = report_of(c.name, c.counters, c.elapsed, c.video);
        if (c.expected.empty()) {
            EXPECT_EQ(log, "") << c.what;
        } else {
            EXPECT_THAT(log, ::testing::EndsWith(" DEBUG [-] " + c.expected + "\n")) << c.what;
            // EndsWith alone would also accept extra lines before the expected one, so the single
            // line break is checked too.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what;
        }
    }
}

TEST(StatsLines, AReportEmptiesTheCountersAndStartsANewPeriod) {
    FakeClock clock;
    protocol::StatsReporter stats("input sent", 10, clock.function());
    stats.add("keys", 2);
    clock.advance(std::chrono::seconds(10));
    session::report_stats(stats);
    EXPECT_EQ(stats.get("keys"), 0.0);

    // A period with nothing counted writes nothing but still restarts the period.
    clock.advance(std::chrono::seconds(10));
    // Had this empty report not restarted the period, the last one would find 15 s elapsed and log
    // keys=1. With the restart it finds 5 s, below the interval, and logs nothing.
    session::report_stats(stats);
    stats.add("keys", 1);
    clock.advance(std::chrono::seconds(5));
    testing_support::LogCapture log;
    session::report_stats(stats);
    EXPECT_EQ(log.text(), "");
}

TEST(StatsLines, FormatCounters) {
    const std::vector<std::pair<std::string_view, double>> counters = {{"frames", 12.0}, {"decode_ms", 0.5}};
    EXPECT_THAT(session::format_counters(counters), ::testing::ElementsAre("frames=12", "decode_ms=0.5"));
    EXPECT_THAT(session::format_counters({}), ::testing::IsEmpty());
}

}  // namespace

namespace {

// The units after the empty one build on the first unit's picture, so their frames show that the
// empty unit neither ended the stream nor cleared the decoder's state.
TEST_F(VideoReceiverTest, AnEmptyUnitDoesNotStopLaterUnitsFromDecoding) {
    auto receiver = make();
    const auto units = stream(96, 64, 3);
    ASSERT_TRUE(receiver.handle(video_of(units[0]), recorder).frame.has_value());
    const auto empty = receiver.handle(protocol::Message::Video{96, 64, false, {}}, recorder);
    EXPECT_FALSE(empty.frame.has_value());
    EXPECT_FALSE(empty.request_keyframe);
    for (std::size_t i = 1; i < units.size(); ++i) {
        const auto step = receiver.handle(video_of(units[i]), recorder);
        EXPECT_TRUE(step.frame.has_value()) << i;
        EXPECT_FALSE(step.request_keyframe) << i;
    }
}

// One receiver goes through all three streams, so the size has to follow the stream both when it
// shrinks and when it grows back, with no error or new receiver in between.
TEST_F(VideoReceiverTest, AKeyframeOfAnotherSizeChangesTheFrameSize) {
    auto receiver = make();
    for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{160, 96}, {96, 64}, {160, 96}}) {
        for (const auto& unit : stream(width, height, 2)) {
            const auto step = receiver.handle(video_of(unit), recorder);
            ASSERT_TRUE(step.frame.has_value()) << width << "x" << height;
            EXPECT_EQ(step.frame->width, width);
            EXPECT_EQ(step.frame->height, height);
            session_support::expect_bars(*step.frame, 12);
        }
    }
}

TEST_F(VideoReceiverTest, EveryUnitGoesToARunningRecordingFromItsFirstKeyframeOn) {
    testing_support::TempFolder folder;
    recording::RecorderEnv env = recording::RecorderEnv::real();
    // The function refers to the local folder, which is declared before the recorder and is
    // therefore destroyed after it.
    env.folder = [&folder] { return folder.path(); };
    recording::Recorder recording_recorder(env);
    auto receiver = make();
    auto encoder = h264_stream::Encoder::create(96, 64);
    ASSERT_TRUE(encoder.has_value());
    std::vector<h264_stream::Unit> sent;
    // A failed ASSERT in here leaves only the lambda, not the test. The unit is handled before it
    // is moved into sent, whose indexes match the frame numbers: sent[2] is the first keyframe
    // after the recording starts.
    auto send = [&](std::uint32_t frame, bool keyframe) {
        auto unit = encoder->encode(h264_stream::test_picture(96, 64, frame), keyframe);
        ASSERT_TRUE(unit.has_value());
        receiver.handle(video_of(*unit, 96, 64), recording_recorder);
        sent.push_back(std::move(*unit));
    };
    send(0, true);  // before the recording
    const auto path = recording::start(recording_recorder, "Desk", "1");
    ASSERT_TRUE(path.has_value()) << path.error();
    send(1, false);  // dropped: the recording has no keyframe yet
    send(2, true);
    send(3, false);
    h264_stream::Unit corrupt;
    corrupt.data = {0, 0, 0, 1, 0x65, 0xFF, 0xFF};
    receiver.handle(video_of(corrupt, 96, 64), recording_recorder);  // recorded as received
    ASSERT_EQ(recording::stop(recording_recorder), *path);

    const std::string file = testing_support::read_bytes(*path).value_or("");
    // The records begin after the first line break at or after offset 7. If the file can't be read
    // the text is empty, find returns npos, adding 1 wraps to 0 and the loop never runs, so the
    // comparison at the end fails instead of reading out of range.
    std::size_t at = file.find('\n', 7) + 1;
    std::vector<std::string> payloads;
    while (at + 9 <= file.size()) {
        ASSERT_EQ(file[at], 1);
        // Each record has 9 bytes before its payload: a 1, four bytes not checked here, and the
        // length with its lowest byte first, so 0x2C 0x01 0 0 means 300. The casts to uint8_t keep
        // bytes from 0x80 up from turning negative where char is signed.
        const std::uint32_t length = static_cast<std::uint8_t>(file[at + 5]) | static_cast<std::uint8_t>(file[at + 6]) << 8 |
                                     static_cast<std::uint8_t>(file[at + 7]) << 16 | static_cast<std::uint8_t>(file[at + 8]) << 24;
        payloads.push_back(file.substr(at + 9, length));
        at += 9 + length;
    }
    auto expected = [](const std::vector<std::uint8_t>& data, bool keyframe) {
        // The payload puts five bytes before the unit's data: the keyframe flag, then width and
        // height as 16-bit numbers with the low byte first. The brace list keeps the zero bytes,
        // which a string literal converted to std::string would end at.
        return std::string{static_cast<char>(keyframe), 96, 0, 64, 0} + std::string(data.begin(), data.end());
    };
    EXPECT_THAT(payloads, ::testing::ElementsAre(expected(sent[2].data, true), expected(sent[3].data, false),
                                                 expected(corrupt.data, false)));
}

}  // namespace
