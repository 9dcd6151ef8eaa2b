// The application state of the home window and the owner of everything that lives as long as the
// window: settings, stores, the open session and player, and the workers' result slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "gui_widgets.h"
#include "gui_window.h"

namespace app {

// The page shown in the home window.
enum class HomePage : std::uint8_t { Home = 0, SavedComputers = 1, Recordings = 2, Messages = 3, Settings = 4 };

struct App final : gui::Application {
    std::string device_id;  // this computer's ID
    std::optional<std::string> notice;
    bool notice_is_error = false;
    HomePage page = HomePage::Home;
    gui::ContextHandle context;

    void update(gui::Frame& frame) override;
};

std::unique_ptr<App> create_app(const gui::CreationContext& creation);

// The light style of the window (colours, rounding, spacing).
void apply_style();

// Home window frame.
void home_window(App& app, gui::Frame& frame);
void side_panel(App& app);
void side_header();
void this_computer_card(std::string_view device_id);
void central_panel(App& app, gui::Frame& frame);
void notice_row(const std::string& notice, gui::Rgb text_colour, App& app);
void home_page(App& app, gui::Frame& frame);

// The navigation row's label of `page` ("Messages ({})" while unseen messages wait elsewhere).
std::string nav_label(HomePage page, std::uint64_t unseen, HomePage current);

}  // namespace app
