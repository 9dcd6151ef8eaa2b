// Owners of Vulkan handles: every handle the renderer makes has exactly one owner, which frees it
// when it goes or is given another handle. Owners are moved, never copied; a moved-from owner holds
// nothing. Their holders declare them in the order they are made, so that they are freed in
// reverse: what is made from a device before the device, the device and surface before the instance.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

namespace gui {

// A handle made from `Parent` (a device, or the instance for a surface), freed by `destroy`.
template <typename Parent, typename Handle, void (*destroy)(Parent, Handle, const VkAllocationCallbacks*)>
class VulkanHandle {
public:
    VulkanHandle() = default;
    VulkanHandle(Parent parent, Handle handle) noexcept : parent_(parent), handle_(handle) {}
    VulkanHandle(VulkanHandle&& other) noexcept
        : parent_(other.parent_), handle_(std::exchange(other.handle_, Handle{})) {}
    VulkanHandle& operator=(VulkanHandle&& other) noexcept {
        if (this != &other) {
            reset();
            parent_ = other.parent_;
            handle_ = std::exchange(other.handle_, Handle{});
        }
        return *this;
    }
    ~VulkanHandle() { reset(); }

    void reset() noexcept {
        if (handle_ != VK_NULL_HANDLE) destroy(parent_, std::exchange(handle_, Handle{}), nullptr);
    }
    Handle get() const noexcept { return handle_; }
    // For the calls that take an array of handles: this one as an array of one.
    const Handle* address() const noexcept { return &handle_; }
    explicit operator bool() const noexcept { return handle_ != VK_NULL_HANDLE; }

private:
    Parent parent_ = VK_NULL_HANDLE;
    Handle handle_ = VK_NULL_HANDLE;
};

// A handle made from nothing but itself (the instance, a device), freed by `destroy`.
template <typename Handle, void (*destroy)(Handle, const VkAllocationCallbacks*)>
class VulkanRoot {
public:
    VulkanRoot() = default;
    explicit VulkanRoot(Handle handle) noexcept : handle_(handle) {}
    VulkanRoot(VulkanRoot&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
    VulkanRoot& operator=(VulkanRoot&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, Handle{});
        }
        return *this;
    }
    ~VulkanRoot() { reset(); }

    void reset() noexcept {
        if (handle_ != VK_NULL_HANDLE) destroy(std::exchange(handle_, Handle{}), nullptr);
    }
    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != VK_NULL_HANDLE; }

private:
    Handle handle_ = VK_NULL_HANDLE;
};

using UniqueInstance = VulkanRoot<VkInstance, vkDestroyInstance>;
using UniqueDevice = VulkanRoot<VkDevice, vkDestroyDevice>;
using UniqueSurface = VulkanHandle<VkInstance, VkSurfaceKHR, vkDestroySurfaceKHR>;
using UniqueSwapchain = VulkanHandle<VkDevice, VkSwapchainKHR, vkDestroySwapchainKHR>;
// Freeing memory also unmaps it.
using UniqueMemory = VulkanHandle<VkDevice, VkDeviceMemory, vkFreeMemory>;
using UniqueBuffer = VulkanHandle<VkDevice, VkBuffer, vkDestroyBuffer>;
using UniqueImage = VulkanHandle<VkDevice, VkImage, vkDestroyImage>;
using UniqueImageView = VulkanHandle<VkDevice, VkImageView, vkDestroyImageView>;
using UniqueFramebuffer = VulkanHandle<VkDevice, VkFramebuffer, vkDestroyFramebuffer>;
using UniqueRenderPass = VulkanHandle<VkDevice, VkRenderPass, vkDestroyRenderPass>;
using UniqueShaderModule = VulkanHandle<VkDevice, VkShaderModule, vkDestroyShaderModule>;
using UniquePipelineLayout = VulkanHandle<VkDevice, VkPipelineLayout, vkDestroyPipelineLayout>;
using UniquePipeline = VulkanHandle<VkDevice, VkPipeline, vkDestroyPipeline>;
// Destroying a pool frees the command buffers allocated from it.
using UniqueCommandPool = VulkanHandle<VkDevice, VkCommandPool, vkDestroyCommandPool>;
using UniqueFence = VulkanHandle<VkDevice, VkFence, vkDestroyFence>;
using UniqueSemaphore = VulkanHandle<VkDevice, VkSemaphore, vkDestroySemaphore>;
using UniqueSampler = VulkanHandle<VkDevice, VkSampler, vkDestroySampler>;
using UniqueDescriptorSetLayout = VulkanHandle<VkDevice, VkDescriptorSetLayout, vkDestroyDescriptorSetLayout>;
// Destroying a pool frees the descriptor sets allocated from it.
using UniqueDescriptorPool = VulkanHandle<VkDevice, VkDescriptorPool, vkDestroyDescriptorPool>;

// Makes a handle with a call of the usual form create(parent, info, allocator, made) and gives it
// to an owner: `vk_make<UniqueImage>(vkCreateImage, device, info)`.
template <typename Owner, typename Parent, typename Info, typename Handle>
std::expected<Owner, VkResult> vk_make(VkResult (*create)(Parent, const Info*, const VkAllocationCallbacks*, Handle*),
                                       Parent parent, const Info& info) {
    Handle made = VK_NULL_HANDLE;
    if (VkResult r = create(parent, &info, nullptr, &made); r != VK_SUCCESS) return std::unexpected(r);
    return Owner(parent, made);
}

// vkCreateGraphicsPipelines for one pipeline, in the usual form.
inline VkResult create_graphics_pipeline(VkDevice device, const VkGraphicsPipelineCreateInfo* info,
                                         const VkAllocationCallbacks* allocator, VkPipeline* made) {
    return vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, info, allocator, made);
}

// The items of a call of the two-step form call(&count, items): asked for the count, then filled
// (again while the list grew in between); the call's failure otherwise.
template <typename Item, typename Call>
std::expected<std::vector<Item>, VkResult> vk_list(Call call) {
    std::vector<Item> items;
    while (true) {
        std::uint32_t count = 0;
        if constexpr (std::is_void_v<decltype(call(&count, static_cast<Item*>(nullptr)))>) {
            call(&count, static_cast<Item*>(nullptr));
            items.resize(count);
            call(&count, items.data());
            items.resize(count);
            return items;
        } else {
            if (VkResult r = call(&count, static_cast<Item*>(nullptr)); r != VK_SUCCESS) return std::unexpected(r);
            items.resize(count);
            const VkResult r = count ? call(&count, items.data()) : VK_SUCCESS;
            if (r == VK_INCOMPLETE) continue;
            if (r != VK_SUCCESS) return std::unexpected(r);
            items.resize(count);
            return items;
        }
    }
}

}  // namespace gui
