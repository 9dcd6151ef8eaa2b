// One frame of the home window on the UI thread: the App's update and the toolkit's draw lists,
// headless (real fonts, no renderer); also the Messages page full (1,000 lines) in Latin, Greek and
// Chinese alone and with Hebrew and Arabic among them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "messages/log.h"
#include "ui_harness.h"

namespace {

void home_frame(benchmark::State& state, app::HomePage page, bool notice) {
    testing_support::UiHarness ui;
    auto app = std::make_unique<app::App>();
    app::apply_style();
    app->home.page = page;
    if (notice) app->home.notice = "Access denied: wrong access code.";
    app->home.notice_is_error = notice;
    auto draw = [&](gui::Frame& frame) { app->update(frame); };
    ui.frame(draw);
    for (auto _ : state) {
        ui.frame(draw);
        benchmark::DoNotOptimize(ui.draw_data()->TotalVtxCount);
    }
}

// The Messages page with the log full of lines, each its own.
void messages_frame(benchmark::State& state, const std::vector<std::string>& texts) {
    messages::log().clear();
    for (std::size_t i = 0; i < messages::capacity; ++i) {
        messages::log().push({fmt::format("14:{:02}:{:02}", i / 60 % 60, i % 60), i % 4 == 0 ? "WARN" : "INFO",
                              fmt::format("{} {}", texts[i % texts.size()], i)});
    }
    home_frame(state, app::HomePage::Messages, false);
    messages::log().clear();
}

const std::vector<std::string> left_to_right_lines = {
    "File report.pdf received from the remote computer and kept in Downloads",
    "Ελληνικά: ο απομακρυσμένος υπολογιστής έδωσε τον έλεγχο",
    "中文：远程计算机已收到文件，正在保存到下载文件夹",
    "The remote computer's clipboard now holds a text of 2,340 characters",
};
const std::vector<std::string> right_to_left_lines = {
    "File report.pdf received from the remote computer and kept in Downloads",
    "עברית: המחשב המרוחק קיבל את הקובץ ושמר אותו בתיקיית ההורדות",
    "العربية: استلم الحاسوب البعيد الملف وحفظه في مجلد التنزيلات",
    "קובץ report.pdf התקבל מ-dana@example.com ונשמר בתיקייה 3",
};

void BM_HomeFrame(benchmark::State& state) { home_frame(state, app::HomePage::Home, false); }
void BM_HomeFrameWithNotice(benchmark::State& state) { home_frame(state, app::HomePage::Home, true); }
void BM_SettingsFrame(benchmark::State& state) { home_frame(state, app::HomePage::Settings, false); }
void BM_MessagesFrame1000Lines(benchmark::State& state) { messages_frame(state, left_to_right_lines); }
void BM_MessagesFrame1000LinesRightToLeft(benchmark::State& state) { messages_frame(state, right_to_left_lines); }

}  // namespace

BENCHMARK(BM_HomeFrame);
BENCHMARK(BM_HomeFrameWithNotice);
BENCHMARK(BM_SettingsFrame);
BENCHMARK(BM_MessagesFrame1000Lines);
BENCHMARK(BM_MessagesFrame1000LinesRightToLeft);
