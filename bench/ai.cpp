// Cost of the assistant's local work per request, each beside an anchor of the same run:
// - a knowledge search over 100,000 passages of about 900 characters, beside one plain scan of
//   every passage for one word (the least any search without an index must do);
// - redaction of a 10,000- and a 100,000-character chat, each beside converting the same text to
//   UTF-16 and back (the least any pass of a regular-expression engine over it costs), and of
//   100,000 characters of one letter, where a backtracking e-mail rule would be quadratic;
// - the snapshot of a 1920x1080 frame (scaled to 1280x720 and compressed), beside TurboJPEG
//   compressing a 1280x720 picture directly and beside it compressing the snapshot's own picture,
//   the three taking turns; and the scaling alone.
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unicode/unistr.h>

#include "ai/knowledge.h"
#include "ai/redact.h"
#include "ai/snapshot.h"
#include "bench_timing.h"

namespace {

// Words drawn with a skewed distribution, as in real manuals: a few very common, many rare.
std::vector<std::string> vocabulary() {
    std::vector<std::string> words = {"printer", "restart", "network", "driver", "settings", "click", "open",
                                      "window", "service", "update", "the", "and", "is", "to", "of", "your"};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 10);
    while (words.size() < 20'000) {
        std::string word;
        for (int i = length(random); i > 0; --i) word += static_cast<char>(letter(random));
        words.push_back(word);
    }
    return words;
}

const ai::knowledge::Knowledge& big_store() {
    static const ai::knowledge::Knowledge store = [] {
        const std::vector<std::string> words = vocabulary();
        std::mt19937 random(11);
        std::geometric_distribution<std::size_t> rank(0.002);
        ai::knowledge::Knowledge k;
        for (int source = 0; source < 100; ++source) {
            std::vector<std::string> passages;
            for (int p = 0; p < 1000; ++p) {
                std::string text;
                while (text.size() < 900) {
                    text += words[std::min(rank(random), words.size() - 1)];
                    text += text.size() % 7 == 0 ? ". " : " ";
                }
                passages.push_back(std::move(text));
            }
            k.add_source("manual-" + std::to_string(source) + ".pdf", "PDF", std::move(passages), 0, 0);
        }
        return k;
    }();
    return store;
}

const std::string query =
    "The printer says offline after the update. Customer: I clicked restart but the network printer "
    "still doesn't print, the driver settings window shows an error";

void BM_KnowledgeSearch(benchmark::State& state) {
    const ai::knowledge::Knowledge& store = big_store();
    for (auto _ : state) {
        auto found = store.search(query, 4);
        benchmark::DoNotOptimize(found);
    }
    state.counters["passages"] = static_cast<double>(store.chunks().size());
}
BENCHMARK(BM_KnowledgeSearch)->Unit(benchmark::kMillisecond);

void BM_AnchorScanEveryPassage(benchmark::State& state) {
    const ai::knowledge::Knowledge& store = big_store();
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const ai::knowledge::Chunk& chunk : store.chunks()) hits += chunk.text.find("printer") != std::string::npos;
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_AnchorScanEveryPassage)->Unit(benchmark::kMillisecond);

std::string chat_of(std::size_t size) {
    const std::string lines[] = {
        "Customer: my printer is offline again since this morning, can you have a look?\n",
        "Supporter: sure, please open the settings and tell me what you see\n",
        "Customer: the password: Winter2024! doesn't work, my mail is anna.berg@example.org\n",
        "Supporter: thanks, please don't send card numbers like 4111 1111 1111 1111 here\n",
        "Customer: ok, the window says the service stopped\n"};
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += lines[i % 5];
    text.resize(size);
    return text;
}

