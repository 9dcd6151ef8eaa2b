// One frame of the home window on the UI thread: the App's update and the toolkit's draw lists,
// headless (real fonts, no renderer).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/app.h"
#include "ui_harness.h"

namespace {

void home_frame(benchmark::State& state, app::HomePage page, bool notice) {
    testing_support::UiHarness ui;
    auto app = std::make_unique<app::App>();
    app::apply_style();
    app->page = page;
    if (notice) app->notice = "Access denied: wrong access code.";
    app->notice_is_error = notice;
    auto draw = [&](gui::Frame& frame) { app->update(frame); };
    ui.frame(draw);
    for (auto _ : state) {
        ui.frame(draw);
        benchmark::DoNotOptimize(ui.draw_data()->TotalVtxCount);
    }
}

void BM_HomeFrame(benchmark::State& state) { home_frame(state, app::HomePage::Home, false); }
void BM_HomeFrameWithNotice(benchmark::State& state) { home_frame(state, app::HomePage::Home, true); }
void BM_SettingsFrame(benchmark::State& state) { home_frame(state, app::HomePage::Settings, false); }

}  // namespace

BENCHMARK(BM_HomeFrame);
BENCHMARK(BM_HomeFrameWithNotice);
BENCHMARK(BM_SettingsFrame);
