// What Player::show draws each frame: the top bar with the title, Close and the last video
// error; the transport bar; the chat column while the recording has chat; the picture between.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/frame.h"
#include "gui/look.h"
#include "gui/panels.h"
#include "gui/row.h"
#include "gui/widgets.h"
#include "player/player.h"

namespace player {

namespace {

using gui::colour::error_text;
using gui::colour::primary;
using gui::colour::secondary_text;
using gui::colour::white;
// The panels' borders, as the home window's cards have them.
constexpr gui::Rgb rule = gui::colour::card_border;

constexpr float least_chat_width = 96;
constexpr float least_text_width = 60;  // a title or an error cut with "…"

const gui::PanelLook bar_look{white, rule, {14, 8}};
const gui::PanelLook controls_look{white, rule, {14, 10}};
const gui::PanelLook chat_look{white, rule, {12, 12}};
const gui::PanelLook video_look{gui::colour::picture_fill, std::nullopt, {14, 14}};

// The main action's look, at least 90 × 32.
gui::ButtonLook play_look() { return gui::primary_look(ImVec2(90, 32)); }

gui::ButtonLook speed_look(bool selected) {
    gui::ButtonLook look;
    if (selected) {
        look.fill = gui::colour::selected_fill;
        look.text = primary;
    } else {
        look.frame = false;
    }
    return look;
}

struct Speed {
    float value;
    const char* hover;
};
constexpr Speed speeds[] = {{1, "With sound"}, {2, "Faster, without sound"}, {4, "Faster, without sound"}};

}  // namespace

// ---- top bar ----

void bar(Player& player) { bar_contents(player); }

void bar_contents(Player& player) {
    // The title ends in "…" before Close and the error, which ends in "…" too where the bar is
    // short of room.
    const ImVec2 label = gui::text_size("Recording", gui::FontStyle::Strong, 12);
    gui::row({{label, [] { gui::text("Recording", gui::FontStyle::Strong, 12, secondary_text); }},
              gui::cut_item(player.title, gui::FontStyle::Strong, 14, std::nullopt, least_text_width)},
             bar_actions(player), ImGui::GetStyle().ItemSpacing.x);
}

std::vector<gui::RowItem> bar_actions(Player& player) {
    // Right to left from the end of the row: Close, then the error text to its left.
    std::vector<gui::RowItem> items{{gui::button_size("Close", {}), [&player] {
                                         if (gui::button("Close")) player.close_requested = true;
                                     }}};
    if (player.error) items.push_back(gui::cut_item(*player.error, gui::FontStyle::Regular, 12, error_text, least_text_width));
    return items;
}

// ---- transport bar ----

void controls(Player& player) { controls_row(player); }

void controls_row(Player& player) {
    const char* play_label = player.playing ? "⏸ Pause" : "▶ Play";
    std::vector<gui::RowItem> items{{gui::button_size(play_label, play_look()), [&player, play_label] {
                                         if (!gui::button(play_label, play_look(), true, "play")) return;
                                         if (player.playing) {
                                             player.playing = false;
                                         } else {
                                             if (player.position_ms >= player.duration_ms()) player.seek(0);
                                             player.playing = true;
                                         }
                                     }}};

    std::string times = fmt::format("{} / {}", time_text(player.shown_ms), time_text(player.duration_ms()));
    items.push_back({gui::text_size(times, gui::FontStyle::Mono, gui::body_size),
                     [times] { gui::text(times, gui::FontStyle::Mono, gui::body_size); }});

    for (const Speed& speed : speeds) {
        std::string label = fmt::format("{}×", static_cast<int>(speed.value));
        const gui::ButtonLook look = speed_look(player.speed == speed.value);
        items.push_back({gui::button_size(label, look), [&player, &speed, label, look] {
                             if (gui::button(label, look)) player.speed = speed.value;
                             if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", speed.hover);
                         }});
    }

    // The slider's own width is 65 % of the bar's room: the toolkit's item width in a window of
    // that width, which a window fitted to its contents, as the bar's is, doesn't get. Where the
    // row is short of room the slider takes what is left, down to a point.
    const float slider_width = std::floor(ImGui::GetContentRegionAvail().x * 0.65f);
    gui::RowItem slider{ImVec2(slider_width, ImGui::GetFrameHeight()), [&player] { seek_slider(player); }};
    slider.least = 1;
    items.push_back(std::move(slider));
    gui::row(items, {}, ImGui::GetStyle().ItemSpacing.x);
}

void seek_slider(Player& player) {
    // The slider edits a copy of the position shown, so its handle follows playback; a drag seeks
    // only when it ends, a click on the rail or a key at once.
    double value = player.shown_ms;
    const double low = 0;
    const double high = std::max(static_cast<double>(player.duration_ms()), 1.0);
    ImGui::SetNextItemWidth(std::max(1.0f, gui::row_slot().width));
    const bool changed = ImGui::SliderScalar("##seek", ImGuiDataType_Double, &value, &low, &high, "");
    gui::record_last_item("seek");
    const bool held = gui::item_held_by_mouse();
    if (held) {
        if (changed || !player.slider_drag) player.slider_drag = static_cast<float>(value);
    } else if (player.slider_drag) {
        const double target = *player.slider_drag;
        player.slider_drag.reset();
        player.seek(target);
    } else if (changed) {
        player.seek(value);
    }
}

// ---- chat column ----

void chat_panel(Player& player) {
    gui::text("Chat", gui::FontStyle::Strong, gui::body_size);
    chat_line_frame(player);
}

void chat_line_frame(Player& player) {
    ImGui::BeginChild("player-chat-rows", ImGui::GetContentRegionAvail(), false, 0);
    // Kept at the bottom while new rows appear, as long as the reader hasn't scrolled up.
    const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 6));
    for (const auto* row : visible_chat(player)) chat_line(row->first, row->second);
    ImGui::PopStyleVar();
    if (at_bottom) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

