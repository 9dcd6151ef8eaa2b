/*
 * Takes frames to the window through the driver's swap chain. make picks the image format and
 * creates a semaphore for each frame slot. extent reads the surface and keeps its capabilities,
 * which build uses, so extent has to give a size before build is called. For a frame, acquire
 * returns an image with the semaphore its drawing waits for and the one it signals, and present
 * waits for the latter. A surface that changed is no error in acquire or present: they set
 * out_of_date_, which build clears once a new chain is made.
 */
#include "gui/vulkan_swap_chain.h"

#include <algorithm>

namespace gui {

namespace {

// The swap chain's format: plain 8-bit BGRA or RGBA (the toolkit's colours are not gamma-corrected),
// else what the surface offers first.
VkSurfaceFormatKHR choose_format(const std::vector<VkSurfaceFormatKHR>& formats) {
    // The outer loop goes by preference, so BGRA wins even where the surface lists RGBA before it.
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        for (const VkSurfaceFormatKHR& format : formats) {
            if (format.format == wanted && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return format;
        }
    }
    // A single undefined format is how a surface says that it has no preference, and an empty list
    // is what make passes on when the query fails.
    if (formats.empty() || (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED)) {
        return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    }
    return formats.front();
}

std::expected<UniqueSemaphore, std::string> make_semaphore(VkDevice device) {
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    auto made = vk_make<UniqueSemaphore>(vkCreateSemaphore, device, info);
    if (!made) return std::unexpected(vk_failure("creating a semaphore", made.error()));
    return std::move(*made);
}

}  // namespace

// Copies plain handles out of `setup` without owning them, so the device and the surface must
// outlive this object.
VulkanSwapChain::VulkanSwapChain(const VulkanSetup& setup, VkSurfaceFormatKHR format)
    : device_(setup.device.device),
      physical_(setup.device.physical),
      surface_(setup.surface.get()),
      queue_(setup.queue),
      incremental_(setup.incremental_present),
      format_(format) {}

std::expected<std::unique_ptr<VulkanSwapChain>, std::string> VulkanSwapChain::make(const VulkanSetup& setup,
                                                                                    std::uint32_t slots) {
    // A surface whose formats can't be read gets the usual one.
    const auto formats = vk_list<VkSurfaceFormatKHR>([&](std::uint32_t* n, VkSurfaceFormatKHR* items) {
                             return vkGetPhysicalDeviceSurfaceFormatsKHR(setup.device.physical, setup.surface.get(), n, items);
                         }).value_or(std::vector<VkSurfaceFormatKHR>());
    std::unique_ptr<VulkanSwapChain> made(new VulkanSwapChain(setup, choose_format(formats)));
    // One for each frame slot rather than each image, because acquire has to name the semaphore
    // before it knows which image it gets.
    for (std::uint32_t i = 0; i < slots; ++i) {
        auto semaphore = make_semaphore(made->device_);
        if (!semaphore) return std::unexpected(semaphore.error());
        made->acquired_.push_back(std::move(*semaphore));
    }
    return made;
}

std::expected<std::optional<VkExtent2D>, std::string> VulkanSwapChain::extent(VkExtent2D drawable) {
    VkSurfaceCapabilitiesKHR caps;
    if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("reading the window surface", r));
    }
    VkExtent2D extent = caps.currentExtent;
    // This value means that the surface takes its size from the swap chain, so the window's own is
    // used within the limits: a drawable width of 5000 with a maximum of 4096 gives 4096.
    if (extent.width == UINT32_MAX) {
        extent.width = std::clamp(drawable.width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(drawable.height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // An empty surface (a minimised window) gets a swap chain once it has a size again.
    if (extent.width == 0 || extent.height == 0) return std::nullopt;
    // Kept for build, and only along with a size that build can use.
    capabilities_ = caps;
    return extent;
}

std::expected<std::vector<VkImage>, std::string> VulkanSwapChain::build(VkExtent2D extent) {
    const VkSurfaceCapabilitiesKHR& caps = capabilities_;
    // One more than the minimum leaves the renderer an image while the driver holds its own. A
    // maximum of 0 means no limit: a minimum of 2 then gives 3, but 2 if the maximum is 2.
    std::uint32_t images = caps.minImageCount + 1;
    if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Takes the first mode the surface supports, opaque before those in which the images' alpha
    // may show what is behind the window.
    for (VkCompositeAlphaFlagBitsKHR candidate :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
          VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
        if (caps.supportedCompositeAlpha & candidate) {
            alpha = candidate;
            break;
        }
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface_;
    info.minImageCount = images;
    info.imageFormat = format_.format;
    info.imageColorSpace = format_.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // Copied into too where the surface allows.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;  // always offered
    info.clipped = VK_TRUE;
    // Passing the old chain lets the driver reuse what it holds; on the first build this is null.
    info.oldSwapchain = swap_chain_.get();
    auto made = vk_make<UniqueSwapchain>(vkCreateSwapchainKHR, device_, info);
    // The old one goes either way: it was retired by the call.
    swap_chain_.reset();
    // swap_chain_ is empty after a failure here, so a build has to succeed before the next
    // acquire.
    if (!made) return std::unexpected(vk_failure("creating the swap chain", made.error()));
    swap_chain_ = std::move(*made);
    usage_ = info.imageUsage;
    out_of_date_ = false;

    // The driver may make more images than were asked for, so the number is taken from this list.
    auto listed = vk_list<VkImage>([&](std::uint32_t* n, VkImage* items) {
        return vkGetSwapchainImagesKHR(device_, swap_chain_.get(), n, items);
    });
    if (!listed) return std::unexpected(vk_failure("getting the swap chain's images", listed.error()));
    // One for each image, because a semaphore that a presentation waits for is known to be free
    // again only once its image is acquired anew. The list grows but doesn't shrink: after 3
    // images a chain of 2 leaves one unused.
    while (drawn_.size() < listed->size()) {
        auto semaphore = make_semaphore(device_);
        if (!semaphore) return std::unexpected(semaphore.error());
        drawn_.push_back(std::move(*semaphore));
    }
    return std::move(*listed);
}

std::expected<std::optional<WindowImage>, std::string> VulkanSwapChain::acquire(std::uint32_t slot) {
    // The slot's earlier frame must be finished with this semaphore, as Vulkan accepts only an
    // unsignalled one with nothing pending on it.
    const VkSemaphore acquired = acquired_.at(slot).get();
    std::uint32_t index = 0;
    const VkResult r = vkAcquireNextImageKHR(device_, swap_chain_.get(), UINT64_MAX, acquired, VK_NULL_HANDLE, &index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        // No image was acquired and the semaphore won't be signalled, so no submission may wait
        // for it.
        out_of_date_ = true;
        return std::nullopt;
    }
    // A suboptimal image is still acquired (its semaphore will be signalled): draw it, then rebuild.
    if (r == VK_SUBOPTIMAL_KHR) {
        out_of_date_ = true;
    } else if (r != VK_SUCCESS) {
        return std::unexpected(vk_failure("getting the next window image", r));
    }
    return WindowImage{index, acquired, drawn_.at(index).get()};
}

std::expected<void, std::string> VulkanSwapChain::present(std::uint32_t index, const std::vector<PixelRect>* news) {
    const VkSwapchainKHR chain = swap_chain_.get();
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    // The semaphore acquire gave as `signal` for this index. The frame's submission must signal it
    // and come before this call, or the wait has nothing to end it.
    present.pWaitSemaphores = drawn_.at(index).address();
    present.swapchainCount = 1;
    present.pSwapchains = &chain;
    present.pImageIndices = &index;
    // These stand outside the branch because vkQueuePresentKHR reads them through the pNext chain
    // after the branch has ended.
    std::vector<VkRectLayerKHR> rectangles;
    VkPresentRegionKHR region{};
    VkPresentRegionsKHR regions{};
    // With null or empty news nothing is chained, and the whole image counts as changed.
    if (incremental_ && news && !news->empty()) {
        for (const PixelRect& rect : *news) {
            // x1 and y1 lie just past the rectangle: x from 10 to 30 and y from 5 to 15 give an
            // extent of 20 by 10.
            rectangles.push_back(VkRectLayerKHR{{rect.x0, rect.y0}, {std::uint32_t(rect.x1 - rect.x0), std::uint32_t(rect.y1 - rect.y0)}, 0});
        }
        region.rectangleCount = std::uint32_t(rectangles.size());
        region.pRectangles = rectangles.data();
        regions.sType = VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR;
        regions.swapchainCount = 1;
        regions.pRegions = &region;
        present.pNext = &regions;
    }
    const VkResult r = vkQueuePresentKHR(queue_, &present);
    // Both results ask for new images and are returned as success, so the caller learns of them
    // through out_of_date().
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        out_of_date_ = true;
    } else if (r != VK_SUCCESS) {
        return std::unexpected(vk_failure("showing the frame", r));
    }
    return {};
}

}  // namespace gui
