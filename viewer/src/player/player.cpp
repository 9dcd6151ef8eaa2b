/*
 * Plays a recording in step with the frame loop. `open` builds a player and seeks to the start;
 * each `show` then moves the position on by the clock, decodes the video records that came due,
 * hands sound to the audio engine, uploads the newest picture and draws the window. Two cursors
 * walk the same index: `next_record` follows the position and `next_audio` may run ahead of it,
 * and a seek sets both again. A decoded picture is only a view into the decoder's memory, so it
 * must be converted into `pending_frame` before the decoder is called again.
 */
#include "player/player.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "applog.h"
#include "recording/recorder.h"

namespace player {

namespace {

constexpr auto video_kind = static_cast<std::uint8_t>(recording::RecordKind::Video);
constexpr auto audio_kind = static_cast<std::uint8_t>(recording::RecordKind::Audio);
constexpr auto chat_kind = static_cast<std::uint8_t>(recording::RecordKind::Chat);
constexpr std::size_t video_head_size = 5;
constexpr std::size_t audio_source_size = 4;

double milliseconds_between(Player::Clock::time_point from, Player::Clock::time_point to) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Whole seconds and the nanosecond remainder are converted separately: 1,500,000,000 ns
    // becomes 1 + 0.5 seconds, which gives 1500.0.
    const double seconds = static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
    return seconds * 1000.0;
}

std::int32_t i32_le(const std::uint8_t* bytes) {
    // The bytes are joined as unsigned values so that shifting the top byte can't overflow a
    // signed integer. Four 0xFF bytes give -1, the value `play_audio` tests for.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

void discard_microphone_chunk(std::vector<std::uint8_t>) {}

std::optional<std::pair<std::uint32_t, protocol::ChatLine>> read_chat_entry(const recording::Recording& recording,
                                                                            const recording::RecordEntry& entry) {
    const protocol::Bytes payload = recording.read_payload(entry);
    auto line = protocol::ChatLine::read_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!line) return std::nullopt;
    return std::make_pair(entry.t_ms, std::move(*line));
}

// The rows point into `player.chat`, so they are valid only while that vector is neither changed
// nor destroyed.
std::vector<const std::pair<std::uint32_t, protocol::ChatLine>*> visible_chat(const Player& player) {
    std::vector<const std::pair<std::uint32_t, protocol::ChatLine>*> rows;
    for (const auto& row : player.chat) {
        if (row.first <= player.position_ms) rows.push_back(&row);
    }
    return rows;
}

std::string time_text(double ms) {
    // Negative input becomes 0, and so does NaN, because `std::max` returns its first argument
    // when the comparison is false. For example, 3725000 ms is 3725 seconds and prints as
    // "1:02:05".
    const auto seconds = static_cast<std::uint64_t>(std::max(0.0, ms) / 1000.0);
    if (seconds < 3600) return fmt::format("{:02}:{:02}", seconds / 60, seconds % 60);
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::expected<std::unique_ptr<Player>, std::string> Player::open(const std::filesystem::path& path, PlayerOptions options) {
    auto recording = recording::Recording::open(path);
    if (!recording) return std::unexpected(std::move(recording.error()));
    const auto& index = recording->index;
    // Checked before the audio engine and the decoder are created, so a recording without video is
    // refused without starting either.
    if (std::none_of(index.begin(), index.end(), [](const recording::RecordEntry& e) { return e.kind == video_kind; })) {
        return std::unexpected(std::string("This recording has no video."));
    }

    std::vector<std::pair<std::uint32_t, protocol::ChatLine>> chat;
    for (const recording::RecordEntry& entry : index) {
        if (entry.kind != chat_kind) continue;
        // A chat record that can't be parsed is left out, and the recording still opens; the other
        // lines keep their index order.
        if (auto line = read_chat_entry(*recording, entry)) chat.push_back(std::move(*line));
    }
    const auto [date, time] = recording::recorded_date_time(recording->header.started);
    std::string title = fmt::format("{} · {} {}", recording->header.computer, date, time);

    auto engine = std::make_unique<audio::AudioEngine>("player", discard_microphone_chunk, std::move(options.audio));
    engine->apply_settings(audio::AudioSettings{std::nullopt, std::nullopt, false, true});

    auto decoder = session::VideoDecoder::create();
    if (!decoder) return std::unexpected(fmt::format("Video decoder failed to start: {}", decoder.error()));

    // The recording is moved into the player here, so whatever is read through `recording` or
    // `index`, such as the title and the chat, has to be finished before this line.
    auto player = std::make_unique<Player>(std::move(*recording), std::move(*decoder));
    player->title = std::move(title);
    player->chat = std::move(chat);
    player->audio = std::move(engine);
    player->clock = options.clock ? std::move(options.clock) : [] { return Clock::now(); };
    // `last_tick` is still empty after this, so the time between opening and the first frame
    // doesn't count as playing time.
    player->seek(0);
    applog::info("playing recording {} ({} records)", path.string(), player->recording.index.size());
    return player;
}

session::ShownSize player_shown_size(ImVec2 area, std::uint32_t width, std::uint32_t height) {
    // Capping the area at the picture's own size rules out enlarging: a 1280 × 720 picture in a
    // 1920 × 1080 area is fitted into 1280 × 720.
    return session::shown_size(std::min(area.x, float(width)), std::min(area.y, float(height)), width, height);
}

void Player::convert(const session::I420View& picture) {
    // This replaces a picture that was not uploaded yet, so when several video records come due in
    // one frame only the last picture reaches the texture.
    pending_frame.emplace();
    pending_frame->width = picture.width;
    pending_frame->height = picture.height;
    // A window drawn by the processor gets the picture at its size on screen, once that is known.
    const session::ShownSize shown =
        shown_order_ ? player_shown_size(picture_area, picture.width, picture.height) : session::ShownSize{};
    if (!shown.empty()) {
        // The buffer is taken from the spare and `show` gives it back after the upload, so its
        // memory is reused from picture to picture.
        session::PixelBytes pixels = std::move(spare_pixels_);
        pixels.resize(std::size_t(shown.width) * shown.height * 4);
        scaler_.scale(picture, {pixels.data(), std::size_t(shown.width) * 4, shown.width, shown.height, *shown_order_});
        pending_frame->shown = shown;
        pending_frame->order = *shown_order_;
        pending_frame->pixels = std::move(pixels);
        return;
    }
    session::PixelBytes rgb = std::move(spare_rgb_);
    rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    session::i420_to_rgb(picture, rgb);
    pending_frame->rgb = std::move(rgb);
}

bool Player::decode(const recording::RecordEntry& entry, Convert when) {
    // Both views are dropped before the decoder runs, since its next call may reuse the memory
    // they point to. A record that fails or gives no picture therefore leaves them empty.
    last_picture_.reset();
    held_.reset();
    const protocol::Bytes payload = recording.read_payload(entry);
    // At least 5 bytes must be present, because `subspan` may not start beyond the end of the
    // payload. Exactly 5 bytes pass an empty span to the decoder.
    if (payload.size() <= audio_source_size) return false;
    auto decoded = decoder.decode(std::span<const std::uint8_t>(payload).subspan(video_head_size));
    if (!decoded) {
        error = fmt::format("Video error: {}", decoded.error());
        return false;
    }
    // The decoder can succeed without giving a picture; that isn't an error, and `seek` relies on
    // the false result to find the last record that did give one.
    if (!*decoded || (*decoded)->width == 0 || (*decoded)->height == 0) return false;
    held_ = **decoded;
    if (when == Convert::Now) convert(**decoded);
    else last_picture_ = **decoded;
    return true;
}

void Player::decode_video(const recording::RecordEntry& entry) { decode(entry, Convert::Now); }

void Player::seek(double ms) {
    const auto& index = recording.index;
    // NaN is handled first because `std::clamp` would pass it through, and converting it to an
    // integer is undefined.
    const double limited = std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, static_cast<double>(duration_ms()));
    const auto target = static_cast<std::uint32_t>(std::min(std::floor(limited), 4294967295.0));

    // The last keyframe at or before the target, else the first keyframe, else the first entry.
    const auto is_key = [](const recording::RecordEntry& e) { return e.kind == video_kind && e.keyframe; };
    std::size_t start = 0;
    auto before = std::find_if(index.rbegin(), index.rend(), [&](const auto& e) { return is_key(e) && e.t_ms <= target; });
    if (before != index.rend()) {
        // A reverse iterator at element i lies i + 1 steps before `rend`, hence the subtraction:
        // for element 3 the distance is 4 and `start` is 3.
        start = static_cast<std::size_t>(index.rend() - before) - 1;
    } else if (auto first = std::find_if(index.begin(), index.end(), is_key); first != index.end()) {
        start = static_cast<std::size_t>(first - index.begin());
    }
    // When the first keyframe lies after the target, the limit is raised to reach it: with a
    // target of 0 and the first keyframe at 40 ms, the horizon is 40, so there is still a picture
    // to show.
    const std::uint32_t horizon = index.empty() ? target : std::max(target, index[start].t_ms);

    std::vector<std::size_t> units;
    for (std::size_t i = start; i < index.size(); ++i) {
        if (index[i].kind == video_kind && index[i].t_ms <= horizon) units.push_back(i);
    }

    // Every record from the keyframe on is decoded, but only the last picture is shown, so only
    // that one is converted to RGB.
    if (auto fresh = session::VideoDecoder::create()) decoder = std::move(*fresh);
    std::optional<std::size_t> shown;  // position in `units` of the last record that gave a picture
    bool last_gave_picture = false;
    for (std::size_t k = 0; k < units.size(); ++k) {
        last_gave_picture = decode(index[units[k]], Convert::Later);
        if (last_gave_picture) shown = k;
    }
    if (shown && last_gave_picture) {
        convert(*last_picture_);
    } else if (shown) {
        // The records after the picture gave none, and the decoder may have reused the picture's
        // memory since. Decoding is repeatable: the same records again, converting that picture.
        if (auto again = session::VideoDecoder::create()) {
            decoder = std::move(*again);
            // The records after the wanted picture are decoded again as well, which leaves the
            // decoder at the seek position for the records that follow. The converted picture is a
            // copy in `pending_frame`, so these calls don't disturb it.
            for (std::size_t k = 0; k < units.size(); ++k) decode(index[units[k]], k == *shown ? Convert::Now : Convert::Later);
        }
    }
    last_picture_.reset();

    // Records at exactly the target count as already played; playback goes on with the first one
    // after it.
    auto next = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.t_ms > target; });
    next_record = static_cast<std::size_t>(next - index.begin());
    next_audio = next_record;
    silence();
    position_ms = target;
    shown_ms = target;
}

