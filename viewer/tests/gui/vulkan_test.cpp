// The Vulkan renderer's texture store on the software adapter without a window, staging pictures
// and writing them straight into linear images: pictures read back from the GPU images, replacement
// in place and with a new size, destruction only after the frames that may still use an image, no
// image written while a frame in flight uses it, and the validation layer watching every call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/pixels.h"
#include "gui/vulkan.h"
#include "headless_vulkan.h"

namespace {

using testing::IsEmpty;

std::vector<std::uint8_t> picture_rgb(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            rgb.push_back(static_cast<std::uint8_t>(x * 7 + seed));
            rgb.push_back(static_cast<std::uint8_t>(y * 13 + seed * 3));
            rgb.push_back(static_cast<std::uint8_t>(x + y * 5 + seed * 11));
        }
    }
    return rgb;
}

std::vector<std::uint8_t> as_rgba(const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return rgba;
}

TEST(ExpandRgb, EveryKernelWritesFourBytesPerPixelWithFullAlphaAndNothingMore) {
    for (viewer::Simd simd : {viewer::Simd::Portable, viewer::Simd::Avx2, viewer::Simd::Avx512}) {
        if (viewer::usable_simd(simd) != simd) continue;
        // Counts around the kernels' steps (4, 8 and 16 pixels) and the room their loads need.
        for (std::size_t pixels : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 15u, 16u, 17u, 18u, 21u, 22u, 23u, 31u, 32u,
                                    33u, 37u, 38u, 39u, 1000u}) {
            // Input and output in vectors of exactly their size, so that ASan sees a read past the
            // pixels; the output's guard bytes after them must stay as they were.
            std::vector<std::uint8_t> rgb(pixels * 3);
            for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 + 11);
            std::vector<std::uint8_t> out(pixels * 4 + 8, 0xab);
            gui::expand_rgb(rgb.data(), out.data(), pixels, simd);
            std::vector<std::uint8_t> expected = as_rgba(rgb);
            expected.resize(pixels * 4 + 8, 0xab);
            EXPECT_EQ(out, expected) << pixels << " pixels, kernel " << static_cast<int>(simd);
        }
    }
}

TEST(ExpandRgb, RowsLandTheirPitchApartAndNothingBetweenThemIsTouched) {
    struct Case {
        std::uint32_t width, height;
        std::size_t pitch;
    };
    // Packed rows (one pass) and rows with room after them, around the kernels' steps.
    const Case cases[] = {{1, 1, 4}, {1, 3, 16}, {5, 3, 20}, {5, 3, 32}, {17, 4, 68}, {17, 4, 80}, {33, 2, 256}, {64, 3, 260}};
    for (viewer::Simd simd : {viewer::Simd::Portable, viewer::Simd::Avx2, viewer::Simd::Avx512}) {
        if (viewer::usable_simd(simd) != simd) continue;
        for (const Case& c : cases) {
            std::vector<std::uint8_t> rgb(std::size_t(c.width) * c.height * 3);
            for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 29 + 3);
            const std::size_t row_bytes = std::size_t(c.width) * 4;
            std::vector<std::uint8_t> out(c.pitch * (c.height - 1) + row_bytes + 8, 0xab);
            gui::expand_rgb_rows(rgb.data(), c.width, c.height, out.data(), c.pitch, simd);
            std::vector<std::uint8_t> expected(out.size(), 0xab);
            const std::vector<std::uint8_t> rgba = as_rgba(rgb);
            for (std::uint32_t y = 0; y < c.height; ++y) {
                std::copy_n(rgba.begin() + std::ptrdiff_t(y * row_bytes), row_bytes, expected.begin() + std::ptrdiff_t(y * c.pitch));
            }
            EXPECT_EQ(out, expected) << c.width << "x" << c.height << " rows " << c.pitch << " bytes apart, kernel "
                                     << static_cast<int>(simd);
        }
    }
}

// One device for the whole test program, never destroyed: destroying the instance unloads the
// driver, and memory it still held could then no longer be told apart from the store's own leaks.
testing_support::HeadlessVulkan* shared_vulkan(std::string& error) {
    static auto* made = [&]() -> testing_support::HeadlessVulkan* {
        auto vulkan = testing_support::HeadlessVulkan::make(true);
        if (!vulkan) {
            error = vulkan.error();
            return nullptr;
        }
        return vulkan->release();
    }();
    return made;
}

