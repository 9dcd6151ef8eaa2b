/*
 * Draws a number into a picture's top strip as black and white cells and reads it back from a
 * scaled screenshot. Writing goes through mark, which encode applies to each picture before coding
 * it. Reading takes three steps: find locates the strip, cell_row names the row whose pixels the
 * caller supplies, and read samples that row at each cell_column. Both sides share strip_height
 * and cell_width, so the layout has to change for both at once.
 */
#include "numbered_stream.h"

#include <algorithm>
#include <optional>

namespace numbered_stream {

namespace {

// Has to agree with max_number: 12 bits hold 0 to 4095.
constexpr int number_bits = 12;
constexpr int cells = 2 * number_bits;
// The strip is this many cell widths wide: two of green on the left, the cells, two on the right.
constexpr std::uint32_t strip_cells = cells + 4;
constexpr h264_stream::Yuv green{145, 54, 34};
constexpr h264_stream::Yuv white{235, 128, 128};
constexpr h264_stream::Yuv black{16, 128, 128};

// The strip's height: an eighth of the picture, a multiple of 8 so that the cells' rows (its middle
// half) start and end on whole chroma rows.
std::uint32_t strip_height(std::uint32_t height) { return std::max<std::uint32_t>(8, height / 8 / 8 * 8); }
// A cell's width, even so that cells start and end on whole chroma columns.
std::uint32_t cell_width(std::uint32_t width) { return std::max<std::uint32_t>(2, width / strip_cells / 2 * 2); }

// Cell 0 is bit 11 and cell 11 is bit 0; cells 12 to 23 repeat that order on the inverted number.
// For number 5, cells 9 and 11 are ones in the first half, and all but cells 21 and 23 in the
// second.
bool cell_is_one(std::uint32_t number, int cell) {
    const std::uint32_t value = cell < number_bits ? number : ~number;
    return ((value >> (number_bits - 1 - cell % number_bits)) & 1) != 0;
}

// Fills a rectangle whose right and bottom edges are exclusive and cut to the picture. The left
// edge isn't cut, so it must lie within the width, or the unsigned run length would wrap.
void fill(h264_stream::I420Picture& picture, std::uint32_t left, std::uint32_t top, std::uint32_t right,
          std::uint32_t bottom, h264_stream::Yuv colour) {
    right = std::min(right, picture.width);
    bottom = std::min(bottom, picture.height);
    for (std::uint32_t row = top; row < bottom; ++row) {
        std::fill_n(picture.y.begin() + std::ptrdiff_t(std::size_t(row) * picture.width + left), right - left, colour.y);
    }
    const std::uint32_t cw = picture.chroma_width();
    // Chroma has half the resolution, so the start rounds down and the end rounds up: rows 0 to 5
    // exclusive of luma cover chroma rows 0 to 2.
    for (std::uint32_t row = top / 2; row < (bottom + 1) / 2; ++row) {
        const std::size_t start = std::size_t(row) * cw + left / 2;
        std::fill_n(picture.u.begin() + std::ptrdiff_t(start), (right + 1) / 2 - left / 2, colour.u);
        std::fill_n(picture.v.begin() + std::ptrdiff_t(start), (right + 1) / 2 - left / 2, colour.v);
    }
}

// The wide margins let the green survive lossy coding, colour conversion and scaling.
bool is_green(const testing_support::Pixel& p) { return p.g > 180 && p.r < 80 && p.b < 80; }

}  // namespace

void mark(h264_stream::I420Picture& made, std::uint32_t number) {
    const std::uint32_t width = made.width, height = made.height;
    // At 1920 × 1080 the strip is 128 rows high and a cell 68 columns wide: the cells span columns
    // 136 to 1768 and rows 32 to 96, with green all around them.
    const std::uint32_t strip = strip_height(height), cell = cell_width(width);
    fill(made, 0, 0, width, strip, green);
    for (int k = 0; k < cells; ++k) {
        const std::uint32_t left = (2 + std::uint32_t(k)) * cell;
        fill(made, left, strip / 4, left + cell, strip - strip / 4, cell_is_one(number, k) ? white : black);
    }
}

h264_stream::I420Picture picture(std::uint32_t width, std::uint32_t height, std::uint32_t number) {
    h264_stream::I420Picture made = h264_stream::test_picture(width, height, number);
    mark(made, number);
    return made;
}

std::expected<std::vector<h264_stream::Unit>, std::string> encode(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t count,
                                                                  h264_stream::EncoderOptions options, bool busy) {
    auto encoder = h264_stream::Encoder::create(width, height, options);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    std::optional<h264_stream::NaturalScene> scene;
    if (busy) scene.emplace(width, height);
    std::vector<h264_stream::Unit> units;
    units.reserve(count);
    // A count above 4096 is cut there, since a further number wouldn't fit in the cells.
    for (std::uint32_t n = 0; n < std::min(count, max_number + 1); ++n) {
        // picture() has already marked its result; a scene's picture comes without the strip and
        // is marked on the next line.
        h264_stream::I420Picture next = scene ? scene->picture(n) : picture(width, height, n);
        if (scene) mark(next, n);
        auto unit = encoder->encode(next, n == 0);
        if (!unit) return std::unexpected(std::move(unit.error()));
        units.push_back(std::move(*unit));
    }
    return units;
}

// Scans from the top and takes the longest green run of a row. The strip's upper quarter has no
// cells, so its first row is green across the whole width and gives the picture's true left edge
// and width.
std::optional<Placement> find(const testing_support::Picture& shot, std::uint32_t width, std::uint32_t height) {
    for (int y = 0; y < shot.height; ++y) {
        int best_left = 0, best_length = 0;
        for (int x = 0; x < shot.width;) {
            if (!is_green(shot.at(x, y))) {
                ++x;
                continue;
            }
            const int left = x;
            while (x < shot.width && is_green(shot.at(x, y))) ++x;
            if (x - left > best_length) best_left = left, best_length = x - left;
        }
        if (best_length >= 48) {
            // The added 0.5 rounds to the nearest pixel: a run of 960 for a 1920 × 1080 picture
            // gives a height of 540.
            return Placement{best_left, y, best_length,
                             static_cast<int>(double(best_length) * double(height) / double(width) + 0.5)};
        }
    }
    return std::nullopt;
}

int cell_row(const Placement& placement, std::uint32_t width, std::uint32_t height) {
    const double scale = double(placement.width) / double(width);
    // Half the strip's height is also the middle of the cells, which fill its second and third
    // quarters. At half scale a 128-row strip puts the row 32 below the top.
    return placement.top + static_cast<int>(double(strip_height(height)) * 0.5 * scale);
}

int cell_column(const Placement& placement, std::uint32_t width, int cell) {
    const double scale = double(placement.width) / double(width);
    // Skips the two green cell widths and aims at the cell's middle, away from blurred edges: cell
    // 0, 68 wide, at half scale lies 85 columns from the left.
    return placement.left + static_cast<int>((double(2 + cell) + 0.5) * double(cell_width(width)) * scale);
}

std::optional<std::uint32_t> read(const std::function<testing_support::Pixel(int x)>& pixel, const Placement& placement,
                                  std::uint32_t width) {
    std::uint32_t value = 0, complement = 0;
    for (int k = 0; k < cells; ++k) {
        const testing_support::Pixel seen = pixel(cell_column(placement, width, k));
        // White has red, black and the strip's green have none.
        const bool one = seen.r > 128 && seen.g > 128;
        std::uint32_t& into = k < number_bits ? value : complement;
        into = into << 1 | (one ? 1u : 0u);
    }
    // The halves must differ in every bit. A strip without cells reads as 0 and 0 and is refused,
    // while 5 reads as 5 and 4090, whose XOR is 4095.
    if ((value ^ complement) != (1u << number_bits) - 1) return std::nullopt;
    return value;
}

}  // namespace numbered_stream
