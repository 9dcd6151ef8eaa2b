// Playing a recording beside showing the same stream live: the real program plays a recording of a
// numbered 1080p stream at 15 pictures a second with sound all through it (a tone in 20 ms chunks,
// as the recorder writes them) and a chat line every 5 s, and the same program shows that stream
// live in a session with a fake host; both in the 1120 × 720 window on a private X server, on the
// software adapter, pinned to the same cores (see support/screen_runs.h). Reported: the CPU of each
// and the player's over the live window's (x_live), the pictures each showed of those due, and the
// gaps in the player's sound: SDL's disk audio driver writes what the device was given, in real
// time, so a stretch of silence inside the tone is a moment the speaker had nothing to play.
// Not run by ctest: a run takes a minute or two.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio.h"
#include "net_namespace.h"
#include "recording_file.h"
#include "support/screen_runs.h"

namespace {

using namespace std::chrono_literals;
using namespace screen_runs;
using testing_support::Picture;
using testing_support::Pixel;

constexpr Stream stream{"1080p15", 1920, 1080, 15};
constexpr WindowSize window_size{"1120x720", 1120, 720, false};
constexpr const char* renderer = "software";
constexpr std::uint32_t remote_source = 5;

// The recording: the stream's pictures at their times, the tone in 20 ms chunks, chat every 5 s.
recording_file::Builder recording(const std::vector<h264_stream::Unit>& units) {
    recording_file::Builder file(recording_file::header("Front desk"));
    const double duration_ms = double(units.size()) * 1000.0 / stream.rate;
    std::int32_t index = 0;
    std::vector<std::int16_t> samples(audio::chunk_samples);
    std::size_t next_unit = 0;
    for (std::uint32_t t = 0; t < duration_ms; t += 20) {
        for (; next_unit < units.size() && next_unit * 1000 / stream.rate <= t; ++next_unit) {
            const h264_stream::Unit& unit = units[next_unit];
            file.video(std::uint32_t(next_unit * 1000 / stream.rate), unit.keyframe, stream.width, stream.height, unit.data);
        }
        // 440 Hz at 16 kHz, a quarter of full scale.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double at = double(t) * 16.0 + double(i);
            samples[i] = std::int16_t(8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * at / 16000.0));
        }
        file.audio(t, remote_source, audio::encode_chunk(samples, index));
        if (t % 5000 == 0) file.chat(t, {"14:07", "Ann", "Still there?", false});
    }
    return file;
}

// The first recording card's "▶ Play": the first area of the primary button's blue right of the
// side navigation.
std::optional<std::pair<int, int>> play_button(const Picture& shot) {
    return testing_support::find_area(shot, Pixel{37, 99, 235}, 40, 10, 240);
}

// The viewer playing the recording from its Recordings page, its sound written to a file.
class RecordingPlayer final : public Viewer {
public:
    RecordingPlayer() : Viewer(window_size, renderer) {}
    ~RecordingPlayer() override { stop(); }

    std::string start() override {
        if (!recording(units(stream)).write(home() / "Varnholt Recordings" / "Front desk 2024-03-05 14-07.vhrec")) {
            return "the recording couldn't be written";
        }
        testing_support::ChildEnvironment sound;
        sound.set = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", sound_file().string()}};
        if (auto failed = start_home(sound); !failed.empty()) return failed;
        click(window(), 110, 186);  // the side navigation's Recordings row
        const auto deadline = Clock::now() + 30s;
        for (;;) {
            if (auto shot = window_shot(window())) {
                if (auto play = play_button(*shot)) {
                    click(window(), play->first, play->second);
                    return {};
                }
            }
            if (Clock::now() > deadline) return "the Recordings page showed no recording to play";
            std::this_thread::sleep_for(250ms);
        }
    }
    // The player plays the recording by itself.
    bool send(const h264_stream::Unit&, const Stream&) override { return true; }
    bool given_the_stream() const override { return false; }

    std::filesystem::path sound_file() const { return home() / "sound.raw"; }
    std::filesystem::path log_file() const { return home() / "data" / "viewer.log"; }
};