std::chrono::milliseconds Player::next_frame_in(std::chrono::nanoseconds refresh) const {
    const auto& index = recording.index;
    const double duration = duration_ms();
    // The next whole second is the latest the frame may come. At position 2300 and normal speed,
    // with a video record at 2340 and a sound at 2520, the candidates are 3000, 2340 and 2520 -
    // 200 = 2320, so the wait is 20 ms unless `refresh` is longer.
    double due = std::min(duration, (std::floor(position_ms / 1000.0) + 1.0) * 1000.0);
    if (next_record < index.size()) due = std::min(due, static_cast<double>(index[next_record].t_ms));
    if (speed == 1.0f && next_audio < index.size()) {
        due = std::min(due, static_cast<double>(index[next_audio].t_ms) - audio_lead_ms);
    }
    const double wait_ms = std::max(0.0, (due - position_ms) / static_cast<double>(speed > 0 ? speed : 1.0f));
    const double least_ms = std::chrono::duration<double, std::milli>(refresh).count();
    // Rounding up keeps the frame from arriving a fraction of a millisecond before the record is
    // due, which would cost an extra frame.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::max(wait_ms, least_ms))));
}

void Player::play_audio(const recording::RecordEntry& entry) {
    const protocol::Bytes payload = recording.read_payload(entry);
    // With 4 bytes or fewer there is no sound behind the source id, so the record is skipped.
    if (payload.size() <= audio_source_size) return;
    const std::int32_t source = i32_le(payload.data());
    audio->play(source == -1 ? own_audio_id : static_cast<std::uint32_t>(source),
                std::span<const std::uint8_t>(payload).subspan(audio_source_size));
}