// The store in one upload mode; the tests of TEST_P run in both.
class VulkanTextures : public testing::TestWithParam<gui::TextureUpload> {
protected:
    void SetUp() override {
        std::string error = "the software Vulkan device could not be made before";
        vulkan = shared_vulkan(error);
        ASSERT_NE(vulkan, nullptr) << error;
        messages_before = vulkan->validation_messages().size();
        textures = std::make_unique<gui::VulkanTextures>(vulkan->device(), 2, upload());
        auto ready = textures->init();
        ASSERT_TRUE(ready.has_value()) << ready.error();
        ASSERT_EQ(textures->upload(), upload());
        textures->begin_frame(slot, 0);
    }

    virtual gui::TextureUpload upload() const { return GetParam(); }

    void TearDown() override {
        textures.reset();
        if (vulkan && vulkan->validating()) {
            auto messages = vulkan->validation_messages();
            messages.erase(messages.begin(), messages.begin() + std::ptrdiff_t(messages_before));
            EXPECT_THAT(messages, IsEmpty());
        }
    }

    // Submits the open frame's copies; with `completes`, the GPU is done with it when the next frame opens.
    void next_frame(bool completes = true) {
        auto ran = vulkan->run([&](VkCommandBuffer commands) { textures->record_uploads(commands); });
        ASSERT_TRUE(ran.has_value()) << ran.error();
        std::uint64_t serial = textures->end_frame();
        if (completes) completed = serial;
        slot = (slot + 1) % 2;
        textures->begin_frame(slot, completed);
    }

    // Submits the open frame's commands and opens the next one with the frames up to `lag` before
    // the submitted one reported completed (the device has run them all, but the store must not know).
    void next_frame_lagging(std::uint64_t lag) {
        auto ran = vulkan->run([&](VkCommandBuffer commands) { textures->record_uploads(commands); });
        ASSERT_TRUE(ran.has_value()) << ran.error();
        const std::uint64_t serial = textures->end_frame();
        completed = std::max(completed, serial > lag ? serial - lag : 0);
        slot = (slot + 1) % 2;
        textures->begin_frame(slot, completed);
    }

    std::vector<std::uint8_t> read_image(VkImage image, VkImageLayout layout, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pixel_bytes = 4) {
        auto pixels = vulkan->read_pixels(image, width, height, pixel_bytes, layout);
        EXPECT_TRUE(pixels.has_value()) << pixels.error();
        return pixels ? *pixels : std::vector<std::uint8_t>{};
    }

    std::vector<std::uint8_t> read(ImTextureID id, std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes = 4) {
        VkImage image = textures->image(id);
        EXPECT_NE(image, VkImage(VK_NULL_HANDLE));
        if (image == VK_NULL_HANDLE) return {};
        return read_image(image, textures->image_layout(id), width, height, pixel_bytes);
    }

    testing_support::HeadlessVulkan* vulkan = nullptr;
    std::size_t messages_before = 0;
    std::unique_ptr<gui::VulkanTextures> textures;
    std::uint32_t slot = 0;
    std::uint64_t completed = 0;
};

TEST_P(VulkanTextures, UploadsThePictureAsRgbaRowsTopToBottom) {
    for (auto [width, height] : {std::pair{5u, 3u}, {1u, 1u}, {1u, 7u}, {333u, 2u}}) {
        auto rgb = picture_rgb(width, height, width);
        ImTextureID id = textures->set_rgb("picture", width, height, rgb);
        ASSERT_NE(id, nullptr);
        next_frame();
        EXPECT_EQ(read(id, width, height), as_rgba(rgb)) << width << "x" << height;
    }
}

TEST_P(VulkanTextures, SameSizeReplacesThePictureInPlace) {
    ImTextureID first = textures->set_rgb("screen", 64, 32, picture_rgb(64, 32, 1));
    next_frame();
    VkImage image = textures->image(first);
    auto second_rgb = picture_rgb(64, 32, 2);
    ImTextureID second = textures->set_rgb("screen", 64, 32, second_rgb);
    EXPECT_EQ(second, first);
    EXPECT_EQ(textures->image(second), image);
    EXPECT_EQ(textures->allocated(), 1u);
    next_frame();
    EXPECT_EQ(read(second, 64, 32), as_rgba(second_rgb));
}

