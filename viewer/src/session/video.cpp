/*
 * Turns each received H.264 unit into a picture for the window and measures the work.
 * VideoReceiver::handle drives it: the unit is recorded and counted, then goes through
 * VideoDecoder::decode, whose guard can refuse it or have the decoder start over, and the
 * resulting view of planes goes to ScreenPictures::make. An error travels up as text and ends as a
 * keyframe request. A view points into the decoder's own planes, so decoding and conversion run
 * under one ScreenPictures lock.
 */
#include "session/video.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include <dlfcn.h>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "applog.h"
#include "recording/recorder.h"
#include "session/video_pictures.h"

namespace session {

namespace {

// The state is a set of bits, so several names can apply at once: 0x6 gives "reference lost,
// bitstream error (OpenH264 state 0x6)". A bit without a name here still shows in the hex value.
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

// Wraps the decoder's planes without copying them. Negative sizes are refused before the casts
// below, which would turn -1 into 4294967295. Chroma rows are half the luma width rounded up, so a
// width of 5 needs a chroma stride of at least 3.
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
    // OpenH264 gives one stride for both chroma planes, hence index 1 for u and v alike.
    view.u_stride = static_cast<std::size_t>(buffer.iStride[1]);
    view.v_stride = static_cast<std::size_t>(buffer.iStride[1]);
    view.width = static_cast<std::uint32_t>(buffer.iWidth);
    view.height = static_cast<std::uint32_t>(buffer.iHeight);
    return view;
}

// Keeps the fraction of a millisecond: 1,234,567,890 ns splits into 1 s and 234,567,890 ns, giving
// 1000 + 234.56789 = 1234.56789.
double milliseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    const auto whole_seconds = elapsed / 1'000'000'000;
    const auto nanos = elapsed % 1'000'000'000;
    return static_cast<double>(whole_seconds) * 1000.0 + static_cast<double>(nanos) / 1e6;
}

// A counter that was not added in the period counts as 0, so callers need no check for a missing
// name.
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
    // A period in which nothing was counted writes no line.
    if (!due || due->counters.empty()) {
        return;
    }
    const double seconds = due->seconds;
    const auto& counters = due->counters;
    std::string video;
    if (with_video) {
        const double frames = counter_of(counters, "frames");
        const double fps = frames / seconds;
        // The lower bound of 1 keeps a period without frames from dividing by zero.
        const double ms_per_frame = counter_of(counters, "decode_ms") / std::max(frames, 1.0);
        // Bytes to kilobits per second: 2,500,000 bytes in 10 s are 2,500,000 × 8 / 10 / 1000 =
        // 2000 kbit/s.
        const double kbit_per_s = counter_of(counters, "bytes") * 8.0 / seconds / 1000.0;
        video = fmt::format(" | {:.1f} fps, decode {:.1f} ms per frame, {:.0f} kbit/s", fps, ms_per_frame, kbit_per_s);
    }
    applog::debug("{} stats ({:.0f}s): {}{}", stats.name(), seconds, fmt::join(format_counters(counters), " "), video);
}

// Sets the decoder up with the library's default decoding parameters.
std::expected<void, std::string> initialise(ISVCDecoder& decoder) {
    // The library's own messages would go to standard error; our log carries what matters.
    int quiet = WELS_LOG_QUIET;
    // Set ahead of Initialize so that its messages are kept quiet too.
    decoder.SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
    if (const long rc = decoder.Initialize(&param); rc != 0) {
        return std::unexpected(fmt::format("OpenH264 could not initialise the decoder (code {})", rc));
    }
    return {};
}

}  // namespace

// ---- decoder ----

namespace {

// The decoder library's two entries. It is loaded the first time a decoder is made, not at start:
// the home window never needs it.
struct Codec {
    // decltype only takes the type from the library's header; the function is not called or
    // linked, which lets the library be loaded at run time.
    decltype(&WelsCreateDecoder) create = nullptr;
    decltype(&WelsDestroyDecoder) destroy = nullptr;
};

// The loaded library's entries, or why it couldn't be loaded; loaded once, kept loaded. Any thread.
const std::expected<Codec, std::string>& codec() {
    // A function-local static is initialised once even when several threads arrive together. The
    // error is kept as well, so a failed load is not tried again while the program runs.
    static const std::expected<Codec, std::string> loaded = []() -> std::expected<Codec, std::string> {
        // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the load
        // instead of a later decode. RTLD_LOCAL keeps its symbols out of the lookup of libraries
        // loaded afterwards.
        void* library = ::dlopen(VARNHOLT_OPENH264_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return std::unexpected(fmt::format("couldn't load the H.264 decoder: {}", ::dlerror()));
        Codec codec{reinterpret_cast<decltype(&WelsCreateDecoder)>(::dlsym(library, "WelsCreateDecoder")),
                    reinterpret_cast<decltype(&WelsDestroyDecoder)>(::dlsym(library, "WelsDestroyDecoder"))};
        if (codec.create == nullptr || codec.destroy == nullptr) {
            return std::unexpected(fmt::format("couldn't load the H.264 decoder: {} lacks its entries", VARNHOLT_OPENH264_LIBRARY));
        }
        return codec;
    }();
    return loaded;
}

}  // namespace

std::expected<VideoDecoder, std::string> VideoDecoder::create() {
    const auto& library = codec();
    if (!library) return std::unexpected(library.error());
    ISVCDecoder* decoder = nullptr;
    if (const long rc = library->create(&decoder); rc != 0 || decoder == nullptr) {
        return std::unexpected(fmt::format("OpenH264 could not create a decoder (code {})", rc));
    }
    if (auto initialised = initialise(*decoder); !initialised) {
        // No VideoDecoder owns the raw decoder yet, so its destructor can't free it on this path.
        library->destroy(decoder);
        return std::unexpected(std::move(initialised.error()));
    }
    return VideoDecoder(decoder);
}

std::expected<void, std::string> VideoDecoder::reset() {
    // The guard must forget together with the decoder; otherwise it would judge the next unit
    // against parameter sets the decoder no longer holds.
    guard_.forget();
    decoder_->Uninitialize();
    return initialise(*decoder_);
}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
    if (this != &other) {
        // The decoder held so far is freed before its pointer is overwritten. The guard moves
        // along with the new one because it describes the sets that decoder holds.
        release();
        decoder_ = std::exchange(other.decoder_, nullptr);
        guard_ = std::move(other.guard_);
    }
    return *this;
}

