// The native window and its event loop: an SDL2 window drawn by Dear ImGui on Vulkan or OpenGL 3.3.
// The loop is event-driven: it sleeps until input, a repaint request from any thread or a repaint
// deadline arrives, and draws a frame after each.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/context.h"
#include "gui/input.h"
#include "gui/textures.h"

namespace gui {

// Graphics adapters as the GPU layer reports them.
enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
std::string_view device_type_name(DeviceType type);

struct Adapter {
    std::string name;
    DeviceType type = DeviceType::Other;
    std::string backend;     // the back-end's name, "Vulkan"
    std::size_t index = 0;   // position in the layer's own list
};

// Tells whether an adapter can present to the window's drawing surface.
using SurfaceSupport = std::function<bool(const Adapter&)>;
// Chooses the adapter to draw with from the layer's list (in the layer's order); `surface` is absent
// when nothing is drawn into a window. An error text when none is usable.
using AdapterChooser =
    std::function<std::expected<Adapter, std::string>(const std::vector<Adapter>& adapters, const SurfaceSupport* surface)>;

enum class RendererKind { Vulkan, OpenGL };

struct WindowOptions {
    std::string title = "Varnholt";
    std::string class_name = "Varnholt";  // the application name the window system is given
    int width = 1120;
    int height = 720;
    int min_width = 640;
    int min_height = 480;
    bool drop_files = true;
    RendererKind renderer = RendererKind::Vulkan;
    AdapterChooser choose_adapter;  // Vulkan only; the first adapter when empty
    // Vulkan only: the drivers the loader is to load, as globs over their manifest files' names
    // (empty: all). When none of them gives an adapter the choice takes, all are tried.
    std::string vulkan_drivers;
    // Called once the window was closed (or a quit asked for) and the application is gone, before
    // the renderer and the window are taken down, which can wait for frames still on their way.
    // The program ends its process here: nothing is left to do (empty: the window is taken down).
    std::function<void()> closed;
    // Work of the application's that runs on a worker of its own from the moment the window exists,
    // while its renderer starts; it has ended before the window is taken down. Without a worker it
    // is left out (the application does it itself when it needs it).
    std::function<void()> with_window;
};

// Window commands the application may give during a frame (UI thread only).
class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void maximize() = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual bool fullscreen() const = 0;
    // Paths of the files dropped onto the window since the previous frame.
    virtual const std::vector<std::string>& dropped_files() const = 0;
    // The keyboard and mouse events since the previous frame, in order (none by default).
    virtual const FrameInput& input() const;
    // The time between two pictures of the display the window is on (a 60 Hz display's by default,
    // and when the display doesn't tell): no frame shows sooner than that after the one before.
    virtual std::chrono::nanoseconds refresh_interval() const;
};

// What a frame hands to the application.
struct Frame {
    ContextHandle context;   // repaint requests; may be handed to worker threads
    WindowControl& window;
    Textures& textures;
};

class Application {
public:
    virtual ~Application() = default;
    // Called once a frame on the UI thread, between the toolkit's NewFrame and Render.
    virtual void update(Frame& frame) = 0;
    // Called on the UI thread before every frame, also while the window is minimized and no frame
    // is drawn: for work that other threads wait for (requests that must run on the UI thread).
    virtual void before_frame() {}
};

struct CreationContext {
    ContextHandle context;
};
using AppCreator = std::function<std::unique_ptr<Application>(const CreationContext&)>;

// Runs once before each frame on the UI thread (e.g. to serve requests that must run there).
using FrameHook = std::function<void()>;

// Opens the window, creates the application in it and runs the event loop until the window is
// closed. Fails with a text when the window or its renderer can't be set up, or when the renderer
// stops drawing (the graphics device was lost).
std::expected<void, std::string> run_window(const WindowOptions& options, const AppCreator& create,
                                            std::vector<FrameHook> hooks = {});

}  // namespace gui