TEST_P(VulkanTextures, TheLastPictureOfAFrameWins) {
    ImTextureID id = textures->set_rgb("screen", 16, 16, picture_rgb(16, 16, 1));
    auto last = picture_rgb(16, 16, 9);
    EXPECT_EQ(textures->set_rgb("screen", 16, 16, last), id);
    next_frame();
    EXPECT_EQ(read(id, 16, 16), as_rgba(last));
}

TEST_P(VulkanTextures, ANewSizeMakesANewImageAndDropsTheOldOneAfterItsFrames) {
    ImTextureID old_id = textures->set_rgb("screen", 4, 4, picture_rgb(4, 4, 1));
    next_frame();
    auto bigger = picture_rgb(8, 2, 2);
    ImTextureID new_id = textures->set_rgb("screen", 8, 2, bigger);
    ASSERT_NE(new_id, nullptr);
    EXPECT_NE(new_id, old_id);
    // The old id draws nothing from now on, but frames in flight may still read its image.
    EXPECT_EQ(textures->find(old_id), VkDescriptorSet(VK_NULL_HANDLE));
    EXPECT_NE(textures->find(new_id), VkDescriptorSet(VK_NULL_HANDLE));
    EXPECT_EQ(textures->allocated(), 2u);
    next_frame(false);
    EXPECT_EQ(textures->allocated(), 2u);
    next_frame();
    EXPECT_EQ(textures->allocated(), 1u);
    EXPECT_EQ(read(new_id, 8, 2), as_rgba(bigger));
}

TEST_P(VulkanTextures, RemovalDropsTheIdAtOnceAndTheImageAfterItsFrames) {
    ImTextureID id = textures->set_rgb("player", 3, 3, picture_rgb(3, 3, 1));
    next_frame();
    textures->remove("player");
    textures->remove("player");
    textures->remove("never made");
    EXPECT_EQ(textures->find(id), VkDescriptorSet(VK_NULL_HANDLE));
    EXPECT_EQ(textures->allocated(), 1u);
    next_frame(false);
    EXPECT_EQ(textures->allocated(), 1u);
    next_frame();
    EXPECT_EQ(textures->allocated(), 0u);
    // The name can be used again.
    auto again = picture_rgb(3, 3, 5);
    ImTextureID made = textures->set_rgb("player", 3, 3, again);
    next_frame();
    EXPECT_EQ(read(made, 3, 3), as_rgba(again));
}

TEST_P(VulkanTextures, ATextureRemovedBeforeItsCopyIsNeverCopied) {
    textures->set_rgb("brief", 32, 32, picture_rgb(32, 32, 1));
    textures->remove("brief");
    next_frame();
    next_frame();
    EXPECT_EQ(textures->allocated(), 0u);
}

TEST_P(VulkanTextures, StagingGrowsWithinAFrameAndKeepsWhatWasStaged) {
    auto small = picture_rgb(3, 3, 1);
    auto large = picture_rgb(1920, 1080, 2);
    ImTextureID small_id = textures->set_rgb("small", 3, 3, small);
    ImTextureID large_id = textures->set_rgb("large", 1920, 1080, large);
    ASSERT_NE(large_id, nullptr);
    next_frame();
    EXPECT_EQ(read(small_id, 3, 3), as_rgba(small));
    EXPECT_EQ(read(large_id, 1920, 1080), as_rgba(large));
}

TEST_P(VulkanTextures, ManyTexturesEachHaveTheirOwnSet) {
    std::vector<ImTextureID> ids;
    for (unsigned i = 0; i < 100; ++i) {
        ids.push_back(textures->set_rgb("tile " + std::to_string(i), 2, 2, picture_rgb(2, 2, i)));
        ASSERT_NE(ids.back(), nullptr) << i;
    }
    next_frame();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (ImTextureID id : ids) EXPECT_NE(textures->find(id), VkDescriptorSet(VK_NULL_HANDLE));
    ImTextureID last = textures->set_rgb("tile 99", 2, 2, picture_rgb(2, 2, 99));
    next_frame();
    EXPECT_EQ(read(last, 2, 2), as_rgba(picture_rgb(2, 2, 99)));
}

TEST_P(VulkanTextures, RejectsPicturesItCannotHold) {
    const std::uint32_t too_wide = vulkan->device().limits.maxImageDimension2D + 1;
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"empty", 0, 0, 0},
        {"no width", 0, 4, 0},
        {"a byte short", 2, 2, 11},
        {"a byte over", 2, 2, 13},
        {"wider than the adapter allows", too_wide, 1, std::size_t(too_wide) * 3},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> rgb(c.bytes, 100);
        EXPECT_EQ(textures->set_rgb("bad", c.width, c.height, rgb), nullptr) << c.what;
    }
    EXPECT_EQ(textures->allocated(), 0u);
    // Outside an open frame nothing can be staged.
    next_frame();
    textures->end_frame();
    EXPECT_EQ(textures->set_rgb("late", 1, 1, picture_rgb(1, 1, 0)), nullptr);
    textures->begin_frame(slot, completed);
}

