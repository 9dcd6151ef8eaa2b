/*
 * Finds, clicks and photographs windows by running xdotool and ImageMagick's import, then checks
 * the pictures' pixels. find_window() gives the id that click_window() and window_shot() need;
 * window_shot() goes through a file that read_ppm() turns into a Picture, and pixel_failures() and
 * find_area() look at it through Picture::at().
 */
#include "screenshot.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

ChildEnvironment on_display(const std::string& display) {
    ChildEnvironment environment;
    environment.set["DISPLAY"] = display;
    return environment;
}

// The tolerance is per channel, not a sum: with 10, (100, 100, 100) is near (110, 90, 100) but not
// (111, 100, 100).
bool Pixel::near(const Pixel& other, int tolerance) const {
    return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
           std::abs(b - other.b) <= tolerance;
}

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

Pixel Picture::at(int x, int y) const {
    // The default Pixel is -1 in each channel, which no stored byte can equal, so callers may step
    // over the edge without a bounds check.
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    // Three bytes a pixel: in a picture 10 wide, (3, 2) starts at byte (2 * 10 + 3) * 3 = 69.
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i + 1]),
            static_cast<unsigned char>(pixels[i + 2])};
}

std::string pixel_failures(const Picture& picture, std::span<const PixelCheck> checks) {
    std::ostringstream failures;
    for (const PixelCheck& check : checks) {
        const Pixel seen = picture.at(check.x, check.y);
        if (!(seen == check.colour)) {
            failures << check.what << " at " << check.x << "," << check.y << " is " << seen << ", not " << check.colour
                     << "; ";
        }
    }
    return failures.str();
}

// The walks right and down stop at the picture's edge because at() gives -1 there, so `colour`
// must be a real colour and not the default Pixel.
std::optional<std::pair<int, int>> find_area(const Picture& picture, Pixel colour, int width, int height, int from_x) {
    for (int y = 0; y < picture.height; ++y) {
        for (int x = from_x; x < picture.width; ++x) {
            if (!(picture.at(x, y) == colour)) continue;
            int right = x, bottom = y;
            while (picture.at(right + 1, y) == colour) ++right;
            while (picture.at(x, bottom + 1) == colour) ++bottom;
            if (right - x >= width && bottom - y >= height) return std::pair((x + right) / 2, (y + bottom) / 2);
        }
    }
    return std::nullopt;
}

std::optional<Picture> read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> max;
    // Only a maximum of 255 means one byte per channel, which the size computed below relies on.
    if (!in || magic != "P6" || max != 255 || picture.width <= 0 || picture.height <= 0) return std::nullopt;
    // Skips the single whitespace byte after the maximum; left in, it would shift all pixel data
    // by one byte.
    in.get();
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    in.read(picture.pixels.data(), static_cast<std::streamsize>(picture.pixels.size()));
    // A file cut short fails here instead of giving a partly filled picture.
    if (!in) return std::nullopt;
    return picture;
}

std::string find_window(const std::string& display, const std::string& title) {
    std::string xdotool = find_program("xdotool");
    if (xdotool.empty()) return {};
    // Only a window that is shown: the viewer's window exists unmapped until its first frame is drawn.
    ChildResult found = run_child({xdotool, "search", "--onlyvisible", "--name", title}, on_display(display), 10s);
    if (found.exit_code != 0) return {};
    // When several windows match, the first one listed is taken.
    std::string window = found.output.substr(0, found.output.find('\n'));
    while (!window.empty() && (window.back() == ' ' || window.back() == '\r')) window.pop_back();
    return window;
}

bool click_window(const std::string& display, const std::string& window, int x, int y) {
    std::string xdotool = find_program("xdotool");
    if (xdotool.empty()) return false;
    ChildResult moved = run_child({xdotool, "mousemove", "--window", window, std::to_string(x), std::to_string(y)},
                                  on_display(display), 10s);
    if (moved.exit_code != 0) return false;
    std::this_thread::sleep_for(200ms);
    // This click names no window and lands wherever the pointer is, so the move must have
    // succeeded first.
    return run_child({xdotool, "click", "1"}, on_display(display), 10s).exit_code == 0;
}

std::optional<Picture> window_shot(const std::string& display, const std::string& window, const std::string& scratch_path) {
    std::string import = find_program("import");
    if (import.empty()) return std::nullopt;
    ChildResult taken =
        run_child({import, "-window", window, "-depth", "8", "ppm:" + scratch_path}, on_display(display), 30s);
    // Stopping here keeps an older picture left at scratch_path from being read as the new one.
    if (taken.exit_code != 0) return std::nullopt;
    return read_ppm(scratch_path);
}

}  // namespace testing_support
