#include "gui/shm_window.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include "applog.h"

namespace gui {

namespace {

// Frees what an xcb call returned.
struct Freed {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using Owned = std::unique_ptr<Reply, Freed>;

// Whether `visual` of `setup` keeps red, green and blue in the bytes that VK_FORMAT_B8G8R8A8 puts
// them in (of a 32-bit pixel read least significant byte first). Direct colour (which SDL may choose,
// for its gamma ramps) takes the same pixels as true colour, through the window's colour map.
bool bgrx_visual(const xcb_setup_t* setup, xcb_visualid_t visual) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                const xcb_visualtype_t& v = *visuals.data;
                if (v.visual_id != visual) continue;
                return (v._class == XCB_VISUAL_CLASS_TRUE_COLOR || v._class == XCB_VISUAL_CLASS_DIRECT_COLOR) &&
                       v.red_mask == 0xff0000 && v.green_mask == 0xff00 &&
                       v.blue_mask == 0xff;
            }
        }
    }
    return false;
}

// Whether the server keeps 24-bit pixels in 32 bits, rows padded to 32 bits, bytes least
// significant first: the layout of the adapter's rows.
bool four_byte_pixels(const xcb_setup_t* setup) {
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == 24) return formats.data->bits_per_pixel == 32 && formats.data->scanline_pad == 32;
    }
    return false;
}

}  // namespace

std::unique_ptr<ShmWindow> ShmWindow::open(std::uint32_t window, std::string* why) {
    auto refuse = [why](const char* text) -> std::unique_ptr<ShmWindow> {
        if (why) *why = text;
        return nullptr;
    };
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    // Closed on every way out but the presenter's own.
    std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> held(connection, xcb_disconnect);
    if (xcb_connection_has_error(connection)) return refuse("no connection to the X server");

    const auto dri3_cookie = xcb_query_extension(connection, 4, "DRI3");
    const auto version_cookie = xcb_shm_query_version(connection);
    const auto attributes_cookie = xcb_get_window_attributes(connection, window);
    const auto geometry_cookie = xcb_get_geometry(connection, window);
    Owned<xcb_query_extension_reply_t> dri3(xcb_query_extension_reply(connection, dri3_cookie, nullptr));
    Owned<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(connection, version_cookie, nullptr));
    Owned<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributes_cookie, nullptr));
    Owned<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometry_cookie, nullptr));
    if (dri3 && dri3->present) return refuse("the X server shares memory with drivers itself (DRI3)");
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
    if (!shm || !shm->present || !version) return refuse("the X server has no shared memory (MIT-SHM)");
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
        return refuse("the X server's shared memory takes no file descriptors (MIT-SHM before 1.2)");
    }
    if (!attributes || !geometry) return refuse("the window is not on this X server");
    const xcb_setup_t* setup = xcb_get_setup(connection);
    if (geometry->depth != 24 || !four_byte_pixels(setup) || !bgrx_visual(setup, attributes->visual)) {
        return refuse("the window's pixels are not 24-bit colour in 32-bit blue, green, red order");
    }

    const std::uint32_t context = xcb_generate_id(connection);
    const std::uint32_t no_exposures = 0;
    xcb_create_gc(connection, context, window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    std::unique_ptr<ShmWindow> made(new ShmWindow(held.release(), window, context));
    // Descriptors pass only to a server on this machine: one page shared tells.
    if (!made->make_buffers(1, 1)) return refuse("the X server can't share memory with this program");
    made->drop_buffers();
    return made;
}

ShmWindow::ShmWindow(xcb_connection_t* connection, std::uint32_t window, std::uint32_t context)
    : connection_(connection), window_(window), context_(context) {}

ShmWindow::~ShmWindow() {
    drop_buffers();
    xcb_free_gc(connection_, context_);
    xcb_disconnect(connection_);
}

bool ShmWindow::make_buffers(std::size_t count, std::size_t bytes) {
    drop_buffers();
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes_ = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
    for (std::size_t i = 0; i < count; ++i) {
        const int file = memfd_create("varnholt-window", MFD_CLOEXEC);
        if (file < 0) break;
        // The first buffer is drawn at once: its pages are made with the mapping, in one go,
        // instead of one fault each as the adapter first writes them (hundreds for a window)
        // while the frame is drawn. The others are made as they are first drawn.
        const int populate = i == 0 ? MAP_POPULATE : 0;
        void* mapped = ftruncate(file, static_cast<off_t>(bytes_)) == 0
                           ? mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | populate, file, 0)
                           : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            close(file);
            break;
        }
        // The connection sends the descriptor and closes it; the server maps the memory read-only.
        const std::uint32_t segment = xcb_generate_id(connection_);
        Owned<xcb_generic_error_t> error(
            xcb_request_check(connection_, xcb_shm_attach_fd_checked(connection_, segment, file, 1)));
        if (error || xcb_connection_has_error(connection_)) {
            munmap(mapped, bytes_);
            break;
        }
        buffers_.push_back(Buffer{static_cast<std::uint8_t*>(mapped), segment});
    }
    if (buffers_.size() == count) return true;
    drop_buffers();
    return false;
}

void ShmWindow::drop_buffers() {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        wait_read(i);
        xcb_shm_detach(connection_, buffers_[i].segment);
        munmap(buffers_[i].pixels, bytes_);
    }
    buffers_.clear();
    xcb_flush(connection_);
}

bool ShmWindow::wait_read(std::size_t index) {
    Buffer& buffer = buffers_.at(index);
    if (buffer.read_pending) {
        // The server answers requests in order, and copies a put's pixels before it goes on.
        buffer.read_pending = false;
        Owned<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus_cookie_t{buffer.sequence}, nullptr));
        drain();
        return reply != nullptr;
    }
    return !xcb_connection_has_error(connection_);
}

bool ShmWindow::read(std::size_t index) {
    Buffer& buffer = buffers_.at(index);
    if (!buffer.read_pending) return true;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(connection_, buffer.sequence, &reply, &error)) return false;
    std::free(reply);
    std::free(error);
    buffer.read_pending = false;
    return true;
}

bool ShmWindow::put(std::size_t index, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                    std::span<const PixelRect> rects) {
    if (xcb_connection_has_error(connection_)) return false;
    Buffer& buffer = buffers_.at(index);
    if (buffer.read_pending) xcb_discard_reply(connection_, buffer.sequence);
    const PixelRect whole{0, 0, int(width), int(height)};
    auto put_one = [&](const PixelRect& rect) {
        const PixelRect r = intersect(rect, whole);
        if (r.empty()) return;
        xcb_shm_put_image(connection_, window_, context_, std::uint16_t(pitch / 4), std::uint16_t(height),
                          std::uint16_t(r.x0), std::uint16_t(r.y0), std::uint16_t(r.x1 - r.x0),
                          std::uint16_t(r.y1 - r.y0), std::int16_t(r.x0), std::int16_t(r.y0), 24,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, 0, buffer.segment, 0);
    };
    if (rects.empty()) put_one(whole);
    for (const PixelRect& rect : rects) put_one(rect);
    buffer.sequence = xcb_get_input_focus(connection_).sequence;
    buffer.read_pending = true;
    xcb_flush(connection_);
    drain();
    return !xcb_connection_has_error(connection_);
}

void ShmWindow::drain() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if (event->response_type == 0 && !warned_) {
            applog::warn("the X server refused a picture of the window (X error {})",
                         reinterpret_cast<xcb_generic_error_t*>(event)->error_code);
            warned_ = true;
        }
        std::free(event);
    }
}

}  // namespace gui