struct Gaps {
    std::size_t count = 0;
    double longest_ms = 0;
    double sound_seconds = 0;  // from the first sound to the last
};

// The silences of 2 ms or more between the first and the last sound the device was given, read
// with the format the program's log names for its speaker ("… started (48000 Hz, 2 ch, F32)").
std::expected<Gaps, std::string> sound_gaps(const std::filesystem::path& sound, const std::filesystem::path& log) {
    std::ifstream log_in(log);
    const std::string text((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(R"(audio: speaker '.*' started \((\d+) Hz, (\d+) ch, ([A-Z]\d+)\))"))) {
        return std::unexpected(std::string("the speaker never started"));
    }
    const double rate = std::stod(found[1]);
    const std::size_t channels = std::stoul(found[2]);
    const std::string format = found[3];
    // Silence is all-zero bytes in the signed and float formats.
    if (format[0] == 'U') return std::unexpected("the speaker's format " + format + " isn't read");
    const std::size_t frame = channels * std::stoul(format.substr(1)) / 8;
    std::ifstream in(sound, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t frames = frame ? bytes.size() / frame : 0;
    auto silent = [&](std::size_t f) {
        return std::all_of(bytes.begin() + std::ptrdiff_t(f * frame), bytes.begin() + std::ptrdiff_t((f + 1) * frame),
                           [](char b) { return b == 0; });
    };
    std::size_t first = 0, last = frames;
    while (first < frames && silent(first)) ++first;
    while (last > first && silent(last - 1)) --last;
    Gaps gaps;
    gaps.sound_seconds = double(last - first) / rate;
    const auto least = std::size_t(rate * 0.002);
    for (std::size_t f = first; f < last;) {
        if (!silent(f)) {
            ++f;
            continue;
        }
        const std::size_t from = f;
        while (f < last && silent(f)) ++f;
        if (f - from >= least) {
            ++gaps.count;
            gaps.longest_ms = std::max(gaps.longest_ms, double(f - from) / rate * 1000.0);
        }
    }
    return gaps;
}

void BM_PlayerBesideTheLiveWindow(benchmark::State& state) {
    if (display().name().empty()) {
        state.SkipWithError("no X server (Xvfb) could be started");
        return;
    }
    for (auto _ : state) {
        const double load_before = load_average();
        std::expected<Run, std::string> player = std::unexpected(std::string("not run")), live = player;
        std::expected<Gaps, std::string> gaps = std::unexpected(std::string("not run"));
        // The session uses the built-in server's fixed port: in a network of its own.
        std::thread inside([&] {
            if (auto skip = testing_support::enter_private_network(); !skip.empty()) {
                live = std::unexpected(skip);
                return;
            }
            {
                RecordingPlayer playing;
                player = measure(playing, stream);
                gaps = sound_gaps(playing.sound_file(), playing.log_file());
            }
            SessionViewer viewer(window_size, renderer);
            live = measure(viewer, stream);
        });
        inside.join();
        if (!player || !live || !gaps) {
            const std::string error = !player ? "player: " + player.error()
                                      : !live ? "live: " + live.error()
                                              : "sound: " + gaps.error();
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(double(measured_seconds()));
        state.counters["player_cpu_pct"] = player->cpu_percent;
        state.counters["live_cpu_pct"] = live->cpu_percent;
        state.counters["x_live"] = player->cpu_percent / std::max(live->cpu_percent, 1e-9);
        state.counters["due"] = double(player->sent);
        state.counters["player_shown"] = double(player->shown);
        state.counters["live_shown"] = double(live->shown);
        state.counters["sound_s"] = gaps->sound_seconds;
        state.counters["sound_gaps"] = double(gaps->count);
        state.counters["longest_gap_ms"] = gaps->longest_ms;
        state.counters["load"] = (load_before + load_average()) / 2;
    }
}

}  // namespace

BENCHMARK(BM_PlayerBesideTheLiveWindow)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
