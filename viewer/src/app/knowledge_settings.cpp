// The KNOWLEDGE BASE section of the Settings page: the import buttons with the address field, the
// last import's status, and the list of sources with the count of notes saved after solved
// sessions and a Remove per source. Imports run on the workers of knowledge_workers; the section
// only starts them and shows what they report.
#include "app/knowledge_settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "ai/knowledge.h"
#include "app/knowledge_workers.h"
#include "gui/frame.h"
#include "gui/look.h"
#include "gui/row.h"
#include "gui/widgets.h"
#include "unicode.h"

namespace app {

namespace {

using ai::knowledge::Source;

constexpr float caption_size = 12;
constexpr float address_width = 260;
constexpr float address_height = 34;
// Short enough to show whole in the field.
constexpr std::string_view address_hint = "https://help.example.com/\xe2\x80\xa6";
constexpr float least_name_width = 80;

// What one import shares with its worker: the store, the page's status and busy flag, the
// repaint.
KnowledgeImport shared_import(const KnowledgePage& page, const ai::knowledge::KnowledgeHandle& knowledge,
                              const gui::ContextHandle& context) {
    return {knowledge, page.status, page.busy, context, {}};
}

// "Add files…", the address field with "Add link", and the spinner while an import runs: one row
// that goes on in the next line where the card is narrow.
void knowledge_import_row(KnowledgePage& page, const ai::knowledge::KnowledgeHandle& knowledge,
                          const Services& services, const gui::ContextHandle& context, bool busy) {
    std::vector<gui::RowItem> items;
    const ImVec2 add_files = gui::button_size("Add files\xe2\x80\xa6", gui::primary_look());
    items.push_back({add_files, [&page, &knowledge, &services, &context, busy] {
                         if (gui::primary_button("Add files\xe2\x80\xa6", !busy)) {
                             // The worker sets the busy flag before its picker opens, so a second click
                             // can't start a second import.
                             (void)start_add_files(shared_import(page, knowledge, context), services.pick_files,
                                                   services.start_worker);
                         }
                     }});
    // The field sits in an area as high as the row's buttons, centred in it. Enter in it does what
    // "Add link" does.
    bool entered = false;
    items.push_back({ImVec2(address_width, address_height), [&page, &entered] {
                         const ImVec2 area = ImGui::GetCursorScreenPos();
                         ImGui::BeginGroup();
                         ImGui::SetCursorScreenPos(ImVec2(area.x, area.y + 1));
                         entered = gui::text_field("knowledge-link", page.link_text, address_hint, address_width - 22,
                                                   address_height - 2)
                                       .submitted;
                         ImGui::SetCursorScreenPos(area);
                         ImGui::Dummy(ImVec2(address_width, address_height));
                         ImGui::EndGroup();
                     }});
    items.push_back({gui::button_size("Add link"), [&page, &knowledge, &services, &context, busy, &entered] {
                         // Judged after the field took this frame's typing.
                         const bool usable = !busy && !unicode::trim(page.link_text).empty();
                         const bool clicked = gui::button("Add link", {}, usable);
                         if (clicked || (entered && usable)) {
                             // The field empties at once; the worker gets the address as typed.
                             (void)start_add_link(shared_import(page, knowledge, context),
                                                  std::exchange(page.link_text, std::string()), services.start_worker);
                         }
                     }});
    if (busy) {
        items.push_back({ImVec2(16, ImGui::GetFrameHeight()), [&context] {
                             gui::spinner(16, context.get());
                             gui::record_last_item("knowledge-spinner");
                         }});
    }
    gui::row(items, {}, ImGui::GetStyle().ItemSpacing.x);
}

// One source: its name (ending in "…" where the card is narrow), kind and passage count, and
// Remove at the right end. True when Remove was clicked.
bool knowledge_source_row(const Source& source) {
    ImGui::PushID(static_cast<int>(source.id));
    gui::ButtonLook small;
    small.size = caption_size;
    const std::string facts = fmt::format("{} \xc2\xb7 {} passages", source.kind, source.chunks);
    bool remove = false;
    gui::row({gui::cut_item(source.name, gui::FontStyle::Strong, gui::body_size, std::nullopt, least_name_width),
              {gui::text_size(facts, gui::FontStyle::Regular, caption_size),
               [&] { gui::text(facts, gui::FontStyle::Regular, caption_size, gui::colour::secondary_text); }}},
             {{gui::button_size("Remove", small), [&] { remove = gui::button("Remove", small); }}},
             ImGui::GetStyle().ItemSpacing.x);
    ImGui::PopID();
    return remove;
}

}  // namespace

void knowledge_settings(KnowledgePage& page, const ai::knowledge::KnowledgeHandle& knowledge, const Services& services,
                        const gui::ContextHandle& context) {
    gui::min_width(ImGui::GetContentRegionAvail().x);
    gui::text_wrapped("Add manuals, FAQs and help pages. They're searched on this PC; only the few passages that match "
                      "a question are sent to the AI.",
                      gui::FontStyle::Regular, caption_size, gui::colour::secondary_text);
    const bool busy = page.busy->load();
    knowledge_import_row(page, knowledge, services, context, busy);
    if (const std::optional<std::string> status = page.status.peek())
        gui::text_wrapped(*status, gui::FontStyle::Regular, caption_size, gui::colour::info_text);

    std::vector<Source> sources;
    {
        std::lock_guard lock(knowledge->mutex);
        sources = knowledge->store.sources();
    }
    if (sources.empty()) {
        gui::text_wrapped("No documents yet. The assistant still helps, using general knowledge.",
                          gui::FontStyle::Regular, caption_size, gui::colour::secondary_text);
    } else {
        const auto sessions = std::ranges::count(sources, std::string_view("SESSION"), &Source::kind);
        if (sessions > 0) {
            gui::text(fmt::format("{} solved session{} learned automatically", sessions, sessions == 1 ? "" : "s"),
                      gui::FontStyle::Regular, caption_size, gui::colour::info_text_strong);
        }
    }
    std::optional<std::uint32_t> remove;
    for (const Source& source : sources) {
        if (knowledge_source_row(source)) remove = source.id;
    }
    if (remove) {
        // No confirmation; the store keeps the change, and a failed save is shown and made good
        // by the App.
        std::lock_guard lock(knowledge->mutex);
        knowledge->store.remove_source(*remove);
        (void)knowledge->save_change();
    }
}

}  // namespace app
