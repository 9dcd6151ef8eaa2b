#include "session/video.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "applog.h"
#include "recording/recorder.h"

namespace session {

namespace {

// Limited-range BT.601 coefficients, as f32.
constexpr float luma_scale = 1.1643835f;
constexpr float red_from_v = 1.5960267f;
constexpr float green_from_v = -0.81296754f;
constexpr float green_from_u = -0.39176223f;
constexpr float blue_from_u = 2.017232f;

std::uint8_t clamp_to_byte(float value) {
    value = value < 0.0f ? 0.0f : value;
    value = value > 255.0f ? 255.0f : value;
    return static_cast<std::uint8_t>(value);
}

// fma(a, b, c) for f32 a, b, c where a is a whole number in -128..127, b one of the coefficients
// and c a multiple of 2^-23 below 2^10 in magnitude: a × b is exact in f64 and so is the sum (at
// most 34 significant bits), so the single rounding to f32 gives the fused result. This lets the
// portable kernel reach the fused values without an FMA instruction; a test checks every input.
inline float fused(float a, float b, float c) {
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) + static_cast<double>(c));
}

// One row, any processor: the formula with f64 standing in for the fused operations.
void convert_row_portable(const std::uint8_t* y_row, const std::uint8_t* u_row, const std::uint8_t* v_row,
                          std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const float luma = static_cast<float>(static_cast<int>(y_row[x]) - 16) * luma_scale;
        const float u = static_cast<float>(static_cast<int>(u_row[x / 2]) - 128);
        const float v = static_cast<float>(static_cast<int>(v_row[x / 2]) - 128);
        out[3 * x] = clamp_to_byte(fused(v, red_from_v, luma));
        out[3 * x + 1] = clamp_to_byte(fused(v, green_from_v, fused(u, green_from_u, luma)));
        out[3 * x + 2] = clamp_to_byte(fused(u, blue_from_u, luma));
    }
}

// Byte shuffles that interleave 16 R, 16 G and 16 B bytes into 48 bytes of R, G, B triples:
// output byte k of the 48 is channel k % 3 of pixel k / 3.
struct InterleaveMasks {
    alignas(16) std::int8_t mask[3][3][16];  // [output chunk][channel][byte]
};

constexpr InterleaveMasks make_interleave_masks() {
    InterleaveMasks masks{};
    for (int chunk = 0; chunk < 3; ++chunk) {
        for (int channel = 0; channel < 3; ++channel) {
            for (int i = 0; i < 16; ++i) {
                const int k = chunk * 16 + i;
                masks.mask[chunk][channel][i] = (k % 3 == channel) ? static_cast<std::int8_t>(k / 3) : static_cast<std::int8_t>(-128);
            }
        }
    }
    return masks;
}

constexpr InterleaveMasks interleave = make_interleave_masks();

