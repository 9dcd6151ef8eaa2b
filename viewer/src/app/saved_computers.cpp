// The saved computers as cards: all of them on the Saved computers page, narrowed by its search
// text, and the first six on the Home page. From a card the user connects (at once when a
// remembered password key opens), stars, renames, forgets the password or removes the computer.
// The cards record at most one action per frame, handled after the whole list is drawn.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/pages.h"
#include "app/widgets.h"
#include "gui/frame.h"
#include "gui/widgets.h"
#include "net.h"
#include "unicode.h"
#include "viewer.h"

namespace app {

namespace {

constexpr gui::Rgb grey = colour::secondary_text;
constexpr gui::Rgb saved_key_text = colour::info_text;
constexpr gui::Rgb star_on = colour::favourite_star;

constexpr std::string_view no_match_text = "No saved computer matches your search.";
constexpr std::string_view empty_text = "Computers you connect to will appear here.";
constexpr std::string_view unreadable_key_text =
    "The remembered password can't be read on this Windows account. Enter it again.";
constexpr std::string_view enter_code_text =
    "Now enter the code shown on that computer (or its password) and click Connect.";
constexpr std::string_view forgotten_text = "Password forgotten for that computer.";

enum class CardAction { Use, Favorite, Forget, Rename, Remove, RenameDone };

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
    if (entry.saved_key) return {"🖥", {30, 58, 138}, {219, 234, 254}};
    if (entry.favorite) return {"💻", {124, 45, 18}, {253, 235, 215}};
    return {"🖥", {55, 65, 81}, {241, 243, 246}};
}

// The label editor of a card being renamed. It takes the keyboard as soon as it appears; the
// frame in which it loses the keyboard (Enter, a click elsewhere) ends the rename.
bool rename_field(std::string& text) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("##rename");
    const bool was_active = storage->GetBool(id, false);
    if (!was_active && ImGui::GetActiveID() != id) ImGui::SetKeyboardFocusHere();
    const bool active = text_field("rename", text, "", 140, 0).active;
    storage->SetBool(id, active);
    return was_active && !active;
}

void computer_card(App& app, const Entry& entry, std::optional<Recorded>& action) {
    auto record = [&](CardAction kind) { action = Recorded{kind, entry.id}; };
    const float width = ImGui::GetContentRegionAvail().x;

    // Header row: badge, name block, star at the row's end.
    const ImVec2 row_start = ImGui::GetCursorScreenPos();
    gui::ButtonLook star;
    star.frame = false;
    star.size = 18;
    star.text = entry.favorite ? star_on : grey;
    const std::string_view star_text = entry.favorite ? "★" : "☆";
    const ImVec2 star_size = gui::button_size(star_text, star);
    const BadgeLook look = badge_look(entry);
    badge(look.emoji, look.fill, look.emoji_colour);
    ImGui::SameLine();
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    // A long label wraps before the star.
    ImGui::PushTextWrapPos(row_start.x + width - star_size.x - ImGui::GetStyle().ItemSpacing.x -
                           ImGui::GetWindowPos().x);
    if (app.renaming && app.renaming->first == entry.id) {
        if (rename_field(app.renaming->second)) record(CardAction::RenameDone);
    } else {
        gui::text(entry.label(), gui::FontStyle::Strong, gui::body_size);
    }
    ImGui::PopTextWrapPos();
    gui::text(protocol::group_in_threes(entry.id), gui::FontStyle::Mono, 12, grey);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    const float header_height = std::max(40.0f, ImGui::GetItemRectMax().y - row_start.y);

    ImGui::SetCursorScreenPos(
        ImVec2(row_start.x + width - star_size.x, row_start.y + (header_height - star_size.y) * 0.5f));
    if (gui::button(star_text, star, true, "star")) record(CardAction::Favorite);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", entry.favorite ? "Remove from favorites" : "Add to favorites");
    ImGui::SetCursorScreenPos(row_start);
    ImGui::Dummy(ImVec2(width, header_height));

    // Status line, wrapped in a narrow card.
    const std::string when = last_used_text(entry.last_used, app.book.clock ? app.book.clock() : system_now());
    if (entry.saved_key) {
        gui::text_wrapped(fmt::format("🔒 Password saved · {}", when), gui::FontStyle::Regular, 12, saved_key_text);
    } else {
        gui::text_wrapped(fmt::format("Needs the one-time code · {}", when), gui::FontStyle::Regular, 12, grey);
    }

    // Main button, the card's full width.
    const ImVec2 main_size(width, 36);
    if (entry.saved_key) {
        if (primary_button("Connect now", true, main_size)) record(CardAction::Use);
    } else {
        gui::ButtonLook plain;
        plain.min_size = main_size;
        if (gui::button("Enter code…", plain)) record(CardAction::Use);
    }

    // The smaller actions, in a row that goes on in a second line when the card is too narrow.
    const float right = ImGui::GetCursorScreenPos().x + width;
    bool first = true;
    auto row_button = [&](std::string_view label) {
        if (!first) {
            ImGui::SameLine();
            if (ImGui::GetCursorScreenPos().x + gui::button_size(label).x > right) ImGui::NewLine();
        }
        first = false;
        return gui::button(label);
    };
    if (row_button("Rename")) record(CardAction::Rename);
    if (entry.saved_key && row_button("Forget password")) record(CardAction::Forget);
    if (row_button("Remove")) record(CardAction::Remove);
}

