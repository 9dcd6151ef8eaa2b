// The home window's frame: the side navigation, the notice card and the current page.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/home.h"

#include "app/app.h"
#include "app/pages.h"
#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "messages/log.h"
#include "messages/view.h"
#include "net.h"

namespace app {

namespace {

// Both panels are laid out from this one width: the side panel takes it, and the central panel
// starts at it and gets what remains.
constexpr float side_width = 220;
// The title row reserves this width and `search_box` fills it: the 240-point edit plus the field
// frame's margins of 10 on each side.
constexpr float search_area_width = 260;
constexpr std::size_t home_limit = 6;

// The label isn't stored here, because the Messages label changes with the unseen count;
// `side_panel` asks `nav_label` for it in every frame.
struct NavRow {
    std::string_view icon;
    HomePage page;
};
// The order here is the order on screen. A row's ImGui ID comes from its page's value, so moving a
// row leaves its ID unchanged.
constexpr NavRow nav_rows[] = {
    {"🏠", HomePage::Home},       {"★", HomePage::SavedComputers}, {"⏺", HomePage::Recordings},
    {"📃", HomePage::Messages}, {"⚙", HomePage::Settings},
};

constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// One navigation row: the full width × 40 points; true when clicked.
bool nav_row(std::string_view icon, const std::string& label, bool selected, int id) {
    const ImVec2 size(ImGui::GetContentRegionAvail().x, 40);
    // Every row's tile has the name "nav-row", so the pushed ID is what keeps the rows apart.
    ImGui::PushID(id);
    const gui::Tile tile = gui::tile("nav-row", size, selected, true);
    ImGui::PopID();
    // A row that isn't shown is neither drawn nor recorded and can't report a click. The ID is
    // popped before this return, so the stack stays balanced.
    if (!tile.shown) return false;
    ImDrawList* list = tile.list;
    const ImU32 colour = gui::to_u32(tile.text);
    const float middle = tile.min.y + size.y * 0.5f;

    // The font is picked for the converted text and measures that same text, so the centring below
    // matches what is drawn.
    std::string shown_icon = gui::display_text(icon);
    ImFont* icon_font = gui::font_for(gui::FontStyle::Regular, 16, shown_icon);
    ImVec2 icon_size = icon_font->CalcTextSizeA(icon_font->FontSize, FLT_MAX, 0, shown_icon.c_str());
    // Icons are centred on x = 22 rather than aligned left, so glyphs of different widths line up:
    // one 16 wide spans 14 to 30, clear of the label at 42.
    gui::add_text(*list, icon_font, icon_font->FontSize,
                  ImVec2(tile.min.x + 22 - icon_size.x * 0.5f, middle - icon_size.y * 0.5f), colour, shown_icon);
    std::string shown_label = gui::display_text(label);
    ImFont* label_font = gui::font_for(gui::FontStyle::Regular, 14, shown_label);
    ImVec2 label_size = label_font->CalcTextSizeA(label_font->FontSize, FLT_MAX, 0, shown_label.c_str());
    gui::add_text(*list, label_font, label_font->FontSize, ImVec2(tile.min.x + 42, middle - label_size.y * 0.5f), colour,
                  shown_label);
    gui::record_widget(label, tile.min, tile.max, true);
    return tile.clicked;
}

}  // namespace

// There is one notice at a time and no queue. Dismissing resets only the text; the style flag
// keeps its old value, which is read only while a notice is up.
void HomeWindow::show_notice(std::string text, bool is_error) {
    notice = std::move(text);
    notice_is_error = is_error;
}

// With 3 unseen messages this gives "Messages (3)" on the other pages and plain "Messages" once
// that page is open.
std::string nav_label(HomePage page, std::uint64_t unseen, HomePage current) {
    switch (page) {
    case HomePage::Home: return "Home";
    case HomePage::SavedComputers: return "Saved computers";
    case HomePage::Recordings: return "Recordings";
    case HomePage::Messages:
        if (unseen > 0 && current != HomePage::Messages) return fmt::format("Messages ({})", unseen);
        return "Messages";
    case HomePage::Settings: return "Settings";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn about a page left out.
    return {};
}

void side_header() {
    ImVec2 start = ImGui::GetCursorScreenPos();
    gui::badge("🖥", gui::colour::primary, gui::colour::white);
    ImVec2 label = gui::text_size("Varnholt", gui::FontStyle::Strong, 17);
    ImGui::SameLine();
    // Only y changes, keeping the x that `SameLine` chose: a label 20 high moves down (40 - 20) /
    // 2 = 10 to sit centred in the 40-point header.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, start.y + (40 - label.y) * 0.5f));
    gui::text("Varnholt", gui::FontStyle::Strong, 17);
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 40));
    // Moving the cursor alone doesn't extend ImGui's layout; the empty item makes the header count
    // as 40 high.
    ImGui::Dummy(ImVec2(0, 0));
}

