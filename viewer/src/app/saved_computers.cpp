// The saved computers as cards: all of them on the Saved computers page, narrowed by its search
// text, and the first six on the Home page. From a card the user connects (at once when a
// remembered password key opens), stars, renames, forgets the password or removes the computer.
// The cards record at most one action per frame, handled after the whole list is drawn.
#include "app/saved_computers.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "net.h"
#include "unicode.h"
#include "viewer.h"

namespace app {

namespace {

constexpr gui::Rgb grey = gui::colour::secondary_text;
constexpr gui::Rgb saved_key_text = gui::colour::info_text;
constexpr gui::Rgb star_on = gui::colour::highlight;

constexpr std::string_view no_match_text = "No saved computer matches your search.";
constexpr std::string_view empty_text = "Computers you connect to will appear here.";
constexpr std::string_view unreadable_key_text =
    "The remembered password can't be read on this Windows account. Enter it again.";
constexpr std::string_view enter_code_text =
    "Now enter the code shown on that computer (or its password) and click Connect.";
constexpr std::string_view forgotten_text = "Password forgotten for that computer.";

enum class CardAction { Use, Favorite, Forget, Rename, Remove, RenameDone, RenameCancelled };

// The list's one action slot: the last card that records an action in a frame wins.
struct Recorded {
    CardAction kind;
    std::string id;
};

struct BadgeLook {
    std::string_view emoji;
    gui::Rgb emoji_colour;
    gui::Rgb fill;
};

BadgeLook badge_look(const Entry& entry) {
    if (entry.saved_key) return {"🖥", gui::colour::info_text_strong, gui::colour::info_fill_strong};
    if (entry.favorite) return {"💻", gui::colour::warning_text, gui::colour::warning_fill};
    return {"🖥", gui::colour::info_text, gui::colour::neutral_fill};
}

// The label editor of a card being renamed. It takes the keyboard as soon as it appears; the
// frame in which it loses the keyboard (Enter, a click elsewhere) ends the rename, and Escape drops
// it unapplied, as a desktop's rename does.
enum class RenameEnd { None, Done, Cancelled };
RenameEnd rename_field(std::string& text, float room) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("##rename");
    const bool was_active = storage->GetBool(id, false);
    if (!was_active && !gui::field_active("rename")) gui::focus_field("rename", gui::Caret::SelectAll);
    // The field holds its text's whole height (the frame has no margin above and below), and
    // stays inside the card.
    const float height = ImGui::GetFontSize() + 8;
    const bool active = gui::text_field("rename", text, "", std::clamp(room - 20, 1.0f, 140.0f), height).active;
    storage->SetBool(id, active);
    if (!was_active || active) return RenameEnd::None;
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ? RenameEnd::Cancelled : RenameEnd::Done;
}

// The status line: on one line where it fits, else broken after its " · " rather than anywhere.
void status_line(const std::string& text, gui::Rgb colour) {
    if (gui::text_size(text, gui::FontStyle::Regular, 12).x <= ImGui::GetContentRegionAvail().x) {
        gui::text(text, gui::FontStyle::Regular, 12, colour);
        return;
    }
    const std::size_t dot = text.find(" · ");
    if (dot == std::string::npos) {
        gui::text_wrapped(text, gui::FontStyle::Regular, 12, colour);
        return;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    gui::text_wrapped(text.substr(0, dot + std::string_view(" ·").size()), gui::FontStyle::Regular, 12, colour);
    ImGui::PopStyleVar();
    gui::text_wrapped(text.substr(dot + std::string_view(" · ").size()), gui::FontStyle::Regular, 12, colour);
}

void computer_card(SavedComputersPage& page, const Book& book, const Entry& entry, std::optional<Recorded>& action) {
    auto record = [&](CardAction kind) { action = Recorded{kind, entry.id}; };
    const float width = ImGui::GetContentRegionAvail().x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;

    // Header row: badge, name block, star at the row's end.
    const ImVec2 row_start = ImGui::GetCursorScreenPos();
    gui::ButtonLook star;
    star.frame = false;
    star.size = 18;
    star.text = entry.favorite ? star_on : grey;
    const std::string_view star_text = entry.favorite ? "★" : "☆";
    const ImVec2 star_size = gui::button_size(star_text, star);
    const BadgeLook look = badge_look(entry);
    gui::badge(look.emoji, look.fill, look.emoji_colour);
    ImGui::SameLine();
    // The name and the ID end in "…" before the star.
    const float name_width = std::max(0.0f, row_start.x + width - star_size.x - spacing - ImGui::GetCursorScreenPos().x);
    gui::column(name_width, [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 0));
        if (page.renaming && page.renaming->first == entry.id) {
            const RenameEnd end = rename_field(page.renaming->second, name_width);
            if (end != RenameEnd::None) record(end == RenameEnd::Done ? CardAction::RenameDone : CardAction::RenameCancelled);
        } else {
            gui::text_cut(entry.label(), gui::FontStyle::Strong, gui::body_size);
        }
        gui::text_cut(protocol::group_in_threes(entry.id), gui::FontStyle::Mono, 12, grey);
        ImGui::PopStyleVar();
    });
    const float header_height = std::max(40.0f, ImGui::GetItemRectMax().y - row_start.y);

