#include "h264_stream.h"

#include <algorithm>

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

I420Picture::I420Picture(std::uint32_t w, std::uint32_t h)
    : width(w),
      height(h),
      y(static_cast<std::size_t>(w) * h),
      u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)),
      v(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)) {}

std::size_t bar_at(std::uint32_t x, std::uint32_t width) {
    return std::min<std::size_t>(static_cast<std::size_t>(x) * bar_count / std::max<std::uint32_t>(width, 1), bar_count - 1);
}

I420Picture test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t frame_index) {
    I420Picture picture(width, height);
    const std::uint32_t bars_end = height - height / 4;  // rows [0, bars_end) hold the bars
    const std::uint32_t square = std::max<std::uint32_t>(height / 8, 2);
    const std::uint32_t square_top = bars_end + (height - bars_end - std::min(square, height - bars_end)) / 2;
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
            const bool bars = row * 2 < bars_end;
            const Yuv colour = bars ? bar_colours[bar_at(x * 2, width)] : Yuv{0, 128, 128};
            picture.u[static_cast<std::size_t>(row) * chroma_width + x] = colour.u;
            picture.v[static_cast<std::size_t>(row) * chroma_width + x] = colour.v;
        }
    }
    return picture;
}

std::expected<Encoder, std::string> Encoder::create(std::uint32_t width, std::uint32_t height, EncoderOptions options) {
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
        return std::unexpected(std::string("OpenH264 could not create an encoder"));
    }
    int quiet = WELS_LOG_QUIET;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt param{};
    encoder->GetDefaultParams(&param);
    param.iUsageType = options.screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = static_cast<int>(width);
    param.iPicHeight = static_cast<int>(height);
    param.iTargetBitrate = options.bitrate;
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_QUALITY_MODE;
    param.fMaxFrameRate = options.frame_rate;
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = static_cast<unsigned int>(options.intra_period);
    param.iMultipleThreadIdc = 1;
    param.iEntropyCodingModeFlag = 0;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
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
        frames_ = other.frames_;
    }
    return *this;
}

Encoder::~Encoder() {
    if (encoder_ != nullptr) {
        encoder_->Uninitialize();
        WelsDestroySVCEncoder(encoder_);
        encoder_ = nullptr;
    }
}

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

std::expected<std::vector<Unit>, std::string> encode_test_stream(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t count, EncoderOptions options) {
    auto encoder = Encoder::create(width, height, options);
    if (!encoder) {
        return std::unexpected(std::move(encoder.error()));
    }
    std::vector<Unit> units;
    units.reserve(count);
    for (std::uint32_t frame = 0; frame < count; ++frame) {
        auto unit = encoder->encode(test_picture(width, height, frame), frame == 0);
        if (!unit) {
            return std::unexpected(std::move(unit.error()));
        }
        units.push_back(std::move(*unit));
    }
    return units;
}

}  // namespace h264_stream
