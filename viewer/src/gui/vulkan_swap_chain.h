// The Vulkan renderer's window images from the driver's swap chain, presented by the driver (told
// which rectangles changed where it offers that).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gui/vulkan_handles.h"
#include "gui/vulkan_presenter.h"
#include "gui/vulkan_setup.h"

namespace gui {

class VulkanSwapChain final : public VulkanPresenter {
public:
    // For the window surface of `setup`, drawn by frames on `slots` slots.
    static std::expected<std::unique_ptr<VulkanSwapChain>, std::string> make(const VulkanSetup& setup, std::uint32_t slots);

    VkFormat format() const override { return format_.format; }
    VkImageLayout layout() const override { return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR; }
    bool read_by_host() const override { return false; }
    bool takes_copies() const override { return (usage_ & VK_IMAGE_USAGE_TRANSFER_DST_BIT) != 0; }
    std::expected<std::optional<VkExtent2D>, std::string> extent(VkExtent2D drawable) override;
    std::expected<std::vector<VkImage>, std::string> build(VkExtent2D extent) override;
    bool out_of_date() const override { return out_of_date_; }
    std::expected<std::optional<WindowImage>, std::string> acquire(std::uint32_t slot) override;
    std::expected<void, std::string> present(std::uint32_t index, const std::vector<PixelRect>* news) override;

private:
    VulkanSwapChain(const VulkanSetup& setup, VkSurfaceFormatKHR format);

    VkDevice device_;
    VkPhysicalDevice physical_;
    VkSurfaceKHR surface_;
    VkQueue queue_;
    bool incremental_;
    VkSurfaceFormatKHR format_;
    VkSurfaceCapabilitiesKHR capabilities_{};  // as extent() read them last
    VkImageUsageFlags usage_ = 0;              // of the images made last
    // Signalled when a slot's image is acquired, waited for by its drawing: one per frame slot.
    std::vector<UniqueSemaphore> acquired_;
    // Signalled when an image's drawing is done, waited for by its presentation: one per image,
    // kept until the end (presentation may still hold one when the swap chain is made again).
    std::vector<UniqueSemaphore> drawn_;
    UniqueSwapchain swap_chain_;
    bool out_of_date_ = false;
};

}  // namespace gui
