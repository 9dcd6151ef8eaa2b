// Texts cut with "…" to a width with the real fonts: between whole characters, as long as fits,
// and with the end that tells a text apart kept whole where there is room for it.
#include <string>

#include <gtest/gtest.h>

#include "gui/widgets.h"
#include "ui_harness.h"

namespace {

float width_of(const std::string& text) { return gui::text_size(text, gui::FontStyle::Strong, gui::body_size).x; }

TEST(CutText, KeepsAsMuchAsFitsAndTheEndItIsToldApartBy) {
    testing_support::UiHarness ui;
    ui.frame([](gui::Frame&) {
        const std::string title = "Reception desk upstairs · 2024-03-05 14:07";
        const std::string end = " · 2024-03-05 14:07";
        struct Case {
            const char* what;
            std::string text;
            float width;
            std::size_t keep_end;
            std::string starts, ends;  // what the cut text starts and ends with
        };
        const Case cases[] = {
            {"a text that fits stays whole", title, width_of(title), end.size(), title, title},
            {"cut at its end", title, width_of("Reception desk…"), 0, "Reception desk", "…"},
            {"the name cut, the date and time kept", title, width_of("Reception desk…" + end), end.size(),
             "Reception desk…", "…" + end},
            {"no blank before the ellipsis of a kept end", title, width_of("Reception desk …" + end) - 0.6f, end.size(),
             "Reception desk…", "desk…" + end},
            {"an end with no room even after the ellipsis is cut too", title, width_of("…" + end) - 5, end.size(),
             "Reception", "…"},
            {"between whole characters", "会議室会議室会議室 · 2024-03-05", width_of("会議室会…") + 0.4f, 0, "会議室会", "会…"},
        };
        for (const Case& c : cases) {
            const std::string cut = gui::cut_to(c.text, gui::FontStyle::Strong, gui::body_size, c.width, c.keep_end);
            EXPECT_TRUE(cut.starts_with(c.starts)) << c.what << ": " << cut;
            EXPECT_TRUE(cut.ends_with(c.ends)) << c.what << ": " << cut;
            EXPECT_LE(width_of(cut), c.width + 0.5f) << c.what << ": " << cut;
        }
    });
}

}  // namespace
