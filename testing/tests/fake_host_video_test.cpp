// The fake host's H.264 stream, decoded by the viewer's own decoder and converter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "channel.h"
#include "codec.h"
#include "fake_host.h"
#include "frame.h"
#include "h264_stream.h"
#include "session/video.h"
#include "tcp_pair.h"

namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::ServerMsg;

// Plays the viewer by hand against a scripted host: connects over TCP, agrees a key, says hello,
// then receives four video messages. Each one goes through a single decoder and RGB conversion,
// and its size and bar colours are checked. The keyframe flags are collected on the way and
// compared at the end.
TEST(FakeHostH264, StreamsDecodablePicturesWithKeyframesOnRequest) {
    constexpr std::uint32_t width = 320;
    constexpr std::uint32_t height = 240;
    fake_host::Options options;
    options.lifetime = 20s;
    options.video = fake_host::h264_video(width, height);
    // The host sends three pictures, then holds the fourth back until its record shows a keyframe
    // request.
    options.script = {
        fake_host::step::StreamVideo{3},
        fake_host::step::WaitFor{[](const fake_host::Record& r) { return r.count<Message::KeyframeRequest>() > 0; }},
        fake_host::step::StreamVideo{1},
    };
    fake_host::Host host(options);

    const int socket = tcp_pair::dial(host.port());
    ASSERT_GE(socket, 0);
    ASSERT_TRUE(protocol::write_frame(socket, ServerMsg::ConnectTo{17, "123456789", {"1", "2", "3"}, false}));
    ASSERT_TRUE(protocol::read_server_frame(socket));
    const std::string code = "123456";
    auto channel = protocol::key_exchange(
        socket, 0, std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()), "123456789");
    ASSERT_TRUE(channel);
    ASSERT_TRUE(protocol::send_message(channel->sender, Message::Hello{17, "viewer-pc"}));
    ASSERT_TRUE(protocol::recv_message_encrypted(channel->receiver));

    auto decoder = session::VideoDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error();
    std::vector<bool> keyframes;
    for (int n = 0; n < 4; ++n) {
        // The request has to go out before the fourth receive: the script is waiting for it, so no
        // further picture would come.
        if (n == 3) {
            ASSERT_TRUE(protocol::send_message(channel->sender, Message::KeyframeRequest{}));
        }
        auto message = protocol::recv_message_encrypted(channel->receiver);
        ASSERT_TRUE(message) << message.error().text;
        const auto* video = message->get<Message::Video>();
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->width, width);
        EXPECT_EQ(video->height, height);
        keyframes.push_back(video->keyframe);

        auto picture = decoder->decode(video->data);
        ASSERT_TRUE(picture) << picture.error();
        // Decoding can succeed without giving a picture, so this asks that each message yields its
        // own at once.
        ASSERT_TRUE(picture->has_value());
        ASSERT_EQ((*picture)->width, width);
        ASSERT_EQ((*picture)->height, height);
        std::vector<std::uint8_t> rgb(width * height * 3);
        session::i420_to_rgb(**picture, rgb);
        // The middle of each bar, half-way down the bars, shows the bar's colour.
        for (std::size_t bar = 0; bar < h264_stream::bar_count; ++bar) {
            // Bar 0 is sampled at width / (2 * bar_count), each next bar width / bar_count further
            // right, away from the edges where colours blend.
            const std::uint32_t x = static_cast<std::uint32_t>((2 * bar + 1) * width / (2 * h264_stream::bar_count));
            // Row 240 / 3 = 80, at three bytes a pixel.
            const std::uint8_t* pixel = &rgb[(height / 3 * width + x) * 3];
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(pixel[c], h264_stream::bar_rgb[bar][c], 12) << "bar " << bar << " channel " << c;
        }
    }
    // Of the first three pictures only the opening one is a keyframe; the last is the answer to
    // the request.
    EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, true}));
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    EXPECT_TRUE(host.wait_finished());
    EXPECT_TRUE(host.record().problems.empty());
}

}  // namespace