TEST_P(VulkanTextures, FontAtlasesKeepTheirAlphaByteApartFromEachOtherAndTheNamedTextures) {
    const std::vector<std::uint8_t> first = {0, 128, 255, 7, 9, 11};
    const std::vector<std::uint8_t> later = {1, 2, 3, 4, 5};
    ImTextureID main_atlas = textures->set_font(0, 3, 2, first);
    ImTextureID later_atlas = textures->set_font(2, 5, 1, later);
    ASSERT_NE(main_atlas, nullptr);
    ASSERT_NE(later_atlas, nullptr);
    EXPECT_NE(main_atlas, later_atlas);
    EXPECT_EQ(textures->set_font(1, 2, 2, first), nullptr) << "a byte count that isn't width x height";
    textures->remove("font");
    next_frame();
    EXPECT_EQ(read(main_atlas, 3, 2, 1), first);
    EXPECT_EQ(read(later_atlas, 5, 1, 1), later);
    EXPECT_EQ(textures->allocated(), 2u);
}

TEST_P(VulkanTextures, AnAtlasAndPicturesStagedInOneFrameAllArrive) {
    // The atlas goes through a buffer of its own; the pictures before and after it through the
    // frame's staging buffer, which the large one makes grow past the first one's bytes.
    const std::vector<std::uint8_t> alpha(512 * 300, 77);
    const auto small = picture_rgb(16, 8, 1);
    const auto large = picture_rgb(800, 600, 2);
    ImTextureID first = textures->set_rgb("first", 16, 8, small);
    ImTextureID atlas = textures->set_font(1, 512, 300, alpha);
    ImTextureID second = textures->set_rgb("second", 800, 600, large);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(atlas, nullptr);
    ASSERT_NE(second, nullptr);
    next_frame();
    EXPECT_EQ(read(first, 16, 8), as_rgba(small));
    EXPECT_EQ(read(atlas, 512, 300, 1), alpha);
    EXPECT_EQ(read(second, 800, 600), as_rgba(large));
    // The atlas's own buffer is gone with its frame; the textures stay.
    next_frame();
    EXPECT_EQ(textures->allocated(), 3u);
}

// The store that writes pictures straight into linear images: its rings of images while frames
// are in flight, their layouts and row pitches.
class DirectTextures : public VulkanTextures {
protected:
    gui::TextureUpload upload() const override { return gui::TextureUpload::Direct; }

    // A new store, as at the start of a test.
    void restart() {
        textures.reset();
        textures = std::make_unique<gui::VulkanTextures>(vulkan->device(), 2, gui::TextureUpload::Direct);
        auto ready = textures->init();
        ASSERT_TRUE(ready.has_value()) << ready.error();
        slot = 0;
        completed = 0;
        textures->begin_frame(slot, completed);
    }

    VkDeviceSize row_pitch(ImTextureID id) {
        const VkImageSubresource colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(vulkan->device().device, textures->image(id), &colour, &layout);
        return layout.rowPitch;
    }
};

TEST(VulkanTextureUpload, TheSoftwareAdapterWritesPicturesInPlaceUnlessTheStoreIsToldToStage) {
    std::string error = "the software Vulkan device could not be made before";
    testing_support::HeadlessVulkan* vulkan = shared_vulkan(error);
    ASSERT_NE(vulkan, nullptr) << error;
    const std::size_t messages_before = vulkan->validation_messages().size();
    EXPECT_EQ(gui::preferred_upload(vulkan->device()), gui::TextureUpload::Direct);
    auto extent = gui::direct_extent(vulkan->device());
    ASSERT_TRUE(extent.has_value());
    EXPECT_GE(extent->width, 1920u);
    EXPECT_GE(extent->height, 1080u);
    EXPECT_EQ(gui::VulkanTextures(vulkan->device(), 2).upload(), gui::TextureUpload::Direct);
    EXPECT_EQ(gui::VulkanTextures(vulkan->device(), 2, gui::TextureUpload::Staging).upload(), gui::TextureUpload::Staging);
    // Without an adapter nothing can be written in place, and a store told to does not start.
    EXPECT_EQ(gui::preferred_upload(gui::VulkanDevice{}), gui::TextureUpload::Staging);
    gui::VulkanTextures unable(gui::VulkanDevice{}, 2, gui::TextureUpload::Direct);
    EXPECT_FALSE(unable.init().has_value());
    if (vulkan->validating()) {
        auto messages = vulkan->validation_messages();
        messages.erase(messages.begin(), messages.begin() + std::ptrdiff_t(messages_before));
        EXPECT_THAT(messages, IsEmpty());
    }
}