void this_computer_card(std::string_view device_id) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
    // An item without height that claims the whole width, so the card's contents span it however
    // short the ID is.
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
    gui::section_header("THIS COMPUTER");
    gui::text(protocol::group_in_threes(device_id), gui::FontStyle::Mono, 13);
    ImGui::PopStyleVar();
}

void side_panel(HomeWindow& home, RecordingsPage& recordings, std::string_view device_id) {
    side_header();
    gui::vertical_space(10);
    const std::uint64_t unseen = messages::unseen_count();
    for (const NavRow& row : nav_rows) {
        // A click changes `home.page` in the middle of the loop: the rows below it already follow
        // the new page in this frame, the rows above it from the next one.
        std::string label = nav_label(row.page, unseen, home.page);
        if (nav_row(row.icon, label, home.page == row.page, static_cast<int>(row.page))) {
            home.page = row.page;
            // Choosing the recordings (also again) lists the folder anew.
            if (row.page == HomePage::Recordings) recordings.recordings.reset();
        }
    }
    // Pushes the card to the foot by holding 84 points back for it. In a short window the gap
    // stops shrinking at 8. Rounding to 1/32 point turns 100.01 into 100, so tiny differences in
    // the layout don't reach the card's position.
    float rest = ImGui::GetContentRegionAvail().y - 84;
    rest = std::round(std::max(rest, 8.0f) * 32) / 32;
    gui::vertical_space(rest);
    gui::FrameLook look;
    look.fill = gui::colour::panel_fill;
    look.rounding = 10;
    look.margin = gui::Margin::same(12);
    look.full_width = true;
    gui::frame(look, [&] { this_computer_card(device_id); });
}

void notice_row(const std::string& notice, gui::Rgb text_colour, HomeWindow& home) {
    const float width = ImGui::GetContentRegionAvail().x;
    gui::ButtonLook close;
    close.frame = false;
    close.text = text_colour;
    // Measured before anything is drawn, with the look the button is drawn with, since the text's
    // wrap width depends on it.
    const ImVec2 close_size = gui::button_size("✖", close);
    // The text wraps before the button; both are centred on the row's height.
    const float wrap_width = std::max(1.0f, width - close_size.x - ImGui::GetStyle().ItemSpacing.x);
    const std::string shown = gui::display_text(notice);
    ImFont* font = gui::font_for(gui::FontStyle::Regular, gui::body_size, shown);
    const ImVec2 text_extent =
        font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, shown.data(), shown.data() + shown.size());
    // The taller of the two sets the row: text 48 high beside a button 24 high gives 48, with the
    // button 12 down.
    const float height = std::max(text_extent.y, close_size.y);
    const ImVec2 start = ImGui::GetCursorScreenPos();

    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (height - text_extent.y) * 0.5f));
    // The wrap position is in window coordinates, not screen ones, hence `GetCursorPosX`; it is
    // read after the cursor has moved to the text's start.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    gui::text(notice, gui::FontStyle::Regular, gui::body_size, text_colour);
    ImGui::PopTextWrapPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - close_size.x, start.y + (height - close_size.y) * 0.5f));
    if (gui::button("✖", close, true, "dismiss-notice")) home.notice.reset();
    // Refers to the last item submitted, so it has to follow the button directly.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Dismiss");
    // The pieces were placed by hand; going back and submitting one item of the row's size makes
    // the layout advance by exactly `height`.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
}

void central_panel(App& app, gui::Frame& frame) {
    HomeWindow& home = app.home;
    if (home.notice) {
        // A copy, because "✖" resets `home.notice` while the row still holds a reference to the
        // text.
        std::string notice = *home.notice;
        const gui::Rgb text_colour = home.notice_is_error ? gui::colour::error_text : gui::colour::info_text_strong;
        gui::card(home.notice_is_error ? gui::tone::error : gui::tone::info, 12,
                  [&] { notice_row(notice, text_colour, home); });
        gui::vertical_space(12);
    }
    // A page reached from another one opens at its top, whatever the scroll position before.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID shown_page = ImGui::GetID("shown-page");
    const int page = static_cast<int>(home.page);
    // All pages share the child window "home-page" and so its scroll position. The default of -1
    // matches no page, so the first frame counts as a change too.
    if (storage->GetInt(shown_page, -1) != page) {
        storage->SetInt(shown_page, page);
        // Applies to the next window begun, so it must stay ahead of `BeginChild`.
        gui::set_next_window_scroll(ImVec2(0, 0));
    }
    ImGui::BeginChild("home-page", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    home_page(app, frame);
    ImGui::EndChild();
}

void messages_page() {
    ImVec2 available = ImGui::GetContentRegionAvail();
    // The card around the page adds its bottom margin; without it the page fills the scroll area
    // exactly, so that area has nothing to scroll.
    const float height = std::max(400.0f, available.y - gui::card_margin);
    ImGui::BeginChild("messages-page", ImVec2(available.x, height), false, ImGuiWindowFlags_NoBackground);
    messages::show();
    ImGui::EndChild();
}

void see_all_link(const Book& book, HomePage& page) {
    if (book.entries.empty()) return;
    if (gui::link("See all")) page = HomePage::SavedComputers;
}

void home_computers_title(const Book& book, HomePage& page) {
    const bool see_all = !book.entries.empty();
    // `title_row` needs the size of its right-hand part before drawing it; an empty book reserves
    // nothing, in step with `see_all_link`, which then draws nothing.
    const ImVec2 link = see_all ? gui::text_size("See all", gui::FontStyle::Regular, gui::body_size) : ImVec2(0, 0);
    gui::title_row("Saved computers", 16, link.x, link.y, [&] { see_all_link(book, page); });
}

void search_box(std::string& search_text) {
    // The field (34 high) sits centred in its 260 × 36 area.
    constexpr float area_height = 36, field_height = 34;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + (area_height - field_height) * 0.5f));
    gui::text_field("search", search_text, "🔍 Search by name or ID", 240, field_height);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(search_area_width, area_height));
}