    ImGui::SetCursorScreenPos(
        ImVec2(row_start.x + width - star_size.x, row_start.y + (header_height - star_size.y) * 0.5f));
    if (gui::button(star_text, star, true, "star")) record(CardAction::Favorite);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", entry.favorite ? "Remove from favorites" : "Add to favorites");
    ImGui::SetCursorScreenPos(row_start);
    ImGui::Dummy(ImVec2(width, header_height));

    // Status line.
    const std::string when = last_used_text(entry.last_used, book.clock ? book.clock() : system_now());
    if (entry.saved_key) status_line(fmt::format("🔒 Password saved · {}", when), saved_key_text);
    else status_line(fmt::format("Needs the one-time code · {}", when), grey);

    // Main button, the card's full width.
    const ImVec2 main_size(width, 36);
    if (entry.saved_key) {
        if (gui::primary_button("Connect now", true, main_size)) record(CardAction::Use);
    } else {
        gui::ButtonLook plain;
        plain.min_size = main_size;
        if (gui::button("Enter code…", plain)) record(CardAction::Use);
    }

    // The smaller actions in one row; where they don't fit, in as many rows as they need, the
    // buttons of each row sharing its width (so that none is left small and alone on a line).
    std::vector<std::string_view> labels{"Rename"};
    if (entry.saved_key) labels.push_back("Forget password");
    labels.push_back("Remove");
    std::vector<std::vector<std::string_view>> lines(1);
    float used = 0;
    for (std::string_view label : labels) {
        const float button = gui::button_size(label).x;
        if (!lines.back().empty() && used + spacing + button > width) {
            lines.emplace_back();
            used = 0;
        }
        used += (lines.back().empty() ? 0 : spacing) + button;
        lines.back().push_back(label);
    }
    for (const std::vector<std::string_view>& line : lines) {
        float natural = spacing * static_cast<float>(line.size() - 1);
        for (std::string_view label : line) natural += gui::button_size(label).x;
        const float extra = lines.size() > 1 ? std::floor((width - natural) / static_cast<float>(line.size())) : 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0) ImGui::SameLine();
            gui::ButtonLook shared;
            shared.min_size = ImVec2(gui::button_size(line[i]).x + std::max(0.0f, extra), 0);
            if (!gui::button(line[i], shared)) continue;
            record(line[i] == "Rename" ? CardAction::Rename : line[i] == "Remove" ? CardAction::Remove : CardAction::Forget);
        }
    }
}

// Columns of cards that the page's width holds, three at most: a card must hold its badge, the
// grouped ID and the star side by side.
std::size_t columns_for(float width, float spacing) {
    constexpr float least_card_width = 210;
    for (std::size_t columns = 3; columns > 1; --columns) {
        const float column = (width - spacing * static_cast<float>(columns - 1)) / static_cast<float>(columns);
        if (column >= least_card_width) return columns;
    }
    return 1;
}

// "use": fill the form with the ID and connect at once when the remembered key opens.
void connect_from_card(const CardConnect& connect, HomeWindow& home, const Book& book, const std::string& id) {
    ConnectForm& form = connect.form;
    form.remote_id_text = protocol::group_in_threes(id);
    form.code_text.clear();
    const Entry* entry = book.find(id);
    if (entry && entry->saved_key) {
        const std::string stored = *entry->saved_key;
        std::optional<std::string> key = connect.unprotect ? connect.unprotect(stored) : std::nullopt;
        if (!key) {
            home.show_notice(std::string(unreadable_key_text), true);
            home.page = HomePage::Home;
            gui::focus_field(code_field);
            return;
        }
        if (!form.pending_connect) {
            // A key from the card is already stored: never rewrite it.
            form.remember_password.reset();
            connect.start(entry->id, std::move(*key), true);
            return;
        }
    }
    home.show_notice(std::string(enter_code_text), false);
    home.page = HomePage::Home;
    // The code is what to type next.
    gui::focus_field(code_field);
}

