// Pictures put into an X window from memory shared with the X server (MIT-SHM, its segments passed
// as file descriptors). The Vulkan renderer presents this way on a CPU adapter when the server
// offers no DRI3: the driver's own presentation then sends every frame through the X socket as
// one PutImage (8 MB a frame at 1920×1080), which neither the socket nor the server keep up with at
// a video's rate. Through shared memory the server copies only the rectangles that changed, from
// memory the adapter drew into itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gui/draw_plan.h"

struct xcb_connection_t;

namespace gui {

class ShmWindow {
public:
    // The presenter for X window `window` on the server that $DISPLAY names, or null when it can't
    // serve there or isn't needed: the server offers DRI3 (drivers share memory through it
    // themselves), has no MIT-SHM 1.2, isn't on this machine (no descriptors pass to it), or
    // the window isn't 24-bit colour with 32-bit pixels laid out blue, green, red, unused.
    // `why` says which, when given.
    static std::unique_ptr<ShmWindow> open(std::uint32_t window, std::string* why = nullptr);
    ~ShmWindow();
    ShmWindow(const ShmWindow&) = delete;
    ShmWindow& operator=(const ShmWindow&) = delete;

    // Memory shared with the server: `count` buffers of at least `bytes` each (whole pages, so that
    // a graphics driver can import them), replacing those before once the server has read them.
    // False when they can't be made (there are none then).
    bool make_buffers(std::size_t count, std::size_t bytes);
    std::size_t buffer_count() const { return buffers_.size(); }
    std::size_t buffer_bytes() const { return bytes_; }
    std::uint8_t* pixels(std::size_t index) const { return buffers_.at(index).pixels; }

    // Waits until the server has read what was last put from buffer `index`, so that it may be
    // written again; false when the connection to the server is gone.
    bool wait_read(std::size_t index);
    // Whether the server has read what was last put from buffer `index`, without waiting.
    bool read(std::size_t index);
    // Puts `rects` of the picture in buffer `index` (`width` × `height` pixels of four bytes, rows
    // `pitch` bytes apart, a multiple of four) at the same places in the window, the whole picture
    // when `rects` is empty. Returns at once; false when the connection to the server is gone.
    bool put(std::size_t index, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
             std::span<const PixelRect> rects);

private:
    struct Buffer {
        std::uint8_t* pixels = nullptr;
        std::uint32_t segment = 0;   // the server's name for it
        bool read_pending = false;   // a put from it may still be unread...
        std::uint32_t sequence = 0;  // ...until the reply to this request (made after it) arrives
    };
    ShmWindow(xcb_connection_t* connection, std::uint32_t window, std::uint32_t context);
    void drop_buffers();
    // Reads what the server sent unasked (errors of earlier requests), logging the first.
    void drain();

    xcb_connection_t* connection_;
    std::uint32_t window_;
    std::uint32_t context_;  // graphics context of the puts
    std::vector<Buffer> buffers_;
    std::size_t bytes_ = 0;
    bool warned_ = false;
};

}  // namespace gui
