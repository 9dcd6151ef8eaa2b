// The Vulkan renderer's window images when a CPU adapter draws into an X window that the driver
// could only reach through the X socket (see gui::ShmWindow): images of the renderer's own, in
// memory shared with the X server, drawn by the adapter in place and put into the window
// rectangle by rectangle, in the place of a swap chain. The frames draw into an image only once
// the one before is complete (the X server reads it as host memory): two are enough for the server
// to read one while the next is drawn.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gui/draw_plan.h"
#include "gui/shm_window.h"
#include "gui/vulkan.h"
#include "gui/vulkan_handles.h"
#include "gui/vulkan_presenter.h"

struct SDL_Window;

namespace gui {

class VulkanSharedImages final : public VulkanPresenter {
public:
    // The instance and device extensions the images need, enabled by the renderer where offered.
    static constexpr std::array<const char*, 2> instance_extensions = {
        VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME, VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME};
    static constexpr std::array<const char*, 2> device_extensions = {VK_KHR_EXTERNAL_MEMORY_EXTENSION_NAME,
                                                                    VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    // The images' format: the X server's 24-bit pixels in their 32-bit layout.
    static constexpr VkFormat format_of_images = VK_FORMAT_B8G8R8A8_UNORM;
    // The layout frames leave them in, read by the X server once a frame's fence is signalled.
    static constexpr VkImageLayout layout_of_images = VK_IMAGE_LAYOUT_GENERAL;

    // For `window` drawn by `device` (with the extensions above enabled on it and its instance):
    // null, and why in `why`, when the window isn't on an X server that needs them (ShmWindow::open)
    // or the device can't draw into linear images of memory it imports.
    static std::unique_ptr<VulkanSharedImages> open(VkInstance instance, const VulkanDevice& device, SDL_Window* window,
                                                    std::string* why);
    // The caller waits for the device to be idle first.
    ~VulkanSharedImages() override;
    VulkanSharedImages(const VulkanSharedImages&) = delete;
    VulkanSharedImages& operator=(const VulkanSharedImages&) = delete;

    VkFormat format() const override { return VulkanSharedImages::format_of_images; }
    VkImageLayout layout() const override { return VulkanSharedImages::layout_of_images; }
    bool read_by_host() const override { return true; }
    bool takes_copies() const override { return (usage_ & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0; }
    // The window's own size.
    std::expected<std::optional<VkExtent2D>, std::string> extent(VkExtent2D drawable) override { return drawable; }
    std::expected<std::vector<VkImage>, std::string> build(VkExtent2D extent) override;
    bool out_of_date() const override { return false; }
    // The image put last when the server has read it already (it holds the frame on screen, so
    // only what changed is drawn again, and an idle window keeps one image's memory), else the
    // other, once the server has read what was put from it. Nothing to wait for on the GPU.
    std::expected<std::optional<WindowImage>, std::string> acquire(std::uint32_t slot) override;
    // Puts the changed rectangles of the image (all of it when `news` is null or empty) into the
    // window.
    std::expected<void, std::string> present(std::uint32_t index, const std::vector<PixelRect>* news) override;

private:
    struct Image {
        UniqueMemory memory;  // declared first: freed after the image
        UniqueImage image;
    };
    VulkanSharedImages(const VulkanDevice& device, std::unique_ptr<ShmWindow> window, VkDeviceSize alignment);

    VulkanDevice device_;
    std::unique_ptr<ShmWindow> window_;
    VkDeviceSize alignment_;  // of imported memory, its address and size
    PFN_vkGetMemoryHostPointerPropertiesEXT host_pointer_properties_ = nullptr;
    VkImageUsageFlags usage_ = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;  // copied into too where the adapter can
    std::vector<Image> images_;
    VkExtent2D extent_{};
    std::uint32_t pitch_ = 0;  // bytes from one row to the next, the same in every image
    std::uint32_t last_ = 0;  // the image put last
};

}  // namespace gui
