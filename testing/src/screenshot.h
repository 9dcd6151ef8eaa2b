// Screenshots of windows on a test X server: finding a window by its title (xdotool), taking its
// picture (ImageMagick's import) and reading the pixels.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>

#include "child_process.h"

namespace testing_support {

struct Pixel {
    int r = -1, g = -1, b = -1;
    bool operator==(const Pixel&) const = default;
    // True when every channel differs from `other` by at most `tolerance`.
    bool near(const Pixel& other, int tolerance) const;
};
std::ostream& operator<<(std::ostream& out, const Pixel& p);

// An 8-bit RGB picture, rows top to bottom.
struct Picture {
    int width = 0, height = 0;
    std::string pixels;
    // The pixel at (x, y); all -1 outside the picture.
    Pixel at(int x, int y) const;
};

// A pixel a screenshot must show, named by `what` in the failure text.
struct PixelCheck {
    const char* what;
    int x, y;
    Pixel colour;
};
// What `picture` shows other than `checks` want ("<what> at <x>,<y> is <seen>, not <wanted>; " for
// each); empty when it shows them all.
std::string pixel_failures(const Picture& picture, std::span<const PixelCheck> checks);

// The middle of the first area of `colour` at least `width` × `height` pixels large (its top row
// and left column that long) at or right of column `from_x`, rows searched from the top.
std::optional<std::pair<int, int>> find_area(const Picture& picture, Pixel colour, int width, int height, int from_x = 0);

// A binary PPM file (P6, 8 bits) as ImageMagick writes it.
std::optional<Picture> read_ppm(const std::string& path);

// The environment of a tool (xdotool, import, xprop) run on `display`.
ChildEnvironment on_display(const std::string& display);

// The id of a shown window on `display` whose title matches the regular expression `title`; empty
// when there is none (yet).
std::string find_window(const std::string& display, const std::string& title);

// Moves the pointer to (x, y) of `window` (window coordinates), waits a moment so that the
// program sees it there, and clicks the left button; false when xdotool failed.
bool click_window(const std::string& display, const std::string& window, int x, int y);

// A screenshot of `window`, written through `scratch_path` (a .ppm file); absent when it failed.
std::optional<Picture> window_shot(const std::string& display, const std::string& window, const std::string& scratch_path);

}  // namespace testing_support