TEST_F(DirectTextures, EveryWidthIsWrittenWhereTheAdapterLaysItsRowsOut) {
    bool packed = false, padded = false;
    for (auto [width, height] : {std::pair{1u, 1u}, {2u, 3u}, {3u, 5u}, {5u, 3u}, {7u, 7u}, {13u, 2u}, {64u, 4u},
                                 {333u, 2u}, {1000u, 3u}, {1920u, 1080u}}) {
        auto rgb = picture_rgb(width, height, width);
        ImTextureID id = textures->set_rgb("picture", width, height, rgb);
        ASSERT_NE(id, nullptr);
        const VkDeviceSize pitch = row_pitch(id);
        (pitch == VkDeviceSize(width) * 4 ? packed : padded) = true;
        // Preinitialised until the frame's commands change it to the layout it is sampled in.
        EXPECT_EQ(textures->image_layout(id), VK_IMAGE_LAYOUT_PREINITIALIZED);
        next_frame();
        EXPECT_EQ(textures->image_layout(id), VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(read(id, width, height), as_rgba(rgb)) << width << "x" << height << ", rows " << pitch << " bytes apart";
        // Written again in the general layout, in place while no frame is in flight.
        const VkImage image = textures->image(id);
        auto again = picture_rgb(width, height, width + 1);
        EXPECT_EQ(textures->set_rgb("picture", width, height, again), id);
        EXPECT_EQ(textures->image(id), image);
        next_frame();
        EXPECT_EQ(read(id, width, height), as_rgba(again)) << width << "x" << height;
    }
    EXPECT_TRUE(packed);
    EXPECT_TRUE(padded) << "no width had rows with room after them";
}

TEST_F(DirectTextures, APictureWhileTheFrameBeforeIsInFlightGoesToAnotherImageUnderTheSameId) {
    const auto first = picture_rgb(64, 32, 1), second = picture_rgb(64, 32, 2), third = picture_rgb(64, 32, 3);
    ImTextureID id = textures->set_rgb("screen", 64, 32, first);
    ASSERT_NE(textures->use(id), VkDescriptorSet(VK_NULL_HANDLE));
    const VkImage drawn = textures->image(id);
    next_frame_lagging(1);
    // The first frame is in flight.
    EXPECT_EQ(textures->set_rgb("screen", 64, 32, second), id);
    const VkImage other = textures->image(id);
    EXPECT_NE(other, drawn);
    EXPECT_EQ(textures->image_layout(id), VK_IMAGE_LAYOUT_PREINITIALIZED);
    EXPECT_EQ(textures->allocated(), 2u);
    EXPECT_EQ(read_image(drawn, VK_IMAGE_LAYOUT_GENERAL, 64, 32), as_rgba(first)) << "the image of the frame in flight";
    // Drawn in the frame being prepared does not keep a picture of the same frame out.
    EXPECT_EQ(textures->find(id), textures->use(id));
    EXPECT_EQ(textures->set_rgb("screen", 64, 32, second), id);
    EXPECT_EQ(textures->image(id), other);
    next_frame_lagging(1);
    // The first frame has completed, the second is in flight: the first image is free again.
    EXPECT_EQ(textures->set_rgb("screen", 64, 32, third), id);
    EXPECT_EQ(textures->image(id), drawn);
    EXPECT_EQ(textures->allocated(), 2u);
    EXPECT_EQ(read_image(other, VK_IMAGE_LAYOUT_GENERAL, 64, 32), as_rgba(second));
    next_frame();
    EXPECT_EQ(read(id, 64, 32), as_rgba(third));
}

TEST_F(DirectTextures, NoImageThatAFrameInFlightUsesIsWrittenAndTheRingStaysSmall) {
    struct Case {
        const char* what;
        std::uint64_t lag;   // frames still in flight when the next one opens
        std::size_t images;  // what the ring grows to
    };
    const Case cases[] = {
        {"each frame completes before the next opens", 0, 1},
        {"one frame in flight, as in the renderer", 1, 2},
        {"two frames in flight", 2, 3},
        {"more frames in flight than the ring has images: the staging copy", 4, 3},
    };
    constexpr std::uint32_t width = 48, height = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        struct Drawn {
            std::uint64_t serial;
            VkImage image;
        };
        std::vector<Drawn> frames;
        // What each image holds once the frames submitted so far have run.
        std::map<VkImage, std::vector<std::uint8_t>> holds;
        ImTextureID id = nullptr;
        for (unsigned n = 0; n < 8; ++n) {
            const auto rgb = picture_rgb(width, height, n);
            ImTextureID now = textures->set_rgb("screen", width, height, rgb);
            ASSERT_NE(now, nullptr);
            EXPECT_TRUE(id == nullptr || now == id) << "the id changed in frame " << n;
            id = now;
            for (const Drawn& frame : frames) {
                if (frame.serial <= completed) continue;
                EXPECT_EQ(read_image(frame.image, VK_IMAGE_LAYOUT_GENERAL, width, height), as_rgba(holds[frame.image]))
                    << "the image of frame " << frame.serial << ", in flight, seen in frame " << n;
            }
            textures->use(id);
            frames.push_back({textures->next_serial(), textures->image(id)});
            next_frame_lagging(c.lag);
            holds[textures->image(id)] = rgb;
            EXPECT_EQ(read(id, width, height), as_rgba(rgb)) << "frame " << n;
        }
        EXPECT_EQ(textures->allocated(), c.images);
    }
}

