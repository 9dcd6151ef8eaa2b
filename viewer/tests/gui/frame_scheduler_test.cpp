// When the window's loop runs frames and which it draws (FrameScheduler), without a window: each
// case is a script of what the loop tells the scheduler and what it must answer, as the loop would
// go through it (a frame that is drawn is reported drawn at once, with the case's signatures).
#include <chrono>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/frame_scheduler.h"

namespace {

using namespace std::chrono_literals;
using gui::FrameScheduler;
using Clock = FrameScheduler::Clock;
using Ask = FrameScheduler::Ask;
using Step = FrameScheduler::Step;

// What each drawn frame draws, as its signature tells.
enum class Draws {
    Same,     // the same every frame (but not what "nothing drawn yet" would be)
    New,      // something new every frame
    Nothing,  // what "nothing drawn yet" is: only the first frame shown asks for another
};

// The script's words:
//   input, repaint, nothing   an event taken, asking for that (FrameScheduler::Ask)
//   defer                     an event waits for a frame of its own
//   time                      the time to wake, or the repaint deadline, came
//   waiting, taken            from now on an event does (or doesn't) wait after the next frame
//   +N                        N milliseconds pass
//   D, K, S                   the next step must be: drawn (and it is), skipped, sleep
//   M                         the next step must be drawn, but the window is minimised
//   W*N                       word W, N times
// The answers, one letter per step asked for, as the script expects them.
struct Answers {
    std::string expected, got;
};

Answers run(const std::string& script, Draws draws) {
    Clock::time_point now{};
    FrameScheduler schedule(now);
    Answers run;
    bool waiting = false, shown = false;
    std::size_t frames = 0;
    std::istringstream words(script);
    std::vector<std::string> expanded;
    for (std::string word; words >> word;) {
        const std::size_t star = word.find('*');
        const int times = star == std::string::npos ? 1 : std::stoi(word.substr(star + 1));
        for (int i = 0; i < times; ++i) expanded.push_back(word.substr(0, star));
    }
    for (const std::string& word : expanded) {
        if (word == "input") schedule.event(Ask::Input);
        else if (word == "repaint") schedule.event(Ask::Frame);
        else if (word == "nothing") schedule.event(Ask::Nothing);
        else if (word == "defer") schedule.deferred();
        else if (word == "time") schedule.time_came();
        else if (word == "waiting") waiting = true;
        else if (word == "taken") waiting = false;
        else if (word[0] == '+') now += std::chrono::milliseconds(std::stoi(word.substr(1)));
        else {
            run.expected += word;
            const Step step = schedule.next(now, waiting);
            if (step == Step::Sleep) {
                run.got += 'S';
            } else if (step == Step::Skip) {
                run.got += 'K';
            } else if (word == "M") {
                run.got += 'M';
            } else {
                run.got += 'D';
                ++frames;
                const std::size_t signature = draws == Draws::Same ? 7 : draws == Draws::New ? frames : 0;
                schedule.drawn(now, signature, !shown);
                shown = true;
            }
        }
    }
    return run;
}

struct Case {
    const char* what;
    Draws draws;
    const char* script;
};

TEST(FrameScheduler, RunsAndDrawsTheFramesEachCaseAsksFor) {
    const Case cases[] = {
        {"the first frames lay the window out, then it sleeps", Draws::Same, "D D D S S"},
        {"frames go on while each draws something new, at most eight more", Draws::New, "D*9 S"},
        {"input asks for two frames, a repaint for one, an event that asks for none for none",
         Draws::Same, "D*3 S input D D S repaint D S nothing S"},
        {"input after a wake-up that ran out of settling frames gives it a new budget", Draws::New,
         "D*9 S input D*9 S"},
        {"a timed wake-up or a passed deadline runs one frame, with a new budget", Draws::Same, "D*3 S time D S"},
        {"... and one that keeps drawing something new settles as input does", Draws::New, "D*9 S time D*9 S"},
        {"an event that waits for its own frame asks for that frame but gives no new budget", Draws::New,
         "D*9 S defer D S nothing S defer D*9 S"},
        {"while input waits, frames run undrawn until 50 ms after the last one drawn", Draws::Same,
         "D*3 S +10 waiting defer K defer K +39 defer K +1 defer D defer K taken defer D S"},
        {"input that keeps waiting is drawn every 50 ms", Draws::Same,
         "D*3 S waiting +50 defer D +20 defer K +20 defer K +10 defer D +49 defer K +1 defer D"},
        {"frames while minimised are not drawn; the first one shown asks for another", Draws::Nothing,
         "M M M S repaint D D S repaint D S"},
        {"a repaint while frames are due asks for no more of them", Draws::Same, "repaint D D D S"},
        {"input while frames are due asks for at least two", Draws::Same, "D D input D D S"},
    };
    for (const Case& c : cases) {
        const Answers result = run(c.script, c.draws);
        EXPECT_EQ(result.got, result.expected) << c.what << "\n  script: " << c.script;
    }
}

TEST(FrameScheduler, SleepsUntilTheDeadlineOrTheCursorsBlinkWhicheverComesFirst) {
    struct SleepCase {
        const char* what;
        std::optional<Clock::duration> deadline;  // from now
        bool text_input;
        std::optional<Clock::duration> until;     // from now; none: until the next event
    };
    const SleepCase cases[] = {
        {"nothing to wait for", std::nullopt, false, std::nullopt},
        {"a repaint deadline", 100ms, false, 100ms},
        {"a deadline that has passed", -5ms, false, -5ms},
        {"a text field with the keyboard", std::nullopt, true, 500ms},
        {"a deadline before the blink", 100ms, true, 100ms},
        {"a deadline after the blink", 800ms, true, 500ms},
    };
    const Clock::time_point start{};
    for (const SleepCase& c : cases) {
        FrameScheduler schedule(start);
        while (schedule.next(start, false) != Step::Sleep) schedule.drawn(start, 7, false);
        const Clock::time_point now = start + 2s;
        std::optional<Clock::time_point> deadline;
        if (c.deadline) deadline = now + *c.deadline;
        const auto sleep = schedule.sleep(now, deadline, c.text_input);
        ASSERT_TRUE(sleep.has_value()) << c.what;
        // In milliseconds from now, to read.
        auto ms = [](std::optional<Clock::duration> d) {
            return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) : "none";
        };
        EXPECT_EQ(ms(sleep->until ? std::optional(*sleep->until - now) : std::nullopt), ms(c.until)) << c.what;
    }
}

TEST(FrameScheduler, DoesNotSleepWhileAFrameIsDue) {
    const Clock::time_point now{};
    FrameScheduler schedule(now);
    EXPECT_FALSE(schedule.sleep(now, std::nullopt, false)) << "the first frames are due";
    while (schedule.next(now, false) != Step::Sleep) schedule.drawn(now, 7, false);
    EXPECT_TRUE(schedule.sleep(now, std::nullopt, false));
    using Asking = void (*)(FrameScheduler&);
    for (Asking ask : {+[](FrameScheduler& s) { s.event(Ask::Frame); }, +[](FrameScheduler& s) { s.event(Ask::Input); },
                       +[](FrameScheduler& s) { s.deferred(); }, +[](FrameScheduler& s) { s.time_came(); }}) {
        ask(schedule);
        EXPECT_FALSE(schedule.sleep(now, now + 1s, true));
        while (schedule.next(now, false) != Step::Sleep) schedule.drawn(now, 7, false);
    }
    schedule.event(Ask::Nothing);
    EXPECT_TRUE(schedule.sleep(now, std::nullopt, false)) << "an event that asks for no frame";
}

}  // namespace