void chat_line(std::uint32_t t_ms, const protocol::ChatLine& line) {
    // One row that goes on in more lines when narrow: a long name ends in "…", the text wraps.
    const std::string time = time_text(t_ms);
    gui::row({{gui::text_size(time, gui::FontStyle::Mono, 11), [&] { gui::text(time, gui::FontStyle::Mono, 11, secondary_text); }},
              gui::cut_item(fmt::format("{}:", line.mine ? std::string("You") : line.from), gui::FontStyle::Strong, 12,
                            std::nullopt, least_text_width),
              gui::wrapped_item(line.text, gui::FontStyle::Regular, 12, std::nullopt, least_text_width)},
             {}, ImGui::GetStyle().ItemSpacing.x);
}

// ---- the picture ----

void video_view(Player& player) {
    if (!player.texture || player.texture_width == 0 || player.texture_height == 0) loading_text();
    else paint_frame(player);
}

void loading_text() {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 size = gui::text_size("Loading…", gui::FontStyle::Regular, gui::body_size);
    ImGui::SetCursorScreenPos(ImVec2(start.x + (available.x - size.x) * 0.5f, start.y + (available.y - size.y) * 0.5f));
    gui::text("Loading…", gui::FontStyle::Regular, gui::body_size, white);
}

void paint_frame(Player& player) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float w = static_cast<float>(player.texture_width);
    const float h = static_cast<float>(player.texture_height);
    // Shrunk to fit, never enlarged.
    const float scale = std::min({available.x / w, available.y / h, 1.0f});
    const ImVec2 size(w * scale, h * scale);
    const ImVec2 min(start.x + (available.x - size.x) * 0.5f, start.y + (available.y - size.y) * 0.5f);
    const ImVec2 pixels = gui::pixel_scale();
    player.picture_area = ImVec2(available.x * pixels.x, available.y * pixels.y);
    // A picture made at its size on screen is drawn one texel per pixel, to go into the window as
    // it is; else (the picture at the new size is made with the next frame) scaled as any picture.
    const session::ShownSize wanted = player_shown_size(player.picture_area, player.texture_width, player.texture_height);
    gui::Rect drawn{min, ImVec2(min.x + size.x, min.y + size.y)};
    if (!player.texture_shown.empty() && player.texture_shown == wanted) {
        drawn = gui::whole_pixels(ImVec2(min.x + size.x * 0.5f, min.y + size.y * 0.5f), wanted.width, wanted.height);
    }
    ImGui::GetWindowDrawList()->AddImage(player.texture, drawn.min, drawn.max);
}

// ---- the panels ----

void draw_window(Player& player, gui::Frame&) {
    gui::PanelLayout panels;
    // The bars show from their first frame, a row of controls high until their bodies are measured.
    const gui::FittedHeight bar_fit{0, std::max(gui::min_interact_height(), ImGui::GetFrameHeight())};
    panels.top("player-bar", bar_look, bar_fit, [&] { bar(player); });
    panels.bottom("player-controls", controls_look, bar_fit, [&] { controls(player); });
    if (!player.chat.empty()) {
        panels.right("player-chat", chat_look, player.chat_width, least_chat_width, "resize chat",
                     [&] { chat_panel(player); });
    }
    panels.central("player-video", video_look, [&] { video_view(player); });
}

}  // namespace player
