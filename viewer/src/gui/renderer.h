// The two renderers of the window, behind one interface used by the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <imgui.h>

#include "gui/textures.h"
#include "gui/window.h"

struct SDL_Window;

namespace gui {

class Renderer : public Textures {
public:
    // Starts the toolkit's frame on the renderer side.
    virtual void new_frame() = 0;
    // Draws the frame's lists and presents them. An error (the graphics device was lost) means the
    // renderer can draw no more.
    virtual std::expected<void, std::string> render(ImDrawData* data) = 0;
    // Makes or replaces the texture of font atlas number `index` (0: the toolkit's) from its alpha
    // pixels (see gui::AtlasUpload); nullptr when it can't.
    virtual ImTextureID set_font_atlas(std::size_t index, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> alpha) = 0;
};

// Both need the toolkit's context (with its font atlas built) to exist already.
std::expected<std::unique_ptr<Renderer>, std::string> make_vulkan_renderer(SDL_Window* window,
                                                                           const AdapterChooser& choose);
std::expected<std::unique_ptr<Renderer>, std::string> make_opengl_renderer(SDL_Window* window);

}  // namespace gui
