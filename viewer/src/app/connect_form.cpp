// The connect card of the Home page: the remote computer's ID and its one-time code or permanent
// password, the box that remembers a password, and the Connect button (Enter in either field does
// the same). A password is turned into its password key here; the typed password is never kept.
#include "app/connect_form.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "net.h"
#include "secret.h"
#include "unicode.h"
#include "viewer.h"

namespace app {

namespace {

constexpr std::string_view enter_id_text = "Enter the 9-digit ID shown on the other computer.";
constexpr std::string_view enter_code_text = "Enter the access code shown on the other computer, or its password.";
constexpr std::string_view remember_label = "Remember password for this computer";
constexpr std::string_view remember_disabled_hint = "A one-time code changes every time, so it isn't remembered";
constexpr std::string_view connect_label = "Connect  ➡";
constexpr float field_text_size = 18;
constexpr std::string_view id_hint = "123 456 789";
constexpr std::string_view code_hint = "6-digit code or password";
constexpr float field_frame = 20;  // the field frame's margins, 10 + 10
constexpr float field_height = 44;

// One labelled field of the form, as wide as its column.
void form_field(std::string_view label, std::string_view id, std::string& text, std::string_view hint,
                ImGuiInputTextFlags flags, bool& submit) {
    gui::text(label, gui::FontStyle::Strong, 13);
    const float edit_width = std::max(0.0f, ImGui::GetContentRegionAvail().x - field_frame);
    gui::push_font(gui::font(gui::FontStyle::Regular, field_text_size));
    gui::TextFieldResponse response = gui::text_field(id, text, hint, edit_width, field_height, flags);
    gui::pop_font();
    if (response.submitted) submit = true;
}

}  // namespace

bool looks_like_password(std::string_view code) {
    std::string_view trimmed = unicode::trim(code);
    if (trimmed.size() >= 7) return true;
    return std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c < '0' || c > '9'; });
}

void submit_connect(ConnectForm& form, HomeWindow& home, const StartConnect& connect) {
    const std::string id = viewer::digits_only(form.remote_id_text);
    const std::string code(unicode::trim(form.code_text));
    if (code.empty()) {
        home.show_notice(std::string(id.size() == 9 ? enter_code_text : enter_id_text), true);
        return;
    }
    if (id.size() != 9) {
        home.show_notice(std::string(enter_id_text), true);
        return;
    }
    if (secret::is_access_code(code)) {
        // A one-time code is never remembered, whatever the box says.
        form.remember_password.reset();
        connect(id, code, false);
        return;
    }
    std::string key = secret::password_key(id, code);
    if (form.remember_ticked) form.remember_password = key;
    else form.remember_password.reset();
    connect(id, std::move(key), true);
}

void home_top_row(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame) {
    const float width = ImGui::GetContentRegionAvail().x;
    // Two thirds of the row, or all of it where two thirds would crowd the form.
    constexpr float least_card_width = 440;
    float column_width = std::max(0.0f, (width - 16) * 2 / 3);
    if (column_width < least_card_width) column_width = width;
    gui::column(column_width,
                [&] { gui::card(gui::connect_card_margin, [&] { connect_panel(form, home, connect, frame); }); });
    ImGui::SameLine(0, 0);
    ImGui::Dummy(ImVec2(8, 0));
}

void connect_panel(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame) {
    gui::min_width(ImGui::GetContentRegionAvail().x);
    gui::text_wrapped("Connect to a computer", gui::FontStyle::Strong, 20);
    gui::text_wrapped("Enter the ID shown on the other computer, and its one-time code or password.",
                      gui::FontStyle::Regular, 13, gui::colour::secondary_text);
    gui::vertical_space(6);
    bool submit = false;
    connect_form(form.remote_id_text, form.code_text, submit);
    gui::vertical_space(4);
    // Judged after this frame's typing (the field's masking was judged before it).
    gui::checkbox(remember_label, form.remember_ticked, looks_like_password(form.code_text), remember_disabled_hint);
    connect_button(form, home, connect, frame, submit);
}

void connect_form(std::string& remote_id, std::string& code, bool& submit) {
    // The masking follows the code as it stood before this frame's typing.
    const ImGuiInputTextFlags code_flags = looks_like_password(code) ? ImGuiInputTextFlags_Password : 0;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float width = ImGui::GetContentRegionAvail().x;
    const float column_width = std::max(0.0f, (width - spacing) / 2);
    // Side by side where each field shows its hint whole, else one under the other.
    float needed = 0;
    for (std::string_view hint : {id_hint, code_hint}) {
        needed = std::max(needed, gui::text_size(hint, gui::FontStyle::Regular, field_text_size).x + field_frame + 4);
    }
    const bool side_by_side = column_width >= needed;
    gui::column(side_by_side ? column_width : width, [&] {
        form_field("Remote ID", remote_id_field, remote_id, id_hint, 0, submit);
    });
    if (side_by_side) ImGui::SameLine();
    gui::column(side_by_side ? column_width : width, [&] {
        form_field("Code or password", code_field, code, code_hint, code_flags, submit);
    });
}

void connect_button(ConnectForm& form, HomeWindow& home, const StartConnect& connect, gui::Frame& frame, bool submit) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    if (!form.pending_connect) {
        const ImVec2 min_size(130, 44);
        const ImVec2 size = gui::button_size(connect_label, gui::primary_look(min_size));
        ImGui::SetCursorScreenPos(ImVec2(right - size.x, start.y));
        const bool clicked = gui::primary_button(connect_label, true, min_size);
        if (clicked || submit) submit_connect(form, home, connect);
        return;
    }
    // Right to left: the spinner at the end of the row, the label before it, both centred.
    const std::string label =
        fmt::format("Connecting to {}…", protocol::group_in_threes(form.pending_connect->id));
    const float spinner_size = ImGui::GetFrameHeight();
    const ImVec2 label_size = gui::text_size(label, gui::FontStyle::Regular, gui::body_size);
    const float height = std::max(spinner_size, label_size.y);
    const float spinner_left = right - spinner_size;
    ImGui::SetCursorScreenPos(ImVec2(spinner_left - ImGui::GetStyle().ItemSpacing.x - label_size.x,
                                     start.y + (height - label_size.y) * 0.5f));
    gui::text(label);
    ImGui::SetCursorScreenPos(ImVec2(spinner_left, start.y + (height - spinner_size) * 0.5f));
    gui::spinner(spinner_size, frame.context.get());
}

}  // namespace app
