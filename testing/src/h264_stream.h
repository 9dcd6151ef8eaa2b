// H.264 test streams: generated pictures encoded with OpenH264's encoder, for the fake host, the
// video tests and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

class ISVCEncoder;

namespace h264_stream {

// A picture in planar YUV 4:2:0, planes packed without padding: luma width × height, chroma
// ceil(width / 2) × ceil(height / 2).
struct I420Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> u;
    std::vector<std::uint8_t> v;

    I420Picture() = default;
    I420Picture(std::uint32_t width, std::uint32_t height);
    std::uint32_t chroma_width() const { return (width + 1) / 2; }
    std::uint32_t chroma_height() const { return (height + 1) / 2; }
};

struct Yuv {
    std::uint8_t y = 0;
    std::uint8_t u = 0;
    std::uint8_t v = 0;
};

// The eight bars, left to right: white, yellow, cyan, green, magenta, red, blue, black, in
// limited-range BT.601 (75 % bars would be dimmer; these are full-intensity bars).
inline constexpr std::size_t bar_count = 8;
extern const std::array<Yuv, bar_count> bar_colours;
// The nominal RGB of each bar (0 or 255 per channel); the viewer's conversion of a decoded bar
// lands within a few steps of it.
extern const std::array<std::array<std::uint8_t, 3>, bar_count> bar_rgb;

// Which bar covers column x of a picture `width` wide.
std::size_t bar_at(std::uint32_t x, std::uint32_t width);

// Colour bars over the top three quarters of the picture; below them a grey band with a white
// square that moves 8 pixels to the right per frame, so that a stream has motion to code.
I420Picture test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t frame_index);

// A natural-looking moving picture, for measuring the decoder on content like a real screen's: a
// textured landscape (smooth noise over several scales, fine grain, colours varying across it)
// panning diagonally, and a light window of dark text-like lines moving over it faster.
class NaturalScene {
public:
    NaturalScene(std::uint32_t width, std::uint32_t height);
    I420Picture picture(std::uint32_t frame_index) const;

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    I420Picture landscape_;  // larger than the picture by the pan range
};

struct EncoderOptions {
    float frame_rate = 30.0f;
    int bitrate = 4'000'000;       // bits per second
    int intra_period = 0;          // frames between keyframes; 0 = only the first
    bool screen_content = true;    // coding tuned for screen content (as a host sends)
};

// One coded picture: an H.264 access unit in Annex B form.
struct Unit {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
};

// An OpenH264 encoder for pictures of one size. Move-only.
class Encoder {
public:
    static std::expected<Encoder, std::string> create(std::uint32_t width, std::uint32_t height, EncoderOptions options = {});

    Encoder(Encoder&& other) noexcept
        : encoder_(std::exchange(other.encoder_, nullptr)), frame_rate_(other.frame_rate_), frames_(other.frames_) {}
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    // Encodes one picture (of the encoder's size); `keyframe` forces an IDR picture.
    std::expected<Unit, std::string> encode(const I420Picture& picture, bool keyframe = false);

private:
    explicit Encoder(ISVCEncoder* encoder, float frame_rate) : encoder_(encoder), frame_rate_(frame_rate) {}
    ISVCEncoder* encoder_ = nullptr;
    float frame_rate_ = 30.0f;
    std::int64_t frames_ = 0;
};

// `count` units of test_picture frames 0..count-1; the first is a keyframe.
std::expected<std::vector<Unit>, std::string> encode_test_stream(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t count, EncoderOptions options = {});

// `count` units of NaturalScene frames 0..count-1; the first is a keyframe.
std::expected<std::vector<Unit>, std::string> encode_natural_stream(std::uint32_t width, std::uint32_t height,
                                                                    std::uint32_t count, EncoderOptions options = {});

}  // namespace h264_stream