// "use": fill the form with the ID and connect at once when the remembered key opens.
void connect_from_card(App& app, gui::Frame& frame, const std::string& id) {
    app.remote_id_text = protocol::group_in_threes(id);
    app.code_text.clear();
    const Entry* entry = app.book.find(id);
    if (entry && entry->saved_key) {
        const std::string stored = *entry->saved_key;
        std::optional<std::string> key = app.services.unprotect ? app.services.unprotect(stored) : std::nullopt;
        if (!key) {
            app.notice = std::string(unreadable_key_text);
            app.notice_is_error = true;
            app.page = HomePage::Home;
            return;
        }
        if (!app.pending_connect) {
            // A key from the card is already stored: never rewrite it.
            app.remember_password.reset();
            app.connect(frame.context, entry->id, std::move(*key), true);
            return;
        }
    }
    app.notice = std::string(enter_code_text);
    app.notice_is_error = false;
    app.page = HomePage::Home;
}

void handle(App& app, gui::Frame& frame, const Recorded& action) {
    switch (action.kind) {
    case CardAction::Favorite: app.book.toggle_favorite(action.id); break;
    case CardAction::Remove: app.book.remove(action.id); break;
    case CardAction::Forget:
        app.book.forget_password(action.id);
        app.notice = std::string(forgotten_text);
        app.notice_is_error = false;
        break;
    case CardAction::Rename: {
        // A rename in progress on another card is dropped unapplied.
        const Entry* entry = app.book.find(action.id);
        app.renaming = std::pair(action.id, entry ? entry->name : std::string());
        break;
    }
    case CardAction::RenameDone:
        if (std::optional<std::pair<std::string, std::string>> done = std::exchange(app.renaming, std::nullopt)) {
            app.book.rename(done->first, done->second);
        }
        break;
    case CardAction::Use: connect_from_card(app, frame, action.id); break;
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

void saved_computers_view(App& app, gui::Frame& frame, std::optional<std::size_t> limit) {
    const std::string query = viewer::lower_case(unicode::trim(app.search_text));
    std::vector<Entry> sorted = app.book.entries;
    std::stable_sort(sorted.begin(), sorted.end(), Entry::is_before);
    const std::vector<Entry> shown = filter_computers(sorted, query, limit);

    if (shown.empty()) {
        card(card_margin, [&] {
            gui::text_wrapped(query.empty() ? empty_text : no_match_text, gui::FontStyle::Regular, gui::body_size,
                              colour::secondary_text);
        });
        return;
    }

    std::optional<Recorded> action;
    constexpr std::size_t per_row = 3;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float column_width = std::max(0.0f, (ImGui::GetContentRegionAvail().x - spacing * (per_row - 1)) / per_row);
    const float left = ImGui::GetCursorScreenPos().x;
    for (std::size_t row = 0; row * per_row < shown.size(); ++row) {
        const float top = ImGui::GetCursorScreenPos().y;
        for (std::size_t column = 0; column < per_row; ++column) {
            const std::size_t index = row * per_row + column;
            if (index >= shown.size()) break;
            if (column > 0) ImGui::SameLine();
            ImGui::SetCursorScreenPos(ImVec2(left + static_cast<float>(column) * (column_width + spacing), top));
            const Entry& entry = shown[index];
            ImGui::PushID(entry.id.data(), entry.id.data() + entry.id.size());
            gui::column(column_width, [&] { card(card_margin, [&] { computer_card(app, entry, action); }); });
            ImGui::PopID();
        }
        space(8);
    }
    if (action) handle(app, frame, *action);
}

}  // namespace app