TEST_F(DirectTextures, ANewSizeOrRemovalRetiresEveryImageOfTheRing) {
    for (bool resize : {true, false}) {
        SCOPED_TRACE(resize ? "a new size" : "removal");
        restart();
        // Two images: the second picture came while the first frame was in flight.
        ImTextureID id = textures->set_rgb("screen", 32, 16, picture_rgb(32, 16, 1));
        textures->use(id);
        next_frame_lagging(1);
        textures->set_rgb("screen", 32, 16, picture_rgb(32, 16, 2));
        textures->use(id);
        ASSERT_EQ(textures->allocated(), 2u);
        const auto resized = picture_rgb(16, 32, 3);
        ImTextureID new_id = nullptr;
        if (resize) {
            new_id = textures->set_rgb("screen", 16, 32, resized);
            ASSERT_NE(new_id, nullptr);
            EXPECT_NE(new_id, id);
        } else {
            textures->remove("screen");
        }
        EXPECT_EQ(textures->find(id), VkDescriptorSet(VK_NULL_HANDLE));
        EXPECT_EQ(textures->use(id), VkDescriptorSet(VK_NULL_HANDLE));
        const std::size_t kept = resize ? 1 : 0;
        EXPECT_EQ(textures->allocated(), kept + 2);
        // The frame that retired them is in flight.
        next_frame_lagging(1);
        EXPECT_EQ(textures->allocated(), kept + 2);
        next_frame();
        EXPECT_EQ(textures->allocated(), kept);
        if (resize) {
            EXPECT_EQ(read(new_id, 16, 32), as_rgba(resized));
        }
    }
}

TEST_F(DirectTextures, FontAtlasesAreStillStagedBesideDirectPictures) {
    const std::vector<std::uint8_t> alpha = {0, 128, 255, 7, 9, 11};
    const auto rgb = picture_rgb(3, 2, 4);
    ImTextureID atlas = textures->set_font(0, 3, 2, alpha);
    ImTextureID picture = textures->set_rgb("picture", 3, 2, rgb);
    ASSERT_NE(atlas, nullptr);
    ASSERT_NE(picture, nullptr);
    next_frame();
    EXPECT_EQ(textures->image_layout(atlas), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(textures->image_layout(picture), VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(read(atlas, 3, 2, 1), alpha);
    EXPECT_EQ(read(picture, 3, 2), as_rgba(rgb));
}

INSTANTIATE_TEST_SUITE_P(Uploads, VulkanTextures, testing::Values(gui::TextureUpload::Staging, gui::TextureUpload::Direct),
                         [](const testing::TestParamInfo<gui::TextureUpload>& info) {
                             return info.param == gui::TextureUpload::Staging ? "Staging" : "Direct";
                         });

}  // namespace
