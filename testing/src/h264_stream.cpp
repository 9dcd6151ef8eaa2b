/*
 * Draws synthetic I420 pictures and codes them with OpenH264. Pictures come either from a
 * stateless function (bars with a moving square) or from a scene that computes one large noise
 * landscape up front and then cuts a moving view from it for each frame. Both depend only on size
 * and frame number, so a sequence can be repeated exactly. The encoder must be created
 * successfully before use, takes pictures in order and keeps the frame count from which timestamps
 * are made. The stream functions at the end tie a picture source to a fresh encoder and stop at
 * the first error.
 */
#include "h264_stream.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>
#include <wels/codec_api.h>

namespace h264_stream {

const std::array<Yuv, bar_count> bar_colours = {{
    {235, 128, 128},  // white
    {210, 16, 146},   // yellow
    {170, 166, 16},   // cyan
    {145, 54, 34},    // green
    {106, 202, 222},  // magenta
    {81, 90, 240},    // red
    {41, 240, 110},   // blue
    {16, 128, 128},   // black
}};

// Same order as bar_colours, since a bar number from bar_at indexes both tables.
const std::array<std::array<std::uint8_t, 3>, bar_count> bar_rgb = {{
    {255, 255, 255},
    {255, 255, 0},
    {0, 255, 255},
    {0, 255, 0},
    {255, 0, 255},
    {255, 0, 0},
    {0, 0, 255},
    {0, 0, 0},
}};

// Chroma sizes round up so that an odd last column or row still has a sample: 5x3 gives 15 luma
// bytes and 3 * 2 = 6 bytes in each chroma plane. The vectors start zero-filled.
I420Picture::I420Picture(std::uint32_t w, std::uint32_t h)
    : width(w),
      height(h),
      y(static_cast<std::size_t>(w) * h),
      u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)),
      v(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)) {}

std::size_t bar_at(std::uint32_t x, std::uint32_t width) {
    // At width 640 a bar is 80 pixels wide: x = 79 gives 632 / 640 = 0, x = 80 gives 1. The inner
    // max avoids dividing by zero for an empty picture, and the outer min keeps an x beyond the
    // right edge on the last bar, so the result is a valid table index.
    return std::min<std::size_t>(static_cast<std::size_t>(x) * bar_count / std::max<std::uint32_t>(width, 1), bar_count - 1);
}

I420Picture test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t frame_index) {
    I420Picture picture(width, height);
    const std::uint32_t bars_end = height - height / 4;  // rows [0, bars_end) hold the bars
    const std::uint32_t square = std::max<std::uint32_t>(height / 8, 2);
    // Centres the square in the band. For height 480 the band is rows 360 to 479 and the square is
    // 60 high, so it starts at 360 + 60 / 2 = 390. The inner min keeps the unsigned subtraction
    // from wrapping when the band is lower than the square, as at height 4 (band 1, square 2).
    const std::uint32_t square_top = bars_end + (height - bars_end - std::min(square, height - bars_end)) / 2;
    // The modulus keeps the whole square inside the picture. With width 640 and square 60 the
    // range is 580: frame 72 is at 576 and frame 73 at 584 % 580 = 4.
    const std::uint32_t square_left = width > square ? (frame_index * 8) % (width - square) : 0;

    auto luma_at = [&](std::uint32_t x, std::uint32_t row) -> std::uint8_t {
        if (row < bars_end) {
            return bar_colours[bar_at(x, width)].y;
        }
        const bool in_square = row >= square_top && row < square_top + square && x >= square_left && x < square_left + square;
        return in_square ? 235 : 128;
    };
    for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t x = 0; x < width; ++x) {
            picture.y[static_cast<std::size_t>(row) * width + x] = luma_at(x, row);
        }
    }
    const std::uint32_t chroma_width = picture.chroma_width();
    for (std::uint32_t row = 0; row < picture.chroma_height(); ++row) {
        for (std::uint32_t x = 0; x < chroma_width; ++x) {
            // A chroma sample takes the colour of the top left luma pixel of its 2x2 block. If
            // bars_end is odd, the last coloured chroma row therefore also tints the first grey
            // luma row.
            const bool bars = row * 2 < bars_end;
            // Only u and v of this value are used; 128 is neutral, which makes the band and its
            // square colourless.
            const Yuv colour = bars ? bar_colours[bar_at(x * 2, width)] : Yuv{0, 128, 128};
            picture.u[static_cast<std::size_t>(row) * chroma_width + x] = colour.u;
            picture.v[static_cast<std::size_t>(row) * chroma_width + x] = colour.v;
        }
    }
    return picture;
}

