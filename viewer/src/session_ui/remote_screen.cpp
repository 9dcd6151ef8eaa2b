#include "session_ui/remote_screen.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "gui/fonts.h"
#include "gui/input.h"
#include "gui/look.h"
#include "gui/widgets.h"
#include "session/video.h"
#include "session/video_scale.h"
#include "session_ui/look.h"

namespace session_ui {

namespace {

using protocol::Message;

constexpr ImU32 black = gui::to_u32(gui::colour::black);
constexpr ImU32 amber = gui::to_u32(gui::colour::highlight);
// Amber at 15 % opacity, premultiplied.
constexpr ImU32 amber_wash = gui::to_u32_premultiplied(gui::colour::highlight, 0.15f);
constexpr ImU32 card_text = gui::to_u32(gui::colour::text);
constexpr ImU32 white = gui::to_u32(gui::colour::white);
// The shades over the picture: behind the host's notice, and while files are dragged over it.
constexpr ImU32 notice_shade = gui::to_u32(gui::colour::black, 215);
constexpr ImU32 drop_shade = gui::to_u32(gui::colour::black, 140);
constexpr float guide_wrap = 260;

// Text laid out in the regular font at `size`, wrapped at `wrap` (0: not wrapped).
struct Laid {
    std::string text;
    float size;
    float wrap;
    ImVec2 extent;
};
Laid lay_out(std::string text, float size, float wrap) {
    const ImVec2 extent = wrap > 0 ? gui::wrapped_size(text, gui::FontStyle::Regular, size, wrap)
                                   : gui::text_size(text, gui::FontStyle::Regular, size);
    return Laid{std::move(text), size, wrap, extent};
}
void draw(ImDrawList* list, const Laid& laid, ImVec2 pos, ImU32 colour) {
    gui::add_wrapped_text(*list, gui::FontStyle::Regular, laid.size, pos, colour, laid.text, laid.wrap > 0 ? laid.wrap : FLT_MAX);
}
void draw_centred(ImDrawList* list, const Laid& laid, const gui::Rect& on, ImU32 colour) {
    const ImVec2 centre((on.min.x + on.max.x) * 0.5f, (on.min.y + on.max.y) * 0.5f);
    draw(list, laid, ImVec2(centre.x - laid.extent.x * 0.5f, centre.y - laid.extent.y * 0.5f), colour);
}

void guide_overlay(ImDrawList* list, const gui::Rect& image, const ActiveGuide& guide) {
    const ai::assistant::GuideStepDraft& step = guide.steps[guide.index];
    const std::string label = step.type.empty() ? step.instruction : fmt::format("{}\nType: {}", step.instruction, step.type);
    const Laid text = lay_out(label, 14, guide_wrap);
    const GuidePlacement placed = place_guide_card(image, step.box, ImVec2(text.extent.x + 54, text.extent.y + 20));
    if (step.box) {
        list->AddRectFilled(placed.box.min, placed.box.max, amber_wash, 8);
        // The 3-point line lies outside the box.
        list->AddRect(ImVec2(placed.box.min.x - 1.5f, placed.box.min.y - 1.5f),
                      ImVec2(placed.box.max.x + 1.5f, placed.box.max.y + 1.5f), amber, 8 + 1.5f, 0, 3);
    }
    const gui::Rect& card = placed.card;
    list->AddRectFilled(card.min, card.max, white, 10);
    // The 2-point line lies inside the card's edge.
    list->AddRect(ImVec2(card.min.x + 1, card.min.y + 1), ImVec2(card.max.x - 1, card.max.y - 1), amber, 9, 0, 2);
    const ImVec2 badge(card.min.x + 22, card.min.y + 20);
    list->AddCircleFilled(badge, 12, card_text, 32);
    const Laid number = lay_out(fmt::format("{}", guide.index + 1), 13, 0);
    draw(list, number, ImVec2(badge.x - number.extent.x * 0.5f, badge.y - number.extent.y * 0.5f), white);
    draw(list, text, ImVec2(card.min.x + 42, card.min.y + 10), card_text);
}

void notice_banner(ImDrawList* list, const gui::Rect& image, const std::string& notice) {
    const float width = image.max.x - image.min.x;
    const float height = image.max.y - image.min.y;
    const gui::Rect banner{ImVec2(image.min.x + 0.1f * width, image.min.y + 0.35f * height),
                           ImVec2(image.min.x + 0.9f * width, image.min.y + 0.65f * height)};
    list->AddRectFilled(banner.min, banner.max, notice_shade, 10);
    const Laid text = lay_out(fmt::format("⚠  {}", notice), 18, std::max(1.0f, banner.max.x - banner.min.x - 40));
    draw_centred(list, text, banner, white);
}

void send(SessionWindow& window, std::vector<Message> queued) {
    for (Message& message : queued) {
        std::string_view counter = "other";
        if (message.is<Message::MouseMove>()) counter = "moves";
        else if (message.is<Message::MouseButton>()) counter = "clicks";
        else if (message.is<Message::Scroll>()) counter = "scrolls";
        else if (message.is<Message::Key>()) counter = "keys";
        window.input_stats.add(counter, 1);
        window.session->outbox.send(std::move(message));
    }
}

}  // namespace

GuidePlacement place_guide_card(const gui::Rect& image, const std::optional<ai::assistant::GuideBox>& box,
                                ImVec2 card_size) {
    const float width = image.max.x - image.min.x;
    const float height = image.max.y - image.min.y;
    GuidePlacement placed;
    if (box) {
        auto x = [&](std::uint16_t value) { return image.min.x + value / 1000.0f * width; };
        auto y = [&](std::uint16_t value) { return image.min.y + value / 1000.0f * height; };
        placed.box = gui::Rect{ImVec2(x(box->left) - 4, y(box->top) - 4), ImVec2(x(box->right) + 4, y(box->bottom) + 4)};
    } else {
        const ImVec2 centre((image.min.x + image.max.x) * 0.5f, (image.min.y + image.max.y) * 0.5f);
        placed.box = gui::Rect{ImVec2(centre.x - 5, centre.y - 5), ImVec2(centre.x + 5, centre.y + 5)};
    }
    const float left = std::clamp(placed.box.min.x, image.min.x, std::max(image.min.x, image.max.x - card_size.x));
    float top = placed.box.max.y + 8;
    if (top + card_size.y > image.max.y) top = std::max(image.min.y, placed.box.min.y - 8 - card_size.y);
    placed.card = gui::Rect{ImVec2(left, top), ImVec2(left + card_size.x, top + card_size.y)};
    return placed;
}

void waiting_for_screen() {
    const std::string_view text = "Waiting for the remote screen…";
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const ImVec2 size = gui::text_size(text, gui::FontStyle::Regular, gui::body_size);
    ImGui::SetCursorScreenPos(ImVec2(start.x + std::max(0.0f, (room.x - size.x) * 0.5f),
                                     start.y + std::max(0.0f, (room.y - size.y) * 0.5f)));
    gui::text(text, gui::FontStyle::Regular, gui::body_size, gui::colour::white);
}

std::vector<std::string> collect_dropped_paths(const gui::Frame& frame) { return frame.window.dropped_files(); }

void remote_screen_view(SessionWindow& window, gui::Frame& frame) {
    session::Session& session = *window.session;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const gui::Rect area{start, ImVec2(start.x + room.x, start.y + room.y)};
    list->AddRectFilled(area.min, area.max, black);

    // A window drawn by the processor gets its pictures made at the size they are shown at.
    const ImVec2 scale = gui::pixel_scale();
    const std::optional<gui::PixelOrder> order = frame.textures.shown_pixels();
    session.pictures->set_target(order ? std::optional(session::PictureTarget{room.x * scale.x, room.y * scale.y, *order})
                                       : std::nullopt);

    // Nothing to show (and no input read) before the first frame.
    if (!window.texture) {
        ImGui::BeginChild("waiting-for-screen", room, false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs);
        waiting_for_screen();
        ImGui::EndChild();
        return;
    }

    // The picture, scaled to fit.
    const gui::Rect image = fit_rect(area, window.frame_width, window.frame_height);
    ImGui::SetCursorScreenPos(image.min);
    ImGui::InvisibleButton("remote-screen-image",
                           ImVec2(std::max(1.0f, image.max.x - image.min.x), std::max(1.0f, image.max.y - image.min.y)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle);
    const bool hovered = ImGui::IsItemHovered();
    // The panel's own window: where another lies over the picture (a menu, a pop-up, a bar), the
    // pointer is that window's.
    std::function<bool(ImVec2)> covered = gui::covered_test();
    gui::record_widget("remote-screen", image.min, image.max, true);
    // A picture made at its size on screen is drawn on whole pixels, one texel each, so that it
    // goes into the window as it is; one of another size (the window changed, the picture at the
    // new size is on its way) is scaled to the image as the adapter draws any picture.
    const session::ShownSize wanted = session::shown_size(room.x * scale.x, room.y * scale.y, window.frame_width,
                                                          window.frame_height);
    const gui::Rect drawn = !window.texture_shown.empty() && window.texture_shown == wanted
                                ? gui::whole_pixels(ImVec2((image.min.x + image.max.x) * 0.5f, (image.min.y + image.max.y) * 0.5f),
                                                    wanted.width, wanted.height)
                                : image;
    list->AddImage(window.texture, drawn.min, drawn.max, ImVec2(0, 0), ImVec2(1, 1), white);

    // The current guide step, whether or not the customer sees it too.
    if (window.guide && window.guide->index < window.guide->steps.size()) guide_overlay(list, image, *window.guide);

    // Files dragged over the window.
    const gui::FrameInput& input = frame.window.input();
    if (input.files_hovered) {
        list->AddRectFilled(image.min, image.max, drop_shade);
        draw_centred(list, lay_out("Drop to send to the remote computer", 24, 0), image, white);
    }

    // The host's notice.
    if (auto notice = session.state->with([](const session::SessionState& s) { return s.notice; })) {
        notice_banner(list, image, *notice);
    }

    // Dropped files go to the remote folder shown in the files panel.
    std::vector<std::string> dropped = collect_dropped_paths(frame);
    if (!dropped.empty()) {
        if (session::in_control(session.state)) {
            std::optional<std::string> destination = current_remote_folder(session.state);
            for (const std::string& path : dropped) session.send_files(path, destination);
            window.side_panel = SidePanel::Files;
        } else {
            set_toast(session.state, "Only the viewer in control can send files.");
        }
    }

    // Input, only while this viewer has control.
    if (!session::in_control(session.state)) {
        window.remote_input.control_lost();
        return;
    }
    InputTarget target{image, hovered, keyboard_taken(), window.menu_open, std::move(covered)};
    send(window, input_messages(window.remote_input, input, target));
    session::report_stats(window.input_stats);
}

}  // namespace session_ui
