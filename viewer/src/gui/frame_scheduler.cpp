/*
 * Keeps a count of frames owed. Events and wake-ups raise it, next() takes one off and chooses
 * between drawing and skipping, and drawn() raises it again while the picture still changes. The
 * loop must report each drawn frame through drawn(), as later choices compare against the time and
 * signature it stores.
 */
#include "gui/frame_scheduler.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include <imgui.h>

namespace gui {

std::size_t draw_signature(const ImDrawData* data) {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    auto bytes = [&mix](const void* start, std::size_t size) {
        mix(std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(start), size)));
    };
    if (!data || !data->Valid) return seed;
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        // Hashes the contents, not the buffer's address, so the same picture built in another
        // buffer gives the same digest.
        bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
        bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& command : list->CmdBuffer) {
            bytes(&command.ClipRect, sizeof(command.ClipRect));
            mix(std::hash<const void*>{}(command.TextureId));
            mix(command.VtxOffset);
            mix(command.IdxOffset);
            mix(command.ElemCount);
            mix(command.UserCallback != nullptr);
        }
    }
    return seed;
}

// Requests merge by maximum, not by sum: with 2 frames due, a request for 1 leaves 2, so a burst
// of events piles up no backlog.
void FrameScheduler::due(int frames) { due_ = std::max(due_, frames); }

void FrameScheduler::event(Ask ask) {
    settle_left_ = max_settle_frames;
    switch (ask) {
    case Ask::Nothing: break;
    case Ask::Frame: due(1); break;
    case Ask::Input: due(frames_after_input); break;
    }
}

void FrameScheduler::deferred() { due(1); }

void FrameScheduler::time_came() {
    due(1);
    settle_left_ = max_settle_frames;
}

std::optional<FrameScheduler::Sleep> FrameScheduler::sleep(Clock::time_point now, std::optional<Clock::time_point> deadline,
                                                           bool text_input) const {
    if (due_ > 0) return std::nullopt;
    Sleep sleep{deadline};
    if (text_input) {
        const Clock::time_point blink = now + cursor_blink;
        sleep.until = sleep.until ? std::min(*sleep.until, blink) : blink;
    }
    return sleep;
}

FrameScheduler::Step FrameScheduler::next(Clock::time_point now, bool input_waiting) {
    if (due_ == 0) return Step::Sleep;
    --due_;
    // With input waiting, a frame 30 ms after the last drawn one is skipped, and one 50 ms after
    // it is drawn.
    return !input_waiting || now - last_drawn_ >= max_undrawn ? Step::Draw : Step::Skip;
}

void FrameScheduler::drawn(Clock::time_point at, std::size_t signature, bool first) {
    last_drawn_ = at;
    if (first) due(1);
    // The budget bounds this: a picture that changes in every frame gets 8 more frames per
    // wake-up, then the loop can sleep.
    if (signature != last_signature_ && settle_left_ > 0) {
        --settle_left_;
        due(1);
    }
    last_signature_ = signature;
}

}  // namespace gui