void saved_computers_title(std::string& search_text) {
    // The 36 has to equal `area_height` in `search_box`, which occupies that much.
    gui::title_row("Saved computers", 20, search_area_width, 36, [&] { search_box(search_text); });
}

void home_page(App& app, gui::Frame& frame) {
    // The connect card and the saved computers' cards start a connect the same way.
    const StartConnect start = [&app, &frame](std::string host_id, std::string secret, bool with_password) {
        app.connect(frame.context, std::move(host_id), std::move(secret), with_password);
    };
    const CardConnect card_connect{app.form, app.services.unprotect, start};
    // The page is read once: "See all" changes it while the Home page is being drawn, so that page
    // is finished and the new one appears in the next frame.
    switch (app.home.page) {
    case HomePage::Home:
        home_top_row(app.form, app.home, start, frame);
        gui::vertical_space(14);
        home_computers_title(app.book, app.home.page);
        saved_computers_view(app.saved_computers, app.book, app.home, card_connect, frame, home_limit);
        break;
    case HomePage::SavedComputers:
        saved_computers_title(app.saved_computers.search_text);
        gui::text_wrapped("Star a computer to keep it at the top. Computers you connect to are added automatically.",
                          gui::FontStyle::Regular, 13, gui::colour::secondary_text);
        gui::vertical_space(6);
        saved_computers_view(app.saved_computers, app.book, app.home, card_connect, frame, std::nullopt);
        break;
    case HomePage::Recordings: recordings_page(app.recordings_page, app.home, app.player, app.services); break;
    case HomePage::Messages: gui::card(16, [&] { messages_page(); }); break;
    case HomePage::Settings: settings_page(app); break;
    }
}

void home_window(App& app, gui::Frame& frame) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);

    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(ImVec2(side_width, viewport->WorkSize.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::colour::white));
    // `End` below runs whatever `Begin` returns, as ImGui requires; only the contents are
    // conditional.
    if (ImGui::Begin("side-panel", nullptr, panel_flags | ImGuiWindowFlags_NoScrollWithMouse)) {
        // The border is the panel's last point column; the panel's own clip rectangle stops at its
        // padding, so it is drawn under a clip rectangle of the whole panel.
        ImDrawList* list = ImGui::GetWindowDrawList();
        // With the work area at x = 0 the border covers 219 to 220, inside the panel rather than
        // on the central one.
        const ImVec2 top(viewport->WorkPos.x + side_width - 1, viewport->WorkPos.y);
        const ImVec2 bottom(viewport->WorkPos.x + side_width, viewport->WorkPos.y + viewport->WorkSize.y);
        list->PushClipRect(ImVec2(viewport->WorkPos.x, top.y), bottom, false);
        list->AddRectFilled(top, bottom, gui::to_u32(gui::colour::card_border));
        list->PopClipRect();
        // Drawn before the central panel, so a page chosen here is shown in the same frame.
        side_panel(app.home, app.recordings_page, app.config.device_id);
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();

    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + side_width, viewport->WorkPos.y));
    // A window narrower than the side panel would make this width negative; it stops at 0.
    ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, viewport->WorkSize.x - side_width), viewport->WorkSize.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 22));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, gui::to_vec4(gui::colour::panel_fill));
    if (ImGui::Begin("central-panel", nullptr, panel_flags)) central_panel(app, frame);
    ImGui::End();
    ImGui::PopStyleColor();
    // Rounding, border size and the central panel's padding; the side panel's padding was popped
    // after its own window.
    ImGui::PopStyleVar(3);
}

}  // namespace app