void handle(SavedComputersPage& page, Book& book, HomeWindow& home, const CardConnect& connect,
            const Recorded& action) {
    switch (action.kind) {
    case CardAction::Favorite: book.toggle_favorite(action.id); break;
    case CardAction::Remove: book.remove(action.id); break;
    case CardAction::Forget:
        book.forget_password(action.id);
        home.show_notice(std::string(forgotten_text), false);
        break;
    case CardAction::Rename: {
        // A rename in progress on another card is dropped unapplied.
        const Entry* entry = book.find(action.id);
        page.renaming = std::pair(action.id, entry ? entry->name : std::string());
        break;
    }
    case CardAction::RenameDone:
        if (std::optional<std::pair<std::string, std::string>> done = std::exchange(page.renaming, std::nullopt)) {
            book.rename(done->first, done->second);
        }
        break;
    case CardAction::RenameCancelled: page.renaming.reset(); break;
    case CardAction::Use: connect_from_card(connect, home, book, action.id); break;
    }
}

}  // namespace

std::string last_used_text(std::uint64_t last_used, std::uint64_t now) {
    const std::uint64_t age = now > last_used ? now - last_used : 0;
    const std::uint64_t days = age / 86400;
    if (days == 0) return "last used today";
    if (days == 1) return "last used yesterday";
    if (age >= 14 * 86400) return fmt::format("last used {} weeks ago", age / 604800);
    return fmt::format("last used {} days ago", days);
}

std::string last_used_text(std::uint64_t last_used) { return last_used_text(last_used, system_now()); }

std::vector<Entry> filter_computers(const std::vector<Entry>& sorted, std::string_view query,
                                    std::optional<std::size_t> limit) {
    std::vector<Entry> shown;
    const bool search = !limit && !query.empty();
    std::string bare_query(query);
    std::erase(bare_query, ' ');
    for (const Entry& entry : sorted) {
        if (search) {
            const bool by_label = viewer::lower_case(entry.label()).find(query) != std::string::npos;
            const bool by_id = entry.id.find(bare_query) != std::string::npos;
            if (!by_label && !by_id) continue;
        }
        if (limit && shown.size() >= *limit) break;
        shown.push_back(entry);
    }
    return shown;
}

void saved_computers_view(SavedComputersPage& page, Book& book, HomeWindow& home, const CardConnect& connect,
                          gui::Frame& frame, std::optional<std::size_t> limit) {
    const std::string query = viewer::lower_case(unicode::trim(page.search_text));
    std::vector<Entry> sorted = book.entries;
    std::stable_sort(sorted.begin(), sorted.end(), Entry::is_before);
    const std::vector<Entry> shown = filter_computers(sorted, query, limit);

    if (shown.empty()) {
        gui::card(gui::card_margin, [&] {
            gui::text_wrapped(query.empty() ? empty_text : no_match_text, gui::FontStyle::Regular, gui::body_size,
                              gui::colour::secondary_text);
        });
        return;
    }

    std::optional<Recorded> action;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const std::size_t per_row = columns_for(ImGui::GetContentRegionAvail().x, spacing);
    const float column_width =
        std::max(0.0f, (ImGui::GetContentRegionAvail().x - spacing * static_cast<float>(per_row - 1)) / static_cast<float>(per_row));
    const float left = ImGui::GetCursorScreenPos().x;
    ImGuiStorage* storage = ImGui::GetStateStorage();
    for (std::size_t row = 0; row * per_row < shown.size(); ++row) {
        // The cards of a row are as high as its highest, as measured in the frame before.
        const ImGuiID row_height = ImGui::GetID(fmt::format("card-row-{}", row).c_str());
        const float height = storage->GetFloat(row_height, 0);
        float tallest = 0;
        const float top = ImGui::GetCursorScreenPos().y;
        for (std::size_t column = 0; column < per_row; ++column) {
            const std::size_t index = row * per_row + column;
            if (index >= shown.size()) break;
            if (column > 0) ImGui::SameLine();
            ImGui::SetCursorScreenPos(ImVec2(left + static_cast<float>(column) * (column_width + spacing), top));
            const Entry& entry = shown[index];
            ImGui::PushID(entry.id.data(), entry.id.data() + entry.id.size());
            gui::column(column_width, [&] {
                tallest = std::max(tallest, gui::card(gui::card_margin, [&] { computer_card(page, book, entry, action); }, height).natural_height);
            });
            ImGui::PopID();
        }
        if (tallest != height) {
            storage->SetFloat(row_height, tallest);
            if (frame.context) frame.context->request_repaint();
        }
        gui::vertical_space(8);
    }
    if (action) handle(page, book, home, connect, *action);
}

}  // namespace app
