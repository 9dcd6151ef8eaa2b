// When the window's loop runs frames, and which of them it draws: a rule over the events the loop
// takes and the clock, kept apart from SDL so that it is tested without a window. The loop
// (window.cpp) tells it what happened and follows what it answers: draw a frame, run one without
// drawing it, or sleep until an event or a time.
//
// - A frame shows input one frame late (hover, press, release), so input asks for two frames, a
//   repaint request or a deadline for one; the first frames lay new windows out.
// - Then frames go on until one draws exactly what the frame before it drew, so that an effect
//   seen only a frame later (a click changes the page while the rows above the clicked one are
//   already drawn) is never left on the screen half done; at most max_settle_frames more frames per
//   wake-up (anything that asks for frames gives a new budget).
// - A frame whose input is followed by more input that waits for a frame of its own (see
//   ToolkitInput) runs without being drawn; while input keeps coming faster than frames run, one
//   is drawn at least every max_undrawn.
// - With nothing due the loop sleeps until an event, the repaint deadline or, while a text field
//   has the keyboard, the cursor's next blink.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

struct ImDrawData;

namespace gui {

// A digest of everything a frame draws: vertices, indices and the draw commands.
std::size_t draw_signature(const ImDrawData* data);

class FrameScheduler {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int frames_at_start = 3;
    static constexpr int frames_after_input = 2;
    static constexpr int max_settle_frames = 8;
    static constexpr std::chrono::milliseconds max_undrawn{50};
    static constexpr std::chrono::milliseconds cursor_blink{500};

    // What an event taken from the window asks for.
    enum class Ask {
        Nothing,  // no frame of its own: a quit, text dropped onto the window, a nearer deadline
        Frame,    // one frame: a repaint request
        Input,    // frames_after_input frames: input, a change of the window, dropped files
    };
    enum class Step {
        Sleep,  // no frame is due
        Skip,   // run the frame without drawing it
        Draw,
    };

    explicit FrameScheduler(Clock::time_point now) : last_drawn_(now) {}

    // An event was taken: a new settle budget, and the frames it asks for.
    void event(Ask ask);
    // An event waits for a frame of its own: that frame is due at once.
    void deferred();
    // The time sleep() gave, or the repaint deadline, has come: one frame, a new settle budget.
    void time_came();

    // With no frame due: until when to sleep (none: until the next event), given the repaint
    // deadline and whether a text field has the keyboard. Nothing while a frame is due.
    struct Sleep {
        std::optional<Clock::time_point> until;
    };
    std::optional<Sleep> sleep(Clock::time_point now, std::optional<Clock::time_point> deadline, bool text_input) const;
    // Takes the next frame due; `input_waiting`: an event waits for the frame after it.
    Step next(Clock::time_point now, bool input_waiting);
    // A frame was drawn: its lists were done at `at`, it drew what `signature` tells
    // (draw_signature), and it was the first one the window showed (which asks for one more: a
    // driver may have drawn it while the window was still hidden).
    void drawn(Clock::time_point at, std::size_t signature, bool first);

private:
    void due(int frames);

    int due_ = frames_at_start;
    int settle_left_ = max_settle_frames;
    std::size_t last_signature_ = 0;
    Clock::time_point last_drawn_;
};

}  // namespace gui