void Player::silence() {
    if (audio && audio->playback) audio->playback->clear();
    sounding_ = false;
}

void Player::hand_audio(bool sounding) {
    const auto& index = recording.index;
    if (!sounding) {
        // Paused or faster: what was handed over stops now (the last sound of a recording that
        // played to its end plays out), what comes due is passed over, and what wasn't due yet is
        // handed again when normal play resumes.
        if (sounding_ && position_ms < duration_ms()) silence();
        sounding_ = false;
        next_audio = next_record;
        return;
    }
    sounding_ = true;
    const double until = position_ms + audio_lead_ms;
    // Records of other kinds are passed over whatever their time, so the loop stops on an audio
    // record or at the end of the index. `next_frame_in` depends on this when it takes the time at
    // `next_audio` as that of a sound.
    while (next_audio < index.size() && (index[next_audio].kind != audio_kind || index[next_audio].t_ms <= until)) {
        if (index[next_audio].kind == audio_kind) play_audio(index[next_audio]);
        ++next_audio;
    }
}

bool Player::show(gui::Frame& frame) {
    // Set before anything is decoded, because `convert` uses it to choose between pixels at screen
    // size and RGB at full size.
    shown_order_ = frame.textures.shown_pixels();
    const Clock::time_point now = clock();
    if (last_tick && playing) position_ms += static_cast<double>(speed) * milliseconds_between(*last_tick, now);
    // Updated while paused too; otherwise the whole pause would be added to the position when play
    // resumes.
    last_tick = now;
    const double duration = duration_ms();
    // Taken before the end check clears `playing`, so `hand_audio` still sees the last frame as a
    // playing one.
    const bool was_playing = playing;
    if (position_ms >= duration) {
        position_ms = duration;
        playing = false;
    }

    const auto& index = recording.index;
    // After a late frame or at a higher speed several records may be due. Each video record is
    // still decoded, since later pictures can build on earlier ones.
    while (next_record < index.size() && position_ms >= index[next_record].t_ms) {
        const recording::RecordEntry& entry = index[next_record];
        if (entry.kind == video_kind) decode_video(entry);
        ++next_record;
    }
    // The frame that reaches the end still hands over the last sound.
    hand_audio(speed == 1.0f && was_playing);

    // The picture shown made again when its size on screen changed (the window, the chat column),
    // while the decoder still holds it.
    if (!pending_frame && shown_order_ && held_ && texture) {
        const session::ShownSize wanted = player_shown_size(picture_area, held_->width, held_->height);
        if (!wanted.empty() && wanted != texture_shown) convert(*held_);
    }
    const bool new_picture = pending_frame.has_value();
    if (pending_frame) {
        PendingFrame picture = std::move(*pending_frame);
        pending_frame.reset();
        // An empty `shown` size marks a picture converted to RGB at full size; otherwise `pixels`
        // holds it at its screen size. Either buffer goes back to its spare once it has been
        // uploaded.
        if (picture.shown.empty()) {
            texture = frame.textures.set_rgb(texture_name, picture.width, picture.height, picture.rgb);
            texture_shown = {};
            spare_rgb_ = std::move(picture.rgb);
        } else {
            texture = frame.textures.set_pixels(texture_name, picture.shown.width, picture.shown.height, picture.order,
                                                picture.pixels, std::size_t(picture.shown.width) * 4);
            texture_shown = texture ? picture.shown : session::ShownSize{};
            spare_pixels_ = std::move(picture.pixels);
        }
        // These keep the recorded picture's own size, even when the texture was made smaller to
        // match the screen.
        texture_width = picture.width;
        texture_height = picture.height;
    }
    // Without a new picture, moving from 2300 to 2900 leaves the shown time alone, while reaching
    // 3010 updates it because the whole second changed.
    if (!playing || new_picture || std::floor(position_ms / 1000.0) != std::floor(shown_ms / 1000.0)) shown_ms = position_ms;

    draw_window(*this, frame);

    // A picture that a control decoded in this frame (a seek) shows at once, also while paused;
    // while playing, the next frame comes when something it shows is due.
    // A picture whose size on screen this frame changed is made again for the next.
    const bool resized = shown_order_ && held_ && texture &&
                         player_shown_size(picture_area, held_->width, held_->height) != texture_shown;
    if (frame.context) {
        if (pending_frame || resized) frame.context->request_repaint();
        else if (playing) frame.context->request_repaint_after(next_frame_in(frame.window.refresh_interval()));
    }
    // Tested after drawing, so a close requested while the window is drawn takes effect in this
    // same frame. Clearing `texture` along with the removal leaves no stale id behind in the
    // player.
    if (close_requested) {
        frame.textures.remove(texture_name);
        texture = nullptr;
        texture_shown = {};
        return true;
    }
    return false;
}

}  // namespace player
