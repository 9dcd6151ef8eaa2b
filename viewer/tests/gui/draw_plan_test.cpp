// The renderers' view of a frame: which commands are opaque pictures and what they cover, what
// changed between two frames, and the draws and clears that make a frame (or a part of it) without
// touching what an opaque picture hides.
#include <algorithm>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/draw_plan.h"
#include "ui_harness.h"

namespace {

using gui::PixelRect;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Made-up texture ids: the tests only compare them, so they need only differ from each other and
// from the font atlas's id.
const auto picture = reinterpret_cast<ImTextureID>(std::uintptr_t{0x5000});
const auto other_picture = reinterpret_cast<ImTextureID>(std::uintptr_t{0x6000});

// A session-like frame at 1120 × 720 drawn into the background list: a panel fill over the whole
// window, a black area, the picture, and a card over the picture.
struct Scene {
    // Multiplied into the picture's pixels. Its alpha decides whether the picture can hide what
    // lies under it; its colour doesn't.
    ImU32 tint = IM_COL32_WHITE;
    // 920 × 520 whole pixels by default, the size a picture must have been made at to count as
    // exact.
    ImVec2 picture_min{100, 80}, picture_max{1020, 600};
    bool card = true;
    ImVec2 card_min{200, 200};
    // Draws the picture as a diamond, in which case its corners, texture coordinates and tint
    // above are not used.
    bool rotated = false;
    ImVec2 uv_min{0, 0}, uv_max{1, 1};
    int little_pictures = 0;  // opaque quads of another picture, drawn last along the top
};

// Later shapes lie over earlier ones. The two fills share the font atlas's texture with nothing
// between them, so the toolkit joins them in one command; the picture's own texture then starts
// another, and the card a third.
void draw(const Scene& scene) {
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    list->AddRectFilled(ImVec2(0, 0), ImVec2(1120, 720), IM_COL32(14, 22, 38, 255));
    list->AddRectFilled(ImVec2(14, 60), ImVec2(1106, 706), IM_COL32(0, 0, 0, 255));
    if (scene.rotated) {
        // The diamond's tips touch the middles of the sides of the default rectangle, so its
        // bounds are the same 100, 80 to 1020, 600. Only the shape itself tells that the corners
        // of those bounds stay uncovered.
        list->AddImageQuad(picture, ImVec2(560, 80), ImVec2(1020, 340), ImVec2(560, 600), ImVec2(100, 340));
    } else {
        list->AddImage(picture, scene.picture_min, scene.picture_max, scene.uv_min, scene.uv_max, scene.tint);
    }
    if (scene.card) {
        list->AddRectFilled(scene.card_min, ImVec2(scene.card_min.x + 300, scene.card_min.y + 80), IM_COL32_WHITE, 10);
    }
    // Each is 20 pixels square with a gap of 10 to the next, at y 10 to 30: over the panel fill,
    // but clear of the picture, which starts at y 80 by default.
    for (int k = 0; k < scene.little_pictures; ++k) {
        list->AddImage(other_picture, ImVec2(20.0f + 30 * k, 10), ImVec2(40.0f + 30 * k, 30));
    }
}

// Makes frame descriptions out of scenes. What the textures are is set in the fields before a
// call, so two calls with the same scene can still differ by the picture's version.
struct Frames {
    testing_support::UiHarness ui{ImVec2(1120, 720)};
    std::uint64_t picture_version = 1;
    // The picture's size when it was made at its size on screen (0: it wasn't).
    std::uint32_t shown_width = 0, shown_height = 0;