namespace {

// Pan range of the natural scene's landscape, in pixels each way (even, so chroma stays aligned).
constexpr std::uint32_t pan_range = 256;

// Hashes a position and a seed to 32 well-spread bits. It relies on unsigned wraparound and has no
// state, so equal arguments give equal noise in each run. Changing a constant changes every
// generated scene.
std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t seed) {
    std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// Value noise in 0..1 with lattice points `scale` pixels apart, smoothly interpolated.
float value_noise(std::uint32_t x, std::uint32_t y, std::uint32_t scale, std::uint32_t seed) {
    const std::uint32_t cx = x / scale, cy = y / scale;
    // The curve is flat at 0 and 1, so neighbouring cells join without visible creases; t = 0.25
    // becomes 0.0625 * 2.5 = 0.15625.
    auto smooth = [](float t) { return t * t * (3.0f - 2.0f * t); };
    const float fx = smooth(static_cast<float>(x % scale) / static_cast<float>(scale));
    const float fy = smooth(static_cast<float>(y % scale) / static_cast<float>(scale));
    // Dropping 8 bits leaves 24, which a float holds exactly; dividing by 2^24 gives a value from
    // 0 to just below 1.
    auto at = [&](std::uint32_t px, std::uint32_t py) { return static_cast<float>(mix(px, py, seed) >> 8) / 16777216.0f; };
    const float top = at(cx, cy) + (at(cx + 1, cy) - at(cx, cy)) * fx;
    const float bottom = at(cx, cy + 1) + (at(cx + 1, cy + 1) - at(cx, cy + 1)) * fx;
    return top + (bottom - top) * fy;
}

// The clamp must come before the cast, because converting an out-of-range float to an integer type
// is undefined.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f)); }

}  // namespace

// Does the costly noise work once, for an area pan_range larger each way than the picture, so that
// picture() can mostly copy rows.
NaturalScene::NaturalScene(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), landscape_(width + pan_range, height + pan_range) {
    const std::uint32_t w = landscape_.width, h = landscape_.height;
    for (std::uint32_t row = 0; row < h; ++row) {
        for (std::uint32_t x = 0; x < w; ++x) {
            float luma = 0.0f, amplitude = 0.5f;
            // Seven octaves, from 256 down to 4 pixels, each weaker than the last; the scale
            // doubles as the seed so that they differ. The weights add up to about 1.215, so luma
            // below stays between 20.5 and about 210 even with the grain of -3.5 to 3.5.
            for (std::uint32_t scale = 256; scale >= 4; scale /= 2, amplitude *= 0.6f) {
                luma += amplitude * value_noise(x, row, scale, scale);
            }
            const float grain = static_cast<float>(mix(x, row, 99) & 7) - 3.5f;
            landscape_.y[static_cast<std::size_t>(row) * w + x] = to_byte(24.0f + luma * 150.0f + grain);
        }
    }
    const std::uint32_t cw = landscape_.chroma_width();
    for (std::uint32_t row = 0; row < landscape_.chroma_height(); ++row) {
        for (std::uint32_t x = 0; x < cw; ++x) {
            // The weights add up to 1, so u and v land between 80 and 176, around the neutral 128.
            // Scales here count chroma samples, each two luma pixels wide.
            const float u = value_noise(x, row, 128, 7) * 0.7f + value_noise(x, row, 16, 8) * 0.3f;
            const float v = value_noise(x, row, 96, 9) * 0.7f + value_noise(x, row, 12, 10) * 0.3f;
            landscape_.u[static_cast<std::size_t>(row) * cw + x] = to_byte(80.0f + u * 96.0f);
            landscape_.v[static_cast<std::size_t>(row) * cw + x] = to_byte(80.0f + v * 96.0f);
        }
    }
}

