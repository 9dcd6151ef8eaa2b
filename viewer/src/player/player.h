// The recording player: plays one recording back on the UI thread, driven by the frame loop: the
// picture at its recorded timing, the recorded audio at normal speed through an audio engine of
// its own, and the chat up to the position. Its window is drawn by player/window.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "audio_engine.h"
#include "gui/row.h"
#include "gui/window.h"
#include "message.h"
#include "recording/reader.h"
#include "session/video.h"
#include "session/video_scale.h"

namespace player {

// The source id under which the supporter's own recorded microphone plays.
inline constexpr std::uint32_t own_audio_id = 9999;
// How long before it comes due a recorded sound is handed to the audio engine while playing, so
// that a frame may come late (a busy machine, the first picture) without the speaker running dry:
// the device takes up to two 20 ms chunks ahead, and the engine keeps at most 300 ms of a source,
// which this and the chunks of one frame stay below.
inline constexpr std::uint32_t audio_lead_ms = 200;
// The name of the player's picture texture.
inline constexpr std::string_view texture_name = "recording";

// What the player reads from the outside world; tests replace parts of it.
struct PlayerOptions {
    audio::EngineOptions audio;                                    // the audio layer and its waits
    std::function<std::chrono::steady_clock::time_point()> clock;  // absent: the steady clock
};

// A decoded picture not yet handed to the GUI, of width × height: width × height × 3 RGB bytes,
// rows top down; or, for a window drawn by the processor, made at its size on screen: `shown`
// pixels of 4 bytes in `order` (rows packed), with `rgb` empty.
struct PendingFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    session::PixelBytes rgb;
    session::ShownSize shown;
    gui::PixelOrder order = gui::PixelOrder::Rgba;
    session::PixelBytes pixels;
};

// The size a picture of width × height takes in an area of `area` pixels: shrunk to fit, never
// enlarged, in whole pixels (empty without an area).
session::ShownSize player_shown_size(ImVec2 area, std::uint32_t width, std::uint32_t height);

struct Player {
    using Clock = std::chrono::steady_clock;

    // Opens and indexes the recording, reads its chat, starts the audio engine's speaker and the
    // decoder, and decodes up to the first keyframe so that a picture is ready at once. Errors:
    // the reader's texts, "This recording has no video." and "Video decoder failed to start: {}".
    static std::expected<std::unique_ptr<Player>, std::string> open(const std::filesystem::path& path,
                                                                    PlayerOptions options = {});

    // One frame: advances the clock, plays what came due, uploads the newest picture and draws
    // the window. True when the user pressed "Close" (the texture is released then).
    bool show(gui::Frame& frame);

    // Jumps to `ms` (limited to 0 … duration, fraction dropped): decodes from the nearest keyframe
    // at or before it; audio and chat before it are not replayed.
    void seek(double ms);

    // Decodes one video record; a picture becomes the pending frame, an error the video error.
    void decode_video(const recording::RecordEntry& entry);

    std::uint32_t duration_ms() const { return recording.duration_ms(); }

    // While playing, how long after this frame the next one is due: when the next record of any
    // kind (video, audio, chat) comes due, or the time shown turns to its next whole second,
    // whichever is first, in real time at the speed; never sooner than `refresh`, the display's
    // time between pictures. Until then a frame would show what this one shows.
    std::chrono::milliseconds next_frame_in(std::chrono::nanoseconds refresh) const;