    // The size given to describe has to be the harness's window size, as the expected rectangles
    // are in those pixels.
    gui::FrameContent frame(const Scene& scene) {
        ui.frame([&](gui::Frame&) { draw(scene); });
        return gui::describe(*ui.draw_data(), 1120, 720, [this](ImTextureID id) {
            // First whether the texture itself is opaque, then its version: raising the version is
            // how new pixels under an unchanged id become visible to a comparison of frames.
            if (id == picture) return gui::TextureState{true, picture_version, shown_width, shown_height};
            if (id == other_picture) return gui::TextureState{true, 99};
            return gui::TextureState{false, 1};  // the font atlas
        });
    }
};

// The first item drawn with the texture, or null when there is none. It points into the content,
// which must outlive it.
const gui::DrawItem* item_of(const gui::FrameContent& content, ImTextureID texture) {
    for (const gui::DrawItem& item : content.items) {
        if (item.texture == texture) return &item;
    }
    return nullptr;
}

// Overlapping parts count twice, so the sum is the area covered only for rectangles that are
// apart; the tests check that as well.
long long area_of(const std::vector<PixelRect>& rects) {
    long long area = 0;
    for (const PixelRect& rect : rects) area += rect.area();
    return area;
}

// Compares each pair once. Right and bottom edges are exclusive, so rectangles that merely share
// an edge are apart, and so is a list of none or one.
bool apart(const std::vector<PixelRect>& rects) {
    for (std::size_t a = 0; a < rects.size(); ++a) {
        for (std::size_t b = a + 1; b < rects.size(); ++b) {
            if (!gui::intersect(rects[a], rects[b]).empty()) return false;
        }
    }
    return true;
}

TEST(DrawPlan, SubtractLeavesTheBandsAroundTheCutApartFromEachOther) {
    struct Case {
        PixelRect from, cut;
        long long area;
        std::size_t pieces;
    };
    // The areas are what is left: the inner cut takes 40 × 40 = 1600 of 10000, the band 100 × 20 =
    // 2000. Two cuts reach past the rectangle's edges, where only the part inside may count.
    const Case cases[] = {
        {{0, 0, 100, 100}, {20, 30, 60, 70}, 10000 - 1600, 4},  // inside: four bands
        {{0, 0, 100, 100}, {0, 0, 100, 100}, 0, 0},             // all of it
        {{0, 0, 100, 100}, {200, 0, 300, 100}, 10000, 1},       // apart: itself
        {{0, 0, 100, 100}, {50, -10, 150, 110}, 5000, 1},       // its right half
        {{0, 0, 100, 100}, {-10, 40, 110, 60}, 8000, 2},        // a band across
        {{0, 0, 0, 100}, {0, 0, 10, 10}, 0, 0},                 // nothing to cut from
    };
    for (const Case& c : cases) {
        std::vector<PixelRect> out;
        gui::subtract(c.from, c.cut, out);
        EXPECT_EQ(area_of(out), c.area);
        EXPECT_EQ(out.size(), c.pieces);
        EXPECT_TRUE(apart(out));
        for (const PixelRect& piece : out) EXPECT_TRUE(gui::intersect(piece, c.cut).empty());
    }
}

TEST(DrawPlan, AnOpaquePictureCoversItsWholePixelsAndATintedOrTurnedOneDoesNot) {
    Frames frames;
    struct Case {
        const char* what;
        Scene scene;
        bool opaque;
        std::optional<PixelRect> covers;
    };
    Scene tinted;
    tinted.tint = IM_COL32(255, 255, 255, 200);
    // Corners round inwards, 100.5 to 101 and 1019.5 to 1019, because a pixel the picture covers
    // only partly still shows what is under it.
    Scene fractional;
    fractional.picture_min = ImVec2(100.5f, 80.25f);
    fractional.picture_max = ImVec2(1019.5f, 599.75f);
    // Opaque and covering are separate answers: the turned picture has no translucent pixel, yet
    // there is no rectangle it can be said to hide.
    Scene rotated;
    rotated.rotated = true;
    Scene grey;
    grey.tint = IM_COL32(128, 128, 128, 255);
    const Case cases[] = {
        {"white tint", Scene{}, true, PixelRect{100, 80, 1020, 600}},
        {"grey tint, opaque", grey, true, PixelRect{100, 80, 1020, 600}},
        {"whole pixels only", fractional, true, PixelRect{101, 81, 1019, 599}},
        {"translucent tint", tinted, false, std::nullopt},
        {"not a rectangle", rotated, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const gui::FrameContent content = frames.frame(c.scene);
        const gui::DrawItem* image = item_of(content, picture);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->opaque, c.opaque);
        EXPECT_EQ(image->covers, c.covers);
        // The fills and the card are drawn with the font atlas: never opaque, never covering.
        for (const gui::DrawItem& item : content.items) {
            if (item.texture != picture) {
                EXPECT_FALSE(item.covers);
            }
        }
    }
}

TEST(DrawPlan, APictureMadeAtItsSizeIsExactOnlyDrawnAtThatSizeOnWholePixelsInWhite) {
    struct Case {
        const char* what;
        Scene scene;
        std::uint32_t shown_width, shown_height;
        bool exact;
    };
    // Moved by half a pixel, it is still 920 × 520, so the position alone has to rule it out.
    Scene fractional;
    fractional.picture_min = ImVec2(100.5f, 80);
    fractional.picture_max = ImVec2(1020.5f, 600);
    Scene grey;
    grey.tint = IM_COL32(128, 128, 128, 255);
    // The left half of the texture stretched over the full rectangle: the size on screen matches,
    // but the pixels no longer map one to one.
    Scene part;
    part.uv_max = ImVec2(0.5f, 1);
    // Top and bottom of the texture are swapped while size and position stay right, so a plain
    // copy would show it the wrong way up.
    Scene flipped;
    flipped.uv_min = ImVec2(0, 1);
    flipped.uv_max = ImVec2(1, 0);
    const Case cases[] = {
        {"at its size", Scene{}, 920, 520, true},
        {"made at another size", Scene{}, 919, 520, false},
        {"not made at its size", Scene{}, 0, 0, false},
        {"off whole pixels", fractional, 920, 520, false},
        {"tinted", grey, 920, 520, false},
        {"a part of it", part, 920, 520, false},
        {"upside down", flipped, 920, 520, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frames frames;
        frames.shown_width = c.shown_width;
        frames.shown_height = c.shown_height;
        const gui::FrameContent content = frames.frame(c.scene);
        const gui::DrawItem* image = item_of(content, picture);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->exact, c.exact ? std::optional(PixelRect{100, 80, 1020, 600}) : std::nullopt);
    }
}

TEST(DrawPlan, NothingDrawnBeforeAnExactPictureIsPlannedWhereItIsHoweverManyPicturesLieOverOthers) {
    // A renderer copies an exact picture into the window before the other draws: nothing planned
    // before it may touch its pixels, also with more opaque quads in front than are looked for.
    Frames frames;
    frames.shown_width = 920;
    frames.shown_height = 520;
    Scene scene;
    scene.card = false;
    scene.little_pictures = 12;
    const gui::FrameContent content = frames.frame(scene);
    const PixelRect exact{100, 80, 1020, 600};
    // Turns false at the picture's own draw and stays so. This relies on the plan being in drawing
    // order; if the picture were missing from the plan it would stay true, which the check after
    // the loop catches.
    bool before = true;
    // An empty area stands for the whole frame, here and in uncovered.
    for (const gui::PlannedDraw& draw : gui::plan(content, {})) {
        const gui::DrawItem& item = content.items[draw.item];
        if (item.texture == picture) before = false;
        if (before) {
            EXPECT_TRUE(gui::intersect(draw.scissor, exact).empty()) << "item " << draw.item;
        }
    }
    EXPECT_FALSE(before);
    for (const PixelRect& cleared : gui::uncovered(content, {})) EXPECT_TRUE(gui::intersect(cleared, exact).empty());
}

TEST(DrawPlan, NothingIsDrawnOrClearedUnderThePictureAndWhatLiesOverItIsDrawnWhole) {
    Frames frames;
    const gui::FrameContent content = frames.frame(Scene{});
    const PixelRect under{100, 80, 1020, 600};
    const std::vector<gui::PlannedDraw> draws = gui::plan(content, {});
    // The position is needed, not just the item, since comparing indices tells what is drawn
    // before the picture and what after it.
    const auto image = std::find_if(content.items.begin(), content.items.end(),
                                    [](const gui::DrawItem& item) { return item.texture == picture; });
    ASSERT_NE(image, content.items.end());
    const std::size_t picture_item = std::size_t(image - content.items.begin());
    bool picture_drawn = false, card_drawn = false;
    for (const gui::PlannedDraw& draw : draws) {
        const gui::DrawItem& item = content.items[draw.item];
        if (draw.item == picture_item) {
            picture_drawn = true;
            EXPECT_TRUE(item.opaque);
            // Equal to the bounds, so the picture is drawn in one piece and not cut for the card
            // lying over it.
            EXPECT_EQ(draw.scissor, item.bounds);
        } else if (draw.item > picture_item) {
            // The card comes after the picture: drawn whole, over it.
            card_drawn = true;
            EXPECT_EQ(draw.scissor, item.bounds);
        } else {
            EXPECT_TRUE(gui::intersect(draw.scissor, under).empty()) << draw.scissor.x0 << "," << draw.scissor.y0;
        }
    }
    EXPECT_TRUE(picture_drawn);
    EXPECT_TRUE(card_drawn);

    // The clear: the window without the picture, in bands.
    const std::vector<PixelRect> clear = gui::uncovered(content, {});
    EXPECT_TRUE(apart(clear));
    // 806400 − 478400 = 328000 pixels. Being apart and adding up to this, the bands clear no pixel
    // twice.
    EXPECT_EQ(area_of(clear), 1120LL * 720 - under.area());
    // Limited to an area: only its part outside the picture.
    const PixelRect part{0, 0, 200, 720};
    // The strip overlaps the picture from x 100 to 200 over its full height of 520, so 144000 −
    // 52000 = 92000 remain.
    EXPECT_EQ(area_of(gui::uncovered(content, std::span(&part, 1))), 200LL * 720 - 100LL * 520);
}

TEST(DrawPlan, ChangesAreWhereItemsDifferAndEverythingWhenTheFramesCantBeCompared) {
    Frames frames;
    const gui::FrameContent first = frames.frame(Scene{});
    // An empty list means that nothing changed; no list at all means that the frames can't be
    // compared and everything must be drawn.
    EXPECT_THAT(gui::changes(first, frames.frame(Scene{})), testing::Optional(IsEmpty()));

    // A new picture in the same texture: its rectangle.
    frames.picture_version = 2;
    const gui::FrameContent new_picture = frames.frame(Scene{});
    auto changed = gui::changes(first, new_picture);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->size(), 1u);
    // The changed rectangle must hold the whole picture; the next check allows it at most the area
    // of one more pixel on each side, 922 × 522.
    EXPECT_TRUE(gui::intersect((*changed)[0], PixelRect{100, 80, 1020, 600}) == (PixelRect{100, 80, 1020, 600}));
    EXPECT_LE((*changed)[0].area(), 922LL * 522);

