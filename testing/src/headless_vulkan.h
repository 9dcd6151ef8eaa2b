// A Vulkan device on the software adapter without a window, for tests and benchmarks of the
// renderer's texture store: one-time command submission and reading images back. When the Vulkan
// validation layer is installed (and wanted), it watches every call and its messages are kept.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "gui/vulkan.h"

namespace testing_support {

class HeadlessVulkan {
public:
    static std::expected<std::unique_ptr<HeadlessVulkan>, std::string> make(bool validate);
    ~HeadlessVulkan();
    HeadlessVulkan(const HeadlessVulkan&) = delete;
    HeadlessVulkan& operator=(const HeadlessVulkan&) = delete;

    const gui::VulkanDevice& device() const { return device_; }
    // Records commands with `record`, submits them and waits until they are done.
    std::expected<void, std::string> run(const std::function<void(VkCommandBuffer)>& record);
    // The pixels (rows top to bottom, `pixel_bytes` each: 4 for R8G8B8A8, 1 for R8) of an image that
    // is sampled in `layout` (shader-read, or general for the images the CPU writes), left in it.
    std::expected<std::vector<std::uint8_t>, std::string> read_pixels(
        VkImage image, std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes = 4,
        VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Whether the validation layer is active, and the warnings and errors it reported so far.
    bool validating() const { return messenger_ != VK_NULL_HANDLE; }
    std::vector<std::string> validation_messages() const;

private:
    HeadlessVulkan() = default;
    static VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void* self);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    gui::VulkanDevice device_;
    std::uint32_t family_ = 0;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace testing_support
