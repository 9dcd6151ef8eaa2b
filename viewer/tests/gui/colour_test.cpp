// Colours as the toolkit packs them: opaque, at an alpha, and premultiplied at an opacity (each
// channel rounded to the nearest, as the remote screen's wash under a guide step is drawn).
#include <gtest/gtest.h>

#include "gui/look.h"
#include "gui/widgets.h"

namespace {

struct PremultipliedCase {
    gui::Rgb colour;
    float opacity;
    ImU32 packed;
};

TEST(Colour, PremultipliedChannelsRoundToTheNearest) {
    const PremultipliedCase cases[] = {
        {gui::colour::highlight, 0.15f, IM_COL32(37, 24, 2, 38)},
        {gui::colour::white, 1.0f, IM_COL32(255, 255, 255, 255)},
        {gui::colour::white, 0.5f, IM_COL32(128, 128, 128, 128)},
        {gui::colour::primary, 0.0f, IM_COL32(0, 0, 0, 0)},
    };
    for (const PremultipliedCase& c : cases) {
        EXPECT_EQ(gui::to_u32_premultiplied(c.colour, c.opacity), c.packed) << "opacity " << c.opacity;
    }
}

TEST(Colour, OpaqueAndAlphaPackTheChannelsAsTheToolkitDoes) {
    EXPECT_EQ(gui::to_u32(gui::colour::text), IM_COL32(0x11, 0x18, 0x27, 255));
    EXPECT_EQ(gui::to_u32(gui::colour::black, 140), IM_COL32(0, 0, 0, 140));
}

}  // namespace