    // The card moved: where it was and where it is.
    Scene moved;
    moved.card_min = ImVec2(600, 400);
    // Compared with the frame of the same picture version, so the card is the only difference. Its
    // old and new places don't overlap, which gives at least 2 × 24000 pixels, and the upper limit
    // keeps the picture from being drawn again in full.
    changed = gui::changes(new_picture, frames.frame(moved));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(apart(*changed));
    EXPECT_GE(area_of(*changed), 2LL * 300 * 80);
    EXPECT_LT(area_of(*changed), 922LL * 522 / 2);

    // Other commands, another size: everything.
    Scene without_card;
    without_card.card = false;
    EXPECT_FALSE(gui::changes(new_picture, frames.frame(without_card)));
    // A copy with the same items, so the width alone has to make the frames incomparable.
    gui::FrameContent resized = new_picture;
    resized.width = 1920;
    EXPECT_FALSE(gui::changes(new_picture, resized));
}

TEST(DrawPlan, ManyScatteredChangesAreKeptInAFewRectanglesApartThatHoldThemAll) {
    // Built by hand, without the harness, to place each item and its digest exactly.
    gui::FrameContent before{1000, 1000, {}}, now{1000, 1000, {}};
    std::vector<PixelRect> changed_bounds;
    for (int k = 0; k < 12; ++k) {
        gui::DrawItem item;
        item.clip = PixelRect{0, 0, 1000, 1000};
        // Squares of 30 pixels going down to the right, 80 across and 37 down at each step: none
        // overlap, and the last ends at 910, 437, inside the window.
        item.bounds = PixelRect{k * 80, (k * 37) % 900, k * 80 + 30, (k * 37) % 900 + 30};
        item.digest = std::size_t(k);
        before.items.push_back(item);
        // The unchanged item is already stored in the first frame. Adding 100 gives the six even
        // ones a digest that no item had there, as those run from 0 to 11.
        if (k % 2 == 0) item.digest += 100, changed_bounds.push_back(item.bounds);
        now.items.push_back(item);
    }
    const auto changed = gui::changes(before, now);
    ASSERT_TRUE(changed);
    // Six separate changes in at most four rectangles, so some have to be joined, and may then
    // take in unchanged pixels.
    EXPECT_LE(changed->size(), 4u);
    EXPECT_TRUE(apart(*changed));
    for (const PixelRect& bounds : changed_bounds) {
        long long held = 0;
        // A change may be split between rectangles. As these are apart, the shared areas add up to
        // its full area only if each of its pixels is held.
        for (const PixelRect& rect : *changed) held += gui::intersect(rect, bounds).area();
        EXPECT_EQ(held, bounds.area());
    }
}

