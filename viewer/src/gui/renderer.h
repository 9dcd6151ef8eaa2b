// The two renderers of the window, behind one interface used by the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <imgui.h>

#include "gui/textures.h"
#include "gui/window.h"

struct SDL_Window;

namespace gui {

class Renderer : public Textures {
public:
    // Starts the toolkit's frame on the renderer side.
    virtual void new_frame() = 0;
    // Draws the frame's lists and presents them, unless the window shows that very frame already
    // (the same lists over the same pictures). An error (the graphics device was lost) means the
    // renderer can draw no more.
    virtual std::expected<void, std::string> render(ImDrawData* data) = 0;
    // The window's pixels were lost (it was exposed): the next render presents its frame, also
    // when it is the one shown before.
    virtual void present_again() = 0;
    // Makes or replaces the texture of font atlas number `index` (0: the toolkit's) from its alpha
    // pixels (see gui::AtlasUpload); nullptr when it can't.
    virtual ImTextureID set_font_atlas(std::size_t index, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> alpha) = 0;
    // Sets up the toolkit's drawing and uploads its font atlas: called once, after the toolkit's
    // context is made with that atlas built, before the first frame. The renderer is made before,
    // while the fonts may still be baking.
    virtual std::expected<void, std::string> start_toolkit() = 0;

    // Has `show` called once by the next render() that presents a picture, when the picture is
    // complete and just before it is presented: a window that is still hidden then appears with its
    // first picture in it, as one presented to a hidden window is lost. Null cancels it.
    void show_with_next_frame(std::function<void()> show) { show_ = std::move(show); }

protected:
    bool show_pending() const { return static_cast<bool>(show_); }
    // Runs the pending call of show_with_next_frame, once.
    void run_show() {
        if (show_) std::exchange(show_, {})();
    }

private:
    std::function<void()> show_;
};

// Neither needs the toolkit's context: start_toolkit() follows once it is there.
std::expected<std::unique_ptr<Renderer>, std::string> make_vulkan_renderer(SDL_Window* window,
                                                                           const AdapterChooser& choose);
std::expected<std::unique_ptr<Renderer>, std::string> make_opengl_renderer(SDL_Window* window);

}  // namespace gui