// 2 × 8 values as i32 to 16 bytes in pixel order, each saturated to 0..255.
__attribute__((target("avx2,fma"))) inline __m128i narrow(__m256i low, __m256i high) {
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// 16 pixels: 16 luma samples, 8 U and 8 V samples (each shared by two neighbours), 48 bytes out.
__attribute__((target("avx2,fma"))) inline void convert_block_avx2(const std::uint8_t* y_in, const std::uint8_t* u_in,
                                                                     const std::uint8_t* v_in, std::uint8_t* out) {
    const __m128i luma_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y_in));
    const __m256 offset128 = _mm256_set1_ps(128.0f);
    // The 8 chroma samples once as floats, then each one doubled for its two pixels.
    const __m256 u8 = _mm256_sub_ps(
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u_in)))), offset128);
    const __m256 v8 = _mm256_sub_ps(
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v_in)))), offset128);
    const __m256i first_four = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i last_four = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);

    __m256i red[2], green[2], blue[2];
    for (int half = 0; half < 2; ++half) {
        const __m128i y_part = half == 0 ? luma_bytes : _mm_srli_si128(luma_bytes, 8);
        const __m256i spread = half == 0 ? first_four : last_four;
        const __m256 luma = _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(y_part)), _mm256_set1_ps(16.0f)),
                                          _mm256_set1_ps(luma_scale));
        const __m256 u = _mm256_permutevar8x32_ps(u8, spread);
        const __m256 v = _mm256_permutevar8x32_ps(v8, spread);

        const __m256 r = _mm256_fmadd_ps(v, _mm256_set1_ps(red_from_v), luma);
        const __m256 g = _mm256_fmadd_ps(v, _mm256_set1_ps(green_from_v), _mm256_fmadd_ps(u, _mm256_set1_ps(green_from_u), luma));
        const __m256 b = _mm256_fmadd_ps(u, _mm256_set1_ps(blue_from_u), luma);

        // Truncation toward zero here and the saturating packs below give the same bytes as
        // clamping to 0..255 first: the values stay far inside the i32 range.
        red[half] = _mm256_cvttps_epi32(r);
        green[half] = _mm256_cvttps_epi32(g);
        blue[half] = _mm256_cvttps_epi32(b);
    }

    const __m128i r16 = narrow(red[0], red[1]);
    const __m128i g16 = narrow(green[0], green[1]);
    const __m128i b16 = narrow(blue[0], blue[1]);

    for (int chunk = 0; chunk < 3; ++chunk) {
        const __m128i part =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r16, _mm_load_si128(reinterpret_cast<const __m128i*>(interleave.mask[chunk][0]))),
                                      _mm_shuffle_epi8(g16, _mm_load_si128(reinterpret_cast<const __m128i*>(interleave.mask[chunk][1])))),
                         _mm_shuffle_epi8(b16, _mm_load_si128(reinterpret_cast<const __m128i*>(interleave.mask[chunk][2]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * chunk), part);
    }
}

__attribute__((target("avx2,fma"))) void convert_row_avx2(const std::uint8_t* y_row, const std::uint8_t* u_row,
                                                            const std::uint8_t* v_row, std::uint8_t* out, std::size_t width) {
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        convert_block_avx2(y_row + x, u_row + x / 2, v_row + x / 2, out + 3 * x);
    }
    if (x < width) {
        // The last 1..15 pixels go through the same block on padded copies.
        const std::size_t left = width - x;
        const std::size_t chroma_left = (left + 1) / 2;
        alignas(16) std::uint8_t y_tail[16] = {};
        alignas(16) std::uint8_t u_tail[16] = {};
        alignas(16) std::uint8_t v_tail[16] = {};
        alignas(16) std::uint8_t out_tail[48];
        std::memcpy(y_tail, y_row + x, left);
        std::memcpy(u_tail, u_row + x / 2, chroma_left);
        std::memcpy(v_tail, v_row + x / 2, chroma_left);
        convert_block_avx2(y_tail, u_tail, v_tail, out_tail);
        std::memcpy(out + 3 * x, out_tail, 3 * left);
    }
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

std::string decoding_state_text(long state) {
    static constexpr std::pair<long, const char*> names[] = {
        {dsFramePending, "frame pending"},
        {dsRefLost, "reference lost"},
        {dsBitstreamError, "bitstream error"},
        {dsDepLayerLost, "dependent layer lost"},
        {dsNoParamSets, "no parameter sets"},
        {dsDataErrorConcealed, "data error concealed"},
        {dsRefListNullPtrs, "reference list incomplete"},
        {dsInvalidArgument, "invalid argument"},
        {dsInitialOptExpected, "decoder not initialised"},
        {dsOutOfMemory, "out of memory"},
        {dsDstBufNeedExpan, "picture larger than the output buffer"},
    };
    std::string what;
    for (const auto& [bit, name] : names) {
        if (state & bit) {
            what += what.empty() ? "" : ", ";
            what += name;
        }
    }
    if (what.empty()) {
        what = "decoding failed";
    }
    return fmt::format("{} (OpenH264 state 0x{:x})", what, state);
}