TEST(DrawPlan, APlanLimitedToAnAreaDrawsOnlyInsideItAndEachPixelOfAnItemOnce) {
    Frames frames;
    const gui::FrameContent content = frames.frame(Scene{});
    // Two opposite corners of the window, each reaching into the picture, so that limiting to the
    // area and cutting out the picture both apply.
    const std::vector<PixelRect> area = {{0, 0, 300, 300}, {900, 500, 1120, 720}};
    std::vector<std::vector<PixelRect>> per_item(content.items.size());
    for (const gui::PlannedDraw& draw : gui::plan(content, area)) {
        bool inside = false;
        // A draw has to fit in a single rectangle of the area: its intersection with that one is
        // then the draw itself.
        for (const PixelRect& rect : area) inside = inside || gui::intersect(draw.scissor, rect) == draw.scissor;
        EXPECT_TRUE(inside);
        per_item[draw.item].push_back(draw.scissor);
    }
    // A pixel drawn twice would blend twice, which shows wherever an item is translucent, as at
    // the card's rounded corners.
    for (const auto& pieces : per_item) EXPECT_TRUE(apart(pieces));
    // The panel fill is drawn in both parts of the area, except under the picture.
    EXPECT_EQ(area_of(per_item[0]), 300LL * 300 - 200LL * 220 + 220LL * 220 - 120LL * 100);
}

}  // namespace
