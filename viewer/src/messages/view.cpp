#include "messages/view.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/look.h"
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
                          gui::colour::disabled_text);
    } else {
        const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        // The time, then the text wrapped at the area's right edge: long paths and the lines of
        // a crash report stay readable, continuation lines starting under the text's first line.
        // Rows differ in height, so every row is laid out (the toolkit draws only visible ones).
        for (const MessageEntry& entry : entries) {
            gui::text(entry.time, gui::FontStyle::Mono, 13);
            ImGui::SameLine();
            gui::text_wrapped(entry.text, gui::FontStyle::Regular, gui::body_size, text_colour(entry.kind));
        }
        // While the view is scrolled to the end, new lines keep it there.
        if (at_end) ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();

    mark_seen();
}

}  // namespace messages