std::expected<std::optional<I420View>, std::string> picture_of(unsigned char* const planes[3], const SBufferInfo& info) {
    const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr || buffer.iWidth < 0 || buffer.iHeight < 0 ||
        buffer.iStride[0] < buffer.iWidth || buffer.iStride[1] < (buffer.iWidth + 1) / 2) {
        return std::unexpected(std::string("the decoder returned an unusable picture"));
    }
    I420View view;
    view.y = planes[0];
    view.u = planes[1];
    view.v = planes[2];
    view.y_stride = static_cast<std::size_t>(buffer.iStride[0]);
    view.u_stride = static_cast<std::size_t>(buffer.iStride[1]);
    view.v_stride = static_cast<std::size_t>(buffer.iStride[1]);
    view.width = static_cast<std::uint32_t>(buffer.iWidth);
    view.height = static_cast<std::uint32_t>(buffer.iHeight);
    return view;
}

double milliseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    const auto whole_seconds = elapsed / 1'000'000'000;
    const auto nanos = elapsed % 1'000'000'000;
    return static_cast<double>(whole_seconds) * 1000.0 + static_cast<double>(nanos) / 1e6;
}

double counter_of(std::span<const std::pair<std::string_view, double>> counters, std::string_view name) {
    for (const auto& [counter, value] : counters) {
        if (counter == name) {
            return value;
        }
    }
    return 0.0;
}

void report(protocol::StatsReporter& stats, bool with_video) {
    auto due = stats.take_due();
    if (!due || due->counters.empty()) {
        return;
    }
    const double seconds = due->seconds;
    const auto& counters = due->counters;
    std::string video;
    if (with_video) {
        const double frames = counter_of(counters, "frames");
        const double fps = frames / seconds;
        const double ms_per_frame = counter_of(counters, "decode_ms") / std::max(frames, 1.0);
        const double kbit_per_s = counter_of(counters, "bytes") * 8.0 / seconds / 1000.0;
        video = fmt::format(" | {:.1f} fps, decode {:.1f} ms per frame, {:.0f} kbit/s", fps, ms_per_frame, kbit_per_s);
    }
    applog::debug("{} stats ({:.0f}s): {}{}", stats.name(), seconds, fmt::join(format_counters(counters), " "), video);
}

}  // namespace

bool kernel_available(Kernel kernel) {
    switch (kernel) {
        case Kernel::Auto:
        case Kernel::Portable:
            return true;
        case Kernel::Avx2:
            return cpu_has_avx2();
    }
    return false;
}

void i420_to_rgb(const I420View& picture, std::span<std::uint8_t> rgb, Kernel kernel) {
    const std::size_t width = picture.width;
    const std::size_t height = picture.height;
    if (rgb.size() != width * height * 3 || width == 0 || height == 0) {
        return;
    }
    if (kernel == Kernel::Auto) {
        kernel = cpu_has_avx2() ? Kernel::Avx2 : Kernel::Portable;
    } else if (kernel == Kernel::Avx2 && !cpu_has_avx2()) {
        kernel = Kernel::Portable;
    }
    const auto row = kernel == Kernel::Avx2 ? convert_row_avx2 : convert_row_portable;
    for (std::size_t line = 0; line < height; ++line) {
        row(picture.y + line * picture.y_stride, picture.u + (line / 2) * picture.u_stride,
            picture.v + (line / 2) * picture.v_stride, rgb.data() + line * width * 3, width);
    }
}

// ---- decoder ----

