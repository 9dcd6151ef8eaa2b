// Where the Vulkan renderer's frames go: the window images it draws into and how a drawn image
// reaches the screen. Two ways: the driver's swap chain (VulkanSwapChain), and images of the
// renderer's own shared with the X server (VulkanSharedImages). The drawing is the same for both.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gui/draw_plan.h"

namespace gui {

// A window image to draw a frame into, with what the frame's submission waits for before it
// draws and signals when it is done (null: nothing).
struct WindowImage {
    std::uint32_t index = 0;
    VkSemaphore wait = VK_NULL_HANDLE;
    VkSemaphore signal = VK_NULL_HANDLE;
};

class VulkanPresenter {
public:
    virtual ~VulkanPresenter() = default;

    // The format of the images, and the layout frames leave them in.
    virtual VkFormat format() const = 0;
    virtual VkImageLayout layout() const = 0;
    // Whether the images are read as host memory once drawn: the render pass then makes its
    // writes visible to the host, and each frame is complete before it is presented.
    virtual bool read_by_host() const = 0;
    // Whether the images made last can be copied into (pictures at their shown size are copied
    // into them rather than drawn).
    virtual bool takes_copies() const = 0;

    // The size of the images for a window of `drawable` pixels (not empty), or none while the
    // window can have none (minimised).
    virtual std::expected<std::optional<VkExtent2D>, std::string> extent(VkExtent2D drawable) = 0;
    // Makes the images of `extent` (what extent() gave last), in place of those before, which
    // nothing uses any more.
    virtual std::expected<std::vector<VkImage>, std::string> build(VkExtent2D extent) = 0;
    // The images no longer fit the window and are to be made again.
    virtual bool out_of_date() const = 0;

    // The image the frame prepared on frame slot `slot` draws into; none when the images turned
    // out of date (nothing is drawn).
    virtual std::expected<std::optional<WindowImage>, std::string> acquire(std::uint32_t slot) = 0;
    // Shows image `index`, drawn by the frame submitted last. `news`: the rectangles that differ
    // from the frame on screen, or null for all of it.
    virtual std::expected<void, std::string> present(std::uint32_t index, const std::vector<PixelRect>* news) = 0;
};

}  // namespace gui
