// One frame of the session window at 1920x1080 with a new 1920x1080 remote picture each frame: the
// picture's upload, the toolbar and the remote-screen view, headless (the texture store only
// notes the picture) and on the software Vulkan adapter without a window (the picture uploaded as
// the renderer does there: expanded straight into an image that no frame in flight uses; waiting
// for the GPU); and headless with the chat panel open on 5,000 lines, in Latin, Greek and Chinese
// alone and with Hebrew and Arabic among them. The home window's frame runs beside it in the same
// program as the measure of an ordinary frame; each session frame reports its time as a multiple
// of it (x_home).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "fake_audio.h"
#include "gui/vulkan.h"
#include "headless_vulkan.h"
#include "session/session.h"
#include "session_ui/window.h"
#include "ui_harness.h"

namespace {

constexpr std::uint32_t width = 1920, height = 1080;
const ImVec2 display(1920, 1080);

session::PixelBytes screen_rgb(unsigned seed) {
    session::PixelBytes rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return rgb;
}

// A session without a connection: its queue is kept open and never read, nothing else runs.
struct OfflineSession {
    std::pair<protocol::Outbox, protocol::OutboxReceiver> queues = protocol::outbox_channel();
    std::unique_ptr<session_ui::SessionWindow> window;

    OfflineSession() {
        audio::EngineOptions options;
        options.host = std::make_shared<fake_audio::FakeHost>();
        auto engine = std::make_shared<session::Guarded<audio::AudioEngine>>(
            std::in_place, "viewer", [](std::vector<std::uint8_t>) {}, options);
        auto session = std::make_unique<session::Session>(
            queues.first, "123456789", std::move(engine), session::make_state(),
            std::make_shared<ai::voice::VoiceCapture>(), std::make_shared<recording::Recorder>(recording::RecorderEnv::real()),
            session::Socket{}, nullptr);
        session_ui::OpenArgs args;
        args.name = "Front desk";
        args.knowledge = std::make_shared<ai::knowledge::SharedKnowledge>();
        window = session_ui::SessionWindow::open(std::move(session), std::move(args));
    }
    // The receive loop's part: a new picture waits for the window.
    void new_picture(session::PixelBytes rgb) {
        window->session->state->with([&](session::SessionState& s) {
            s.frame.emplace();
            s.frame->width = width;
            s.frame->height = height;
            s.frame->rgb = std::move(rgb);
        });
    }
};

using Clock = std::chrono::steady_clock;

// Mean seconds of one home-window frame, measured in this run before the session frames beside it.
double home_frame_seconds = 0;

// The frame with a fresh picture; the copy that stands in for the decoder's output is not timed.
void session_frames(benchmark::State& state, testing_support::UiHarness& ui, OfflineSession& session,
                    const std::function<void()>& before, const std::function<bool()>& after) {
    const session::PixelBytes pictures[2] = {screen_rgb(1), screen_rgb(2)};
    auto draw = [&](gui::Frame& frame) { benchmark::DoNotOptimize(session.window->show(frame)); };
    std::size_t n = 0;
    for (int warm = 0; warm < 3; ++warm) {
        session.new_picture(pictures[n++ % 2]);
        before();
        ui.frame(draw);
        if (!after()) {
            state.SkipWithError("the upload failed");
            return;
        }
    }
    Clock::duration timed{};
    for (auto _ : state) {
        state.PauseTiming();
        session.new_picture(pictures[n++ % 2]);
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        before();
        ui.frame(draw);
        const bool uploaded = after();
        timed += Clock::now() - start;
        if (!uploaded) {
            state.SkipWithError("the upload failed");
            break;
        }
        benchmark::DoNotOptimize(ui.draw_data()->TotalVtxCount);
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (home_frame_seconds > 0 && state.iterations() > 0) {
        const double mean = std::chrono::duration<double>(timed).count() / double(state.iterations());
        state.counters["x_home"] = mean / home_frame_seconds;
    }
}

void BM_HomeWindowFrame(benchmark::State& state) {
    testing_support::UiHarness ui(display);
    auto app = std::make_unique<app::App>();
    app::apply_style();
    auto draw = [&](gui::Frame& frame) { app->update(frame); };
    ui.frame(draw);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        ui.frame(draw);
        benchmark::DoNotOptimize(ui.draw_data()->TotalVtxCount);
    }
    home_frame_seconds = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SessionWindowFrameHeadless(benchmark::State& state) {
    testing_support::UiHarness ui(display);
    app::apply_style();
    OfflineSession session;
    session_frames(state, ui, session, [] {}, [] { return true; });
}

// Chat lines long enough to wrap in their bubbles; the right-to-left set has Hebrew, Arabic and a
// mixed line among the others.
const std::vector<std::string> left_to_right_lines = {
    "Could you restart the print server once the updates are in, please?",
    "Ελληνικά: παρακαλώ επανεκκινήστε τον υπολογιστή και δοκιμάστε ξανά",
    "中文：请重新启动计算机，然后再试一次，谢谢你的帮助和耐心",
    "Done, the queue is empty now and the test page came out fine.",
};
const std::vector<std::string> right_to_left_lines = {
    "Could you restart the print server once the updates are in, please?",
    "עברית: נא להפעיל מחדש את המחשב ולנסות שוב, תודה רבה על הסבלנות",
    "العربية: يرجى إعادة تشغيل الحاسوب ثم المحاولة مرة أخرى، شكرا جزيلا",
    "חדר 12 קומה 3: the printer at dana@example.com לא עובדת",
};

// The session frame with the chat panel open on as many lines as a session keeps, each its own.
void chat_frames(benchmark::State& state, const std::vector<std::string>& texts) {
    testing_support::UiHarness ui(display);
    // As the renderer says of itself: the chat's list holds more vertices than 16-bit indices reach.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    app::apply_style();
    OfflineSession session;
    session.window->side_panel = session_ui::SidePanel::Chat;
    session.window->session->state->with([&](session::SessionState& s) {
        for (std::size_t i = 0; i < session::max_chat_lines; ++i) {
            const bool mine = i % 3 == 0;
            s.chat.push_back({fmt::format("14:{:02}", i % 60), mine ? "You" : "Dana",
                              fmt::format("{} {}", texts[i % texts.size()], i), mine});
        }
    });
    session_frames(state, ui, session, [] {}, [] { return true; });
}

void BM_SessionFrameChat5000Lines(benchmark::State& state) { chat_frames(state, left_to_right_lines); }
void BM_SessionFrameChat5000LinesRightToLeft(benchmark::State& state) { chat_frames(state, right_to_left_lines); }

// The renderer's texture store on the software adapter, as the window's frame drives it.
class VulkanFrameTextures final : public gui::Textures {
public:
    explicit VulkanFrameTextures(gui::VulkanTextures& store) : store_(store) {}
    ImTextureID set_rgb(std::string_view name, std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgb) override {
        return store_.set_rgb(name, w, h, rgb);
    }
    void remove(std::string_view name) override { store_.remove(name); }
    ImTextureID set_pixels(std::string_view name, std::uint32_t w, std::uint32_t h, gui::PixelOrder order,
                           std::span<const std::uint8_t> pixels, std::size_t pitch) override {
        return store_.set_pixels(name, w, h, order, pixels, pitch);
    }

private:
    gui::VulkanTextures& store_;
};

void BM_SessionWindowFrameVulkanSoftware(benchmark::State& state) {
    auto vulkan = testing_support::HeadlessVulkan::make(false);
    if (!vulkan) {
        state.SkipWithError(("no software Vulkan adapter: " + vulkan.error()).c_str());
        return;
    }
    gui::VulkanTextures store((*vulkan)->device(), 2);
    if (auto ready = store.init(); !ready) {
        state.SkipWithError(ready.error().c_str());
        return;
    }
    VulkanFrameTextures textures(store);
    testing_support::UiHarness ui(display);
    ui.frame_textures = &textures;
    app::apply_style();
    OfflineSession session;
    std::uint32_t slot = 0;
    std::uint64_t completed = 0, last = 0;
    session_frames(
        state, ui, session, [&] { store.begin_frame(slot, completed); },
        [&] {
            // The renderer's drawing of the picture marks its image; as there, the frame known to
            // have completed when the next one opens is the one before the last.
            store.use(session.window->texture);
            auto ran = (*vulkan)->run([&](VkCommandBuffer commands) { store.record_uploads(commands); });
            completed = last;
            last = store.end_frame();
            slot = (slot + 1) % 2;
            return ran.has_value() && session.window->texture != nullptr;
        });
}

}  // namespace

BENCHMARK(BM_HomeWindowFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionWindowFrameHeadless)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionFrameChat5000Lines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionFrameChat5000LinesRightToLeft)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionWindowFrameVulkanSoftware)->Unit(benchmark::kMillisecond)->UseRealTime();