// Texts redacted by the benchmarks, by their argument.
constexpr int redaction_texts = 3;
std::string redaction_text(std::int64_t kind) {
    switch (kind) {
    case 0: return chat_of(10'000);
    case 1: return chat_of(100'000);
    default: return std::string(100'000, 'a');
    }
}

// Mean seconds per iteration of the anchor of each text, measured in this run before the
// redaction beside it.
double round_trip_seconds[redaction_texts] = {};

template <class Body>
double timed_redaction(benchmark::State& state, const std::string& text, Body body) {
    static const char* const labels[redaction_texts] = {"chat 10,000", "chat 100,000", "letters 100,000"};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetLabel(labels[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    return elapsed.count() / static_cast<double>(state.iterations());
}

void BM_AnchorUtf16RoundTrip(benchmark::State& state) {
    const std::string text = redaction_text(state.range(0));
    round_trip_seconds[state.range(0)] = timed_redaction(state, text, [&] {
        std::string out;
        icu::UnicodeString::fromUTF8(text).toUTF8String(out);
        benchmark::DoNotOptimize(out);
    });
}
BENCHMARK(BM_AnchorUtf16RoundTrip)->DenseRange(0, redaction_texts - 1)->Unit(benchmark::kMicrosecond);

void BM_Redact(benchmark::State& state) {
    const std::string text = redaction_text(state.range(0));
    const double seconds = timed_redaction(state, text, [&] {
        auto out = ai::redact::redact(text);
        benchmark::DoNotOptimize(out);
    });
    if (const double anchor = round_trip_seconds[state.range(0)]; anchor > 0) state.counters["x_anchor"] = seconds / anchor;
}
BENCHMARK(BM_Redact)->DenseRange(0, redaction_texts - 1)->Unit(benchmark::kMicrosecond);

std::vector<std::uint8_t> frame(std::uint64_t width, std::uint64_t height) {
    std::vector<std::uint8_t> rgb(width * height * 3);
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            std::uint8_t* p = rgb.data() + (y * width + x) * 3;
            p[0] = static_cast<std::uint8_t>(x / 8);
            p[1] = static_cast<std::uint8_t>(y / 5);
            p[2] = static_cast<std::uint8_t>((x / 40 + y / 40) % 2 ? 200 : 40);
        }
    }
    return rgb;
}

// TurboJPEG compressing a 1280x720 picture as the snapshot has it compressed, its handle kept.
class TurboJpeg {
public:
    TurboJpeg() : handle_(tjInitCompress()) {}
    ~TurboJpeg() { tjDestroy(handle_); }
    TurboJpeg(const TurboJpeg&) = delete;
    TurboJpeg& operator=(const TurboJpeg&) = delete;
    void compress(const std::vector<std::uint8_t>& rgb) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(handle_, rgb.data(), 1280, 0, 720, TJPF_RGB, &jpeg, &size, TJSAMP_420, 75, 0);
        benchmark::DoNotOptimize(size);
        tjFree(jpeg);
    }

private:
    tjhandle handle_;
};

// The snapshot, each round beside its two anchors: TurboJPEG compressing a 1280x720 picture, and
// compressing the very picture the snapshot scales the frame to (busier than the first, so its
// JPEG takes longer; the snapshot over it is what the scaling adds). Taking turns, the three see
// the same load. The time shown is the snapshot's ("CPU" counts all three); "x_anchor" is the
// snapshot's time over the first anchor's, "x_own_jpeg" over the second's, each also in CPU time
// ("_cpu"), and "anchor_ms" and "own_jpeg_ms" are the anchors' own times.
void BM_Snapshot1920x1080(benchmark::State& state) {
    const std::vector<std::uint8_t> rgb = frame(1920, 1080);
    const std::vector<std::uint8_t> picture = frame(1280, 720);
    const std::vector<std::uint8_t> own_picture = ai::snapshot::downscale(1920, 1080, rgb).rgb;
    TurboJpeg encoder;
    testing_support::Stopwatch snapshot, anchor, own_jpeg;
    for (auto _ : state) {
        anchor.time([&] { encoder.compress(picture); });
        own_jpeg.time([&] { encoder.compress(own_picture); });
        snapshot.time([&] {
            auto jpeg = ai::snapshot::take(1920, 1080, rgb);
            benchmark::DoNotOptimize(jpeg);
        });
        state.SetIterationTime(snapshot.last().wall);
    }
    testing_support::report_ratio(state, snapshot.total(), anchor.total());
    testing_support::report_ratio(state, snapshot.total(), own_jpeg.total(), "x_own_jpeg");
    const double rounds = static_cast<double>(state.iterations());
    state.counters["anchor_ms"] = anchor.total().wall / rounds * 1e3;
    state.counters["own_jpeg_ms"] = own_jpeg.total().wall / rounds * 1e3;
}
BENCHMARK(BM_Snapshot1920x1080)->UseManualTime()->Unit(benchmark::kMillisecond);

// The downscale alone, the part of the snapshot that is the program's own.
void BM_SnapshotDownscale1920x1080(benchmark::State& state) {
    const std::vector<std::uint8_t> rgb = frame(1920, 1080);
    for (auto _ : state) {
        auto image = ai::snapshot::downscale(1920, 1080, rgb);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_SnapshotDownscale1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
