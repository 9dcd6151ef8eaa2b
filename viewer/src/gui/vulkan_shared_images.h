// The Vulkan renderer's window images when a CPU adapter draws into an X window that the driver
// could only reach through the X socket (see gui::ShmWindow): images of the renderer's own, in
// memory shared with the X server, drawn by the adapter in place and put into the window
// rectangle by rectangle, in the place of a swap chain.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gui/draw_plan.h"
#include "gui/shm_window.h"
#include "gui/vulkan.h"

struct SDL_Window;

namespace gui {

class VulkanSharedImages {
public:
    // The instance and device extensions the images need, enabled by the renderer where offered.
    static constexpr std::array<const char*, 2> instance_extensions = {
        VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME};
    static constexpr std::array<const char*, 2> device_extensions = {VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME,
                                                                    VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    // The images' format: the X server's 24-bit pixels in their 32-bit layout.
    static constexpr VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    // The layout frames leave them in, read by the X server once a frame's fence is signalled.
    static constexpr VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL;

    // For `window` drawn by `device` (with the extensions above enabled on it and its instance):
    // null, and why in `why`, when the window isn't on an X server that needs them (ShmWindow::open)
    // or the device can't draw into linear images of memory it imports.
    static std::unique_ptr<VulkanSharedImages> open(VkInstance instance, const VulkanDevice& device, SDL_Window* window,
                                                    std::string* why);
    // The caller waits for the device to be idle first.
    ~VulkanSharedImages();
    VulkanSharedImages(const VulkanSharedImages&) = delete;
    VulkanSharedImages& operator=(const VulkanSharedImages&) = delete;

    // Makes `count` images of `extent`, in place of those before (which nothing may use any more).
    std::expected<std::vector<VkImage>, std::string> build(VkExtent2D extent, std::uint32_t count);
    // The index of the image to draw next, once the server has read what was put from it: the one
    // put last when the server has read it already (it holds the frame on screen, so only what
    // changed is drawn again, and an idle window keeps one image's memory), else the other.
    std::expected<std::uint32_t, std::string> acquire();
    // Puts `rects` of image `index`, whose drawing has completed, into the window (all of it when
    // `rects` is empty).
    std::expected<void, std::string> present(std::uint32_t index, std::span<const PixelRect> rects);

private:
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    VulkanSharedImages(const VulkanDevice& device, std::unique_ptr<ShmWindow> window, VkDeviceSize alignment);
    void destroy_images();

    VulkanDevice device_;
    std::unique_ptr<ShmWindow> window_;
    VkDeviceSize alignment_;  // of imported memory, its address and size
    PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties_ = nullptr;
    std::vector<Image> images_;
    VkExtent2D extent_{};
    std::uint32_t pitch_ = 0;  // bytes from one row to the next, the same in every image
    std::uint32_t last_ = 0;  // the image put last
};

}  // namespace gui
