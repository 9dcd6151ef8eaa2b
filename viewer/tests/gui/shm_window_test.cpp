// Pictures put into a window of a private X server through shared memory, read back from the
// server: what arrives at each row layout, what a put of some rectangles changes, the windows the
// presenter refuses, and a server that goes away.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "child_process.h"
#include "gui/shm_window.h"

namespace {

// A test's own connection to a private X server named in $DISPLAY, with windows made on it.
class Server {
public:
    explicit Server(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~Server() { xcb_disconnect(connection_); }
    bool ok() const { return screen_ != nullptr; }

    // A shown window of `width` × `height` on `visual` of `depth` (the root's when 0).
    std::uint32_t window(int width, int height, std::uint8_t depth = 0, xcb_visualid_t visual = 0) {
        const std::uint32_t id = xcb_generate_id(connection_);
        std::uint32_t mask = 0;
        std::vector<std::uint32_t> values;
        if (visual != 0) {
            // A visual other than the parent's needs a border pixel and a colour map of its own.
            const std::uint32_t colormap = xcb_generate_id(connection_);
            xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root, visual);
            mask = XCB_CW_BORDER_PIXEL | XCB_CW_COLORMAP;
            values = {0, colormap};
        }
        xcb_create_window(connection_, depth ? depth : XCB_COPY_FROM_PARENT, id, screen_->root, 0, 0,
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          visual ? visual : screen_->root_visual, mask, values.data());
        xcb_map_window(connection_, id);
        sync();
        return id;
    }
    // A visual of `depth` on the screen, if there is one.
    std::optional<xcb_visualid_t> visual_of_depth(std::uint8_t depth) const {
        for (auto depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem; xcb_depth_next(&depths)) {
            if (depths.data->depth != depth) continue;
            auto visuals = xcb_depth_visuals_iterator(depths.data);
            if (visuals.rem) return visuals.data->visual_id;
        }
        return std::nullopt;
    }
    // The window's pixels as the server holds them, 0x00RRGGBB row by row.
    std::vector<std::uint32_t> pixels(std::uint32_t window, int width, int height) {
        std::vector<std::uint32_t> out;
        auto* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, std::uint16_t(width),
                          std::uint16_t(height), ~0u),
            nullptr);
        if (!reply) return out;
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
        out.assign(data, data + std::size_t(width) * std::size_t(height));
        for (std::uint32_t& p : out) p &= 0xffffff;
        std::free(reply);
        return out;
    }
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// A pixel of picture `seed` at (x, y), as 0x00RRGGBB.
std::uint32_t pattern(int x, int y, int seed) {
    return (std::uint32_t(x * 7 + seed * 31) & 0xff) << 16 | (std::uint32_t(y * 5 + seed) & 0xff) << 8 |
           (std::uint32_t(x ^ y ^ seed) & 0xff);
}
// Writes picture `seed` into `buffer` (rows `pitch` bytes apart, blue, green, red, unused) and
// junk into the rows' padding, which must not show.
void fill(std::uint8_t* buffer, int width, int height, std::uint32_t pitch, int seed) {
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(buffer + std::size_t(y) * pitch);
        for (int x = 0; x < int(pitch / 4); ++x) row[x] = x < width ? pattern(x, y, seed) | 0xab000000u : 0x00ff00ffu;
    }
}

class ShmWindowTest : public testing::Test {
protected:
    void SetUp() override {
        display_ = std::make_unique<testing_support::VirtualDisplay>("1280x800x24");
        if (display_->name().empty()) GTEST_SKIP() << "Xvfb is not available";
        setenv("DISPLAY", display_->name().c_str(), 1);
        server_ = std::make_unique<Server>(display_->name());
        ASSERT_TRUE(server_->ok());
    }
    std::unique_ptr<testing_support::VirtualDisplay> display_;
    std::unique_ptr<Server> server_;
};