I420Picture NaturalScene::picture(std::uint32_t frame_index) const {
    I420Picture picture(width_, height_);
    // The landscape pans 4 pixels right and 2 down per frame, back and forth within its margin.
    auto bounce = [](std::uint32_t step) {
        // A triangle wave: step 256 gives 256, step 260 gives 252, step 512 gives 0 again. The
        // result never exceeds pan_range, which keeps the copied view inside the landscape.
        const std::uint32_t at = step % (2 * pan_range);
        return at < pan_range ? at : 2 * pan_range - at;
    };
    // Both offsets must be even, because the chroma planes are read at exactly half of them; an
    // odd offset would shift colour against luma. The horizontal pan turns at frame 64, the
    // vertical one at frame 128.
    const std::uint32_t left = bounce(4 * frame_index) & ~1u, top = bounce(2 * frame_index) & ~1u;
    for (std::uint32_t row = 0; row < height_; ++row) {
        std::copy_n(landscape_.y.begin() + static_cast<std::ptrdiff_t>((top + row) * landscape_.width + left), width_,
                    picture.y.begin() + static_cast<std::ptrdiff_t>(row * width_));
    }
    const std::uint32_t cw = picture.chroma_width();
    for (std::uint32_t row = 0; row < picture.chroma_height(); ++row) {
        const std::size_t from = static_cast<std::size_t>(top / 2 + row) * landscape_.chroma_width() + left / 2;
        std::copy_n(landscape_.u.begin() + static_cast<std::ptrdiff_t>(from), cw, picture.u.begin() + static_cast<std::ptrdiff_t>(row * cw));
        std::copy_n(landscape_.v.begin() + static_cast<std::ptrdiff_t>(from), cw, picture.v.begin() + static_cast<std::ptrdiff_t>(row * cw));
    }
    // A window a third of the picture each way moves 6 right and 4 down per frame, wrapping: a
    // light page with lines of dark glyph-sized marks, as text on a screen.
    const std::uint32_t window_w = std::max<std::uint32_t>(width_ / 3, 2) & ~1u;
    const std::uint32_t window_h = std::max<std::uint32_t>(height_ / 3, 2) & ~1u;
    // Tiny pictures get the landscape alone. This also guarantees that the two remainders below do
    // not divide by zero.
    if (window_w >= width_ || window_h >= height_) return picture;
    // The remainder is taken first, then rounded down to even, so the window stays inside the
    // picture and lines up with chroma. At width 640 the window is 212 wide and the range 428:
    // frame 72 gives 432 % 428 = 4.
    const std::uint32_t wx = (6 * frame_index) % (width_ - window_w) & ~1u;
    const std::uint32_t wy = (4 * frame_index) % (height_ - window_h) & ~1u;
    for (std::uint32_t row = 0; row < window_h; ++row) {
        const std::uint32_t line = row / 18, in_line = row % 18;
        for (std::uint32_t x = 0; x < window_w; ++x) {
            const std::uint32_t glyph = x / 7;
            // Text lines are 18 rows high with ink in rows 4 to 14, and glyph cells are 7 wide
            // with 2 columns of gap. The first hash leaves about one cell in eight blank, like a
            // space; the second drops about a quarter of the pixels for ragged shapes. Both use
            // window coordinates, so the text travels with the window unchanged.
            const bool ink = in_line >= 4 && in_line < 15 && x % 7 < 5 && (mix(glyph, line, 5) & 7) != 0 &&
                             (mix(x, row, 6) & 3) != 0;
            picture.y[static_cast<std::size_t>(wy + row) * width_ + wx + x] = ink ? 40 : 225;
        }
    }
    for (std::uint32_t row = 0; row < window_h / 2; ++row) {
        for (std::uint32_t x = 0; x < window_w / 2; ++x) {
            const std::size_t at = static_cast<std::size_t>(wy / 2 + row) * cw + wx / 2 + x;
            picture.u[at] = 128;
            picture.v[at] = 128;
        }
    }
    return picture;
}

// Returns a ready encoder or a message. The raw encoder has no owner until the last line, so a
// failure after its creation has to destroy it by hand.
std::expected<Encoder, std::string> Encoder::create(std::uint32_t width, std::uint32_t height, EncoderOptions options) {
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
        return std::unexpected(std::string("OpenH264 could not create an encoder"));
    }
    // Set before initialisation so that the library's own messages about it are silenced too.
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt param{};
    // Fills in the whole structure, so it has to come before the assignments below or it would
    // overwrite them.
    encoder->GetDefaultParams(&param);
    param.iUsageType = options.screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = static_cast<int>(width);
    param.iPicHeight = static_cast<int>(height);
    param.iTargetBitrate = options.bitrate;
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_QUALITY_MODE;
    param.fMaxFrameRate = options.frame_rate;
    // Each picture has to yield a unit; encode() reports a skipped one as an error.
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = static_cast<unsigned int>(options.intra_period);
    param.iMultipleThreadIdc = 1;
    // Selects CAVLC, since the Baseline profile set below has no CABAC.
    param.iEntropyCodingModeFlag = 0;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    // The single spatial layer carries the whole stream, so it repeats the picture's size, rate
    // and bitrate.
    SSpatialLayerConfig& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = options.frame_rate;
    layer.iSpatialBitrate = options.bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;

    if (const int rc = encoder->InitializeExt(&param); rc != cmResultSuccess) {
        WelsDestroySVCEncoder(encoder);
        return std::unexpected(fmt::format("OpenH264 could not initialise the encoder for {}x{} (code {})", width, height, rc));
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return Encoder(encoder, options.frame_rate);
}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        this->~Encoder();
        encoder_ = std::exchange(other.encoder_, nullptr);
        frame_rate_ = other.frame_rate_;
        // The count moves along with the encoder, so its timestamps go on rising instead of
        // restarting at 0.
        frames_ = other.frames_;
    }
    return *this;
}