    recording::Recording recording;
    std::string title;  // "{computer} · {date} {time}"
    std::vector<std::pair<std::uint32_t, protocol::ChatLine>> chat;
    std::unique_ptr<audio::AudioEngine> audio;
    session::VideoDecoder decoder;
    std::optional<PendingFrame> pending_frame;
    ImTextureID texture = nullptr;
    std::uint32_t texture_width = 0, texture_height = 0;  // the picture's
    // The texture's size when its picture was made at its size on screen (else empty).
    session::ShownSize texture_shown;
    // The picture's area in window pixels, as the last frame laid it out (none before).
    ImVec2 picture_area{0, 0};
    std::optional<std::string> error;  // "Video error: {}"
    double position_ms = 0;
    // The position the window shows (time and seek handle): the clock's as of the last frame that
    // showed a new picture or turned to another whole second, and the clock's itself while not
    // playing. Between pictures the window then draws what it drew, and a frame shows nothing new.
    double shown_ms = 0;
    std::size_t next_record = 0;  // the next index entry to play
    // The next audio record to hand to the audio engine: while playing at normal speed, audio is
    // handed over `audio_lead` before it comes due, so that a frame that comes late leaves no gap.
    std::size_t next_audio = 0;
    float speed = 1;
    bool playing = true;
    std::optional<Clock::time_point> last_tick;

    // Window state the toolkit would otherwise keep per panel id.
    float chat_width = 280;            // the chat column's, as the panel layout cuts it to the room
    std::optional<float> slider_drag;  // the seek slider's value while its handle is held
    bool close_requested = false;

    std::function<Clock::time_point()> clock;

    Player(recording::Recording recording, session::VideoDecoder decoder)
        : recording(std::move(recording)), decoder(std::move(decoder)) {}

private:
    // A decoded picture: converted into the pending frame at once, or only remembered.
    enum class Convert { Now, Later };
    // Decodes one video record; true when it gave a picture (converted, or still in the decoder).
    bool decode(const recording::RecordEntry& entry, Convert convert);
    void convert(const session::I420View& picture);

    // Hands the audio records up to `audio_lead_ms` past the position to the audio engine while
    // `sounding` (playing at normal speed); otherwise only passes over those that came due.
    void hand_audio(bool sounding);
    // Drops the sound handed over but not played yet (a pause, a seek, another speed).
    void silence();
    void play_audio(const recording::RecordEntry& entry);

    std::optional<session::I420View> last_picture_;  // valid until the decoder's next call
    // The decoder's newest picture while it holds it (until its next call): what is scaled again
    // when its size on screen changes.
    std::optional<session::I420View> held_;
    bool sounding_ = false;  // the last frame handed audio over (playing at normal speed)
    session::PixelBytes spare_rgb_;                       // the buffer of the last picture shown, for reuse
    session::PixelBytes spare_pixels_;                    // the same for pictures made at their size on screen
    // Where the window is drawn by the processor: its pixels' order (learnt each frame).
    std::optional<gui::PixelOrder> shown_order_;
    session::PictureScaler scaler_;
};

// One chat record read and parsed: (t_ms, line), absent when its JSON is rejected.
std::optional<std::pair<std::uint32_t, protocol::ChatLine>> read_chat_entry(const recording::Recording& recording,
                                                                            const recording::RecordEntry& entry);

// The player's microphone callback: the player records nothing, so every chunk is dropped.
void discard_microphone_chunk(std::vector<std::uint8_t> chunk);

// The chat lines shown at the player's position: those whose t_ms lies at or before it, in order.
std::vector<const std::pair<std::uint32_t, protocol::ChatLine>*> visible_chat(const Player& player);

// "mm:ss" below an hour, else "h:mm:ss", of the whole seconds of `ms`.
std::string time_text(double ms);

// The window's pieces (player/window.cpp), drawn by Player::show in this order.
void bar(Player& player);
void bar_contents(Player& player);
// The right-to-left end of the bar's row: from `right_edge` leftwards, not past `left`, in the
// row that starts at `top` and is `height` high.
std::vector<gui::RowItem> bar_actions(Player& player);
void controls(Player& player);
void controls_row(Player& player);
// The seek slider, as wide as the row gives it.
void seek_slider(Player& player);
void chat_panel(Player& player);
void chat_line_frame(Player& player);
void chat_line(std::uint32_t t_ms, const protocol::ChatLine& line);
void video_view(Player& player);
void loading_text();
void paint_frame(Player& player);
// Lays out the four panels over the whole window and draws each with its piece.
void draw_window(Player& player, gui::Frame& frame);

}  // namespace player