std::expected<VideoDecoder, std::string> VideoDecoder::create() {
    ISVCDecoder* decoder = nullptr;
    if (const long rc = WelsCreateDecoder(&decoder); rc != 0 || decoder == nullptr) {
        return std::unexpected(fmt::format("OpenH264 could not create a decoder (code {})", rc));
    }
    // The library's own messages would go to standard error; our log carries what matters.
    int quiet = WELS_LOG_QUIET;
    decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    if (const long rc = decoder->Initialize(&param); rc != 0) {
        WelsDestroyDecoder(decoder);
        return std::unexpected(fmt::format("OpenH264 could not initialise the decoder (code {})", rc));
    }
    return VideoDecoder(decoder);
}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
    if (this != &other) {
        this->~VideoDecoder();
        decoder_ = std::exchange(other.decoder_, nullptr);
    }
    return *this;
}

VideoDecoder::~VideoDecoder() {
    if (decoder_ != nullptr) {
        decoder_->Uninitialize();
        WelsDestroyDecoder(decoder_);
        decoder_ = nullptr;
    }
}

std::expected<std::optional<I420View>, std::string> VideoDecoder::decode(std::span<const std::uint8_t> unit) {
    if (unit.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("access unit too large for the decoder"));
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    if (state != dsErrorFree) {
        return std::unexpected(decoding_state_text(state));
    }
    if (info.iBufferStatus == 1) {
        return picture_of(planes, info);
    }
    int remaining = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining <= 0) {
        return std::optional<I420View>{};
    }
    unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
    SBufferInfo flush_info{};
    const DECODING_STATE flush_state = decoder_->FlushFrame(flushed, &flush_info);
    if (flush_state != dsErrorFree) {
        return std::unexpected(decoding_state_text(flush_state));
    }
    if (flush_info.iBufferStatus != 1) {
        return std::unexpected(std::string("Buffer status invalid, we have outstanding frames but failed to flush them."));
    }
    return picture_of(flushed, flush_info);
}

// ---- the receive loop's video state ----

std::expected<VideoReceiver, std::string> VideoReceiver::create(Clock clock) {
    auto decoder = VideoDecoder::create();
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }
    return VideoReceiver(std::move(*decoder), std::move(clock));
}

VideoReceiver::VideoReceiver(VideoDecoder decoder, Clock clock)
    : decoder_(std::move(decoder)), clock_(clock), stats_("video received", 10, std::move(clock)) {}

VideoStep VideoReceiver::handle(const protocol::Message::Video& video, recording::Recorder& recorder) {
    recorder.record_video(video.keyframe, video.width, video.height, video.data);

    stats_.add("frames", 1);
    stats_.add("bytes", static_cast<double>(video.data.size()));
    if (video.keyframe) {
        stats_.add("keyframes", 1);
    }
    if (first_frame_) {
        applog::info("first video frame: {}x{}, {} KB", video.width, video.height, video.data.size() / 1024);
    }

    const auto before = clock_();
    auto decoded = decoder_.decode(video.data);
    stats_.add("decode_ms", milliseconds_between(before, clock_()));

    report_video_stats(stats_);

    VideoStep step;
    if (!decoded) {
        applog::debug("video decode error ({}); asking for a keyframe", decoded.error());
        stats_.add("decode_errors", 1);
        step.request_keyframe = true;
    } else if (decoded->has_value()) {
        const I420View& picture = **decoded;
        Frame frame;
        frame.width = picture.width;
        frame.height = picture.height;
        frame.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        i420_to_rgb(picture, frame.rgb);
        step.frame = std::move(frame);
    }
    first_frame_ = false;
    return step;
}

// ---- statistics lines ----

std::vector<std::string> format_counters(std::span<const std::pair<std::string_view, double>> counters) {
    std::vector<std::string> items;
    items.reserve(counters.size());
    for (const auto& [name, value] : counters) {
        items.push_back(fmt::format("{}={}", name, protocol::format_number(value)));
    }
    return items;
}

void report_video_stats(protocol::StatsReporter& stats) { report(stats, true); }

void report_stats(protocol::StatsReporter& stats) { report(stats, false); }

}  // namespace session