VideoDecoder::~VideoDecoder() { release(); }

void VideoDecoder::release() noexcept {
    if (decoder_ != nullptr) {
        decoder_->Uninitialize();
        // A non-null decoder can only come from create, which needs the library loaded, so codec()
        // holds a value here.
        codec()->destroy(decoder_);
        decoder_ = nullptr;
    }
}

std::expected<std::optional<I420View>, std::string> VideoDecoder::decode(std::span<const std::uint8_t> unit) {
    // The decoder takes the length as an int; a larger size would not survive the cast below.
    if (unit.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(std::string("access unit too large for the decoder"));
    }
    const auto admission = guard_.admit(unit);
    if (!admission) return std::unexpected(admission.error());
    if (*admission == ParameterSetGuard::Admission::StartOverThenDecode) {
        // The guard already holds the unit's sets as those of the decoder that starts over.
        decoder_->Uninitialize();
        if (auto initialised = initialise(*decoder_); !initialised) return std::unexpected(std::move(initialised.error()));
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    // Any state bit makes the unit an error, including "data error concealed": a patched-up
    // picture is not shown, and the caller asks for a keyframe instead.
    if (state != dsErrorFree) {
        return std::unexpected(decoding_state_text(state));
    }
    if (info.iBufferStatus == 1) {
        return picture_of(planes, info);
    }
    int remaining = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining <= 0) {
        // Nothing is buffered, so the decoder just needs more data. This is an empty result rather
        // than an error, and handle requests no keyframe for it.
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

std::expected<VideoReceiver, std::string> VideoReceiver::create(Clock clock, std::shared_ptr<ScreenPictures> pictures) {
    auto decoder = VideoDecoder::create();
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }
    if (!pictures) pictures = std::make_shared<ScreenPictures>();
    return VideoReceiver(std::move(*decoder), std::move(clock), std::move(pictures));
}

// `clock` is copied into clock_ before it is moved into stats_. This relies on clock_ being
// declared ahead of stats_, since members are initialised in declaration order.
VideoReceiver::VideoReceiver(VideoDecoder decoder, Clock clock, std::shared_ptr<ScreenPictures> pictures)
    : decoder_(std::move(decoder)), pictures_(std::move(pictures)), clock_(clock), stats_("video received", 10, std::move(clock)) {}

VideoStep VideoReceiver::handle(const protocol::Message::Video& video, recording::Recorder& recorder) {
    // Recording comes before decoding, so units that fail to decode are handed to the recorder
    // too.
    recorder.record_video(video.keyframe, video.width, video.height, video.data);

    stats_.add("frames", 1);
    stats_.add("bytes", static_cast<double>(video.data.size()));
    if (video.keyframe) {
        stats_.add("keyframes", 1);
    }
    if (first_frame_) {
        applog::info("first video frame: {}x{}, {} KB", video.width, video.height, video.data.size() / 1024);
    }

    // The decoder's pictures are read by the scaling thread too, never while it decodes.
    const std::unique_lock held = pictures_->hold();
    // The planes of the previous view last only until the next decoder call, so this has to come
    // before decode.
    pictures_->forget(held);
    // Read after the lock is taken, so time spent waiting for the scaling thread does not count as
    // decoding.
    const auto before = clock_();
    auto decoded = decoder_.decode(video.data);
    stats_.add("decode_ms", milliseconds_between(before, clock_()));

    report_video_stats(stats_);

    VideoStep step;
    if (!decoded) {
        applog::debug("video decode error ({}); asking for a keyframe", decoded.error());
        // Added after the report above, so when a report was due for this very unit, its error
        // shows in the following period.
        stats_.add("decode_errors", 1);
        step.request_keyframe = true;
    } else if (decoded->has_value()) {
        // The lock is still held from before decode, as make reads planes that the decoder owns.
        step.frame = pictures_->make(held, **decoded);
    }
    // Cleared even when the unit failed, so the first-frame line is logged once per receiver.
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

// For reporters without the video counters: the line ends after the plain counters, with no frame
// rate or bit rate.
void report_stats(protocol::StatsReporter& stats) { report(stats, false); }

}  // namespace session