TEST_F(ShmWindowTest, PutsThePictureAndThenOnlyTheChangedRectanglesWhateverTheRowPadding) {
    struct Case {
        int width, height;
        std::uint32_t padding;  // bytes after each row
    };
    for (const Case& c : {Case{1, 1, 0}, Case{37, 19, 12}, Case{640, 480, 0}, Case{1001, 613, 60}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " +" << c.padding);
        const std::uint32_t window = server_->window(c.width, c.height);
        std::string why;
        auto shared = gui::ShmWindow::open(window, &why);
        ASSERT_NE(shared, nullptr) << why;
        const std::uint32_t pitch = std::uint32_t(c.width) * 4 + c.padding;
        ASSERT_TRUE(shared->make_buffers(2, std::size_t(pitch) * c.height));
        EXPECT_GE(shared->buffer_bytes(), std::size_t(pitch) * c.height);
        EXPECT_TRUE(shared->wait_read(1)) << "a buffer nothing was put from is free at once";

        fill(shared->pixels(0), c.width, c.height, pitch, 1);
        ASSERT_TRUE(shared->put(0, c.width, c.height, pitch, {}));
        // Asked without waiting, the server has read the picture once it has drawn it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!shared->read(0) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(shared->read(0));
        ASSERT_TRUE(shared->wait_read(0));
        std::vector<std::uint32_t> seen = server_->pixels(window, c.width, c.height);
        ASSERT_EQ(seen.size(), std::size_t(c.width) * c.height);
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) wrong += seen[std::size_t(y) * c.width + x] != pattern(x, y, 1);
        }
        EXPECT_EQ(wrong, 0) << "pixels that differ from the picture put whole";

        // The second buffer holds another picture; of it only two rectangles (one reaching past
        // the picture's edge) are put.
        fill(shared->pixels(1), c.width, c.height, pitch, 2);
        const gui::PixelRect rects[] = {{0, 0, (c.width + 1) / 2, 1}, {c.width / 3, c.height / 2, c.width + 50, c.height}};
        ASSERT_TRUE(shared->put(1, c.width, c.height, pitch, rects));
        ASSERT_TRUE(shared->wait_read(1));
        seen = server_->pixels(window, c.width, c.height);
        ASSERT_EQ(seen.size(), std::size_t(c.width) * c.height);
        wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                bool in = false;
                for (const gui::PixelRect& r : rects) in = in || (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1);
                wrong += seen[std::size_t(y) * c.width + x] != pattern(x, y, in ? 2 : 1);
            }
        }
        EXPECT_EQ(wrong, 0) << "pixels that differ from the first picture with the rectangles of the second";
    }
}

TEST_F(ShmWindowTest, RefusesWindowsItCannotServeAndSaysWhy) {
    std::string why;
    EXPECT_EQ(gui::ShmWindow::open(0x3ffffff, &why), nullptr);
    EXPECT_EQ(why, "the window is not on this X server");
    // The server's 32-bit visual (pixels with alpha) takes other pixels than the adapter draws.
    if (auto deep = server_->visual_of_depth(32)) {
        why.clear();
        EXPECT_EQ(gui::ShmWindow::open(server_->window(50, 50, 32, *deep), &why), nullptr);
        EXPECT_EQ(why, "the window's pixels are not 24-bit colour in 32-bit blue, green, red order");
    }
    setenv("DISPLAY", ":9999", 1);
    why.clear();
    EXPECT_EQ(gui::ShmWindow::open(server_->window(50, 50), &why), nullptr);
    EXPECT_EQ(why, "no connection to the X server");
}

TEST_F(ShmWindowTest, AServerThatWentAwayFailsThePutsInsteadOfHangingThem) {
    const std::uint32_t window = server_->window(64, 64);
    auto shared = gui::ShmWindow::open(window);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->make_buffers(2, 64 * 64 * 4));
    fill(shared->pixels(0), 64, 64, 256, 1);
    ASSERT_TRUE(shared->put(0, 64, 64, 256, {}));
    server_.reset();
    display_.reset();
    // The server's end is closed: the next put fails, or its read can't be confirmed.
    (void)shared->wait_read(0);  // may have been confirmed before the server went
    const bool put = shared->put(1, 64, 64, 256, {});
    EXPECT_FALSE(put && shared->wait_read(1));
    EXPECT_FALSE(shared->put(0, 64, 64, 256, {})) << "a put after the failure";
    EXPECT_FALSE(shared->make_buffers(2, 64 * 64 * 4));
    shared.reset();  // and nothing hangs or crashes while it goes
}

}  // namespace