// A moved-from object holds null and releases nothing, so each encoder is destroyed once.
Encoder::~Encoder() {
    if (encoder_ != nullptr) {
        encoder_->Uninitialize();
        WelsDestroySVCEncoder(encoder_);
        encoder_ = nullptr;
    }
}

// Needs an encoder that has not been moved from, as the pointer is used without a check. The force
// request must precede EncodeFrame, since it applies to the next picture coded.
std::expected<Unit, std::string> Encoder::encode(const I420Picture& picture, bool keyframe) {
    if (keyframe) {
        encoder_->ForceIntraFrame(true);
    }
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = static_cast<int>(picture.width);
    source.iPicHeight = static_cast<int>(picture.height);
    source.iStride[0] = static_cast<int>(picture.width);
    source.iStride[1] = static_cast<int>(picture.chroma_width());
    source.iStride[2] = static_cast<int>(picture.chroma_width());
    // The encoder only reads the planes.
    source.pData[0] = const_cast<std::uint8_t*>(picture.y.data());
    source.pData[1] = const_cast<std::uint8_t*>(picture.u.data());
    source.pData[2] = const_cast<std::uint8_t*>(picture.v.data());
    // Milliseconds from the frame count, cut to whole numbers: at 30 frames per second pictures 0,
    // 1 and 3 get 0, 33 and 100. The count also advances when encoding then fails.
    source.uiTimeStamp = static_cast<long long>(static_cast<double>(frames_) * 1000.0 / frame_rate_);
    ++frames_;

    SFrameBSInfo info{};
    if (const int rc = encoder_->EncodeFrame(&source, &info); rc != cmResultSuccess) {
        return std::unexpected(fmt::format("OpenH264 failed to encode a picture (code {})", rc));
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        return std::unexpected(std::string("OpenH264 skipped the picture"));
    }
    Unit unit;
    unit.keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    unit.data.reserve(static_cast<std::size_t>(std::max(info.iFrameSizeInBytes, 0)));
    // The output comes as layers, each with its NAL units back to back in one buffer, so the
    // summed lengths give the bytes to take. Joining the layers in order keeps parameter sets
    // ahead of the picture that needs them. The bytes are copied because the buffers belong to the
    // encoder.
    for (int i = 0; i < info.iLayerNum; ++i) {
        const SLayerBSInfo& layer = info.sLayerInfo[i];
        std::size_t size = 0;
        for (int nal = 0; nal < layer.iNalCount; ++nal) {
            size += static_cast<std::size_t>(layer.pNalLengthInByte[nal]);
        }
        unit.data.insert(unit.data.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return unit;
}

namespace {

// Calls picture once per frame, in rising order. A failure discards the units made so far; a count
// of 0 still creates an encoder and returns an empty list.
std::expected<std::vector<Unit>, std::string> encode_stream(std::uint32_t width, std::uint32_t height, std::uint32_t count,
                                                            const std::function<I420Picture(std::uint32_t)>& picture,
                                                            EncoderOptions options) {
    auto encoder = Encoder::create(width, height, options);
    if (!encoder) {
        return std::unexpected(std::move(encoder.error()));
    }
    std::vector<Unit> units;
    units.reserve(count);
    for (std::uint32_t frame = 0; frame < count; ++frame) {
        auto unit = encoder->encode(picture(frame), frame == 0);
        if (!unit) {
            return std::unexpected(std::move(unit.error()));
        }
        units.push_back(std::move(*unit));
    }
    return units;
}

}  // namespace

std::expected<std::vector<Unit>, std::string> encode_test_stream(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t count, EncoderOptions options) {
    return encode_stream(width, height, count, [&](std::uint32_t frame) { return test_picture(width, height, frame); }, options);
}

std::expected<std::vector<Unit>, std::string> encode_natural_stream(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t count, EncoderOptions options) {
    // Built once, outside the lambda, because the constructor is the expensive part. The reference
    // capture is valid since encode_stream finishes before the scene goes away.
    const NaturalScene scene(width, height);
    return encode_stream(width, height, count, [&](std::uint32_t frame) { return scene.picture(frame); }, options);
}

}  // namespace h264_stream
