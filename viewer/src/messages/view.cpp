#include "messages/view.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/widgets.h"
#include "messages/log.h"

namespace messages {

void show() {
    // Everything below is drawn from the snapshot; the lock is held only while copying.
    std::vector<MessageEntry> entries = snapshot();

    gui::text("Messages", gui::FontStyle::Strong, gui::body_size);
    ImGui::SameLine();
    gui::text(fmt::format("({})", entries.size()));
    ImGui::SameLine();
    if (gui::button("Clear")) clear();
    ImGui::SameLine();
    if (gui::button("Copy all")) {
        std::string text;
        copy_all_text(entries, text);
        ImGui::SetClipboardText(text.c_str());
    }

    ImGui::BeginChild("messages", ImVec2(0, 0), false);
    if (entries.empty()) {
        gui::text_wrapped(empty_text, gui::FontStyle::Regular, gui::body_size,
                          gui::Rgb{0x9C, 0xA3, 0xAF});
    } else {
        const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        auto row = [&](const MessageEntry& entry) {
            gui::text(entry.time, gui::FontStyle::Mono, 13);
            ImGui::SameLine();
            std::optional<Rgb> colour = text_colour(entry.kind);
            std::optional<gui::Rgb> shown;
            if (colour) shown = gui::Rgb{colour->r, colour->g, colour->b};
            gui::text(entry.text, gui::FontStyle::Regular, gui::body_size, shown);
        };
        // The clipper lays out only the visible rows and assumes every row is as high as the
        // first; a message of several lines (a crash report with its backtrace) breaks that, so
        // then every row is laid out.
        const bool one_line_each = std::none_of(entries.begin(), entries.end(), [](const MessageEntry& entry) {
            return entry.text.find('\n') != std::string::npos;
        });
        if (one_line_each) {
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(entries.size()));
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) row(entries[static_cast<std::size_t>(i)]);
            }
        } else {
            for (const MessageEntry& entry : entries) row(entry);
        }
        // While the view is scrolled to the end, new lines keep it there.
        if (at_end) ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();

    mark_seen();
}

}  // namespace messages
