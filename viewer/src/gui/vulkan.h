// The parts of the Vulkan renderer that work without a window: device memory helpers and the
// texture store. The renderer (vulkan.cpp) adds the swap chain and draws the toolkit's lists with
// these textures.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <imgui.h>
#include <vulkan/vulkan.h>

namespace gui {

// "<what> failed (VkResult <n>)", or the device-loss text when the result says so.
std::string vk_failure(std::string_view what, VkResult result);

// What the texture store needs of the device.
struct VulkanDevice {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits limits{};
};

// The first memory type among `allowed` (a bit per type) that has every property of `wanted`.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                         VkMemoryPropertyFlags wanted);

// A buffer with memory of its own, host-visible and coherent, mapped while it exists.
struct VulkanBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t* mapped = nullptr;
    VkDeviceSize size = 0;
};
std::expected<VulkanBuffer, VkResult> make_host_buffer(const VulkanDevice& device, VkDeviceSize size,
                                                       VkBufferUsageFlags usage);
void destroy_buffer(const VulkanDevice& device, VulkanBuffer& buffer);

// Textures sampled with linear filtering and clamped edges, each with its own descriptor set (the
// set is the texture's ImTextureID): R8G8B8A8 pictures, and font atlases kept as one byte of alpha
// per pixel that the image view reads as white with that alpha. Pictures are written into a staging buffer of the
// frame being prepared and copied to their images by the commands that record_uploads adds before
// that frame's drawing. A texture keeps its image while its size stays the same; an image that was
// replaced or removed is destroyed once every frame submitted until then has completed.
//
// Frames: begin_frame opens the frame with serial `next_serial()` on a staging slot whose previous
// frame has completed; end_frame closes it when its commands were submitted. A frame that is never
// submitted stays open and its staged pictures go with the next submission.
class VulkanTextures {
public:
    // `slots`: staging slots, one per frame in flight.
    VulkanTextures(const VulkanDevice& device, std::uint32_t slots);
    // The caller waits for the device to be idle first.
    ~VulkanTextures();
    VulkanTextures(const VulkanTextures&) = delete;
    VulkanTextures& operator=(const VulkanTextures&) = delete;

    std::expected<void, std::string> init();
    VkDescriptorSetLayout set_layout() const { return set_layout_; }

    // Opens the frame on staging slot `slot` (whose previous frame has completed); every frame up to
    // serial `completed` has completed, so what only they used is destroyed. Opening the frame that is
    // already open does nothing but the destruction.
    void begin_frame(std::uint32_t slot, std::uint64_t completed);
    bool frame_open() const { return open_; }
    // The serial of the open frame, or of the next one when none is open.
    std::uint64_t next_serial() const { return serial_; }
    // Records the copies of the pictures staged in the open frame (outside a render pass).
    void record_uploads(VkCommandBuffer commands);
    // Closes the open frame after its commands were submitted; returns its serial.
    std::uint64_t end_frame();

    // Both need an open frame; nullptr when the picture is invalid or the texture can't be made.
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb);
    void remove(std::string_view name);
    // Font atlas number `index` from its alpha pixels, kept apart from the named textures.
    ImTextureID set_font(std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha);

    // The descriptor set to draw `id` with, or null when `id` is no live texture.
    VkDescriptorSet find(ImTextureID id) const;
    // The image behind a live texture (for tests reading pictures back).
    VkImage image(ImTextureID id) const;
    // Textures not yet destroyed: live ones and replaced ones waiting for their frames.
    std::size_t allocated() const;

private:
    struct Texture {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;
        std::uint32_t width = 0, height = 0;
        std::uint32_t pixel_bytes = 4;        // 4: RGBA picture; 1: alpha of a font atlas
        bool filled = false;                  // its image holds a picture (shader-read layout)
        std::optional<std::size_t> upload;    // index of its staged copy in the open frame
        std::uint64_t retired_after = 0;      // destroyed once this serial has completed
    };
    struct Upload {
        Texture* texture = nullptr;  // null when the texture went away before the copy
        VkDeviceSize offset = 0;     // in the frame's staging buffer (which may still grow)...
        VulkanBuffer own;            // ...unless the upload has a buffer of its own
    };
    // The buffer of a font atlas's upload, destroyed once the frame that copies it has completed.
    struct OwnStaging {
        VulkanBuffer buffer;
        std::uint64_t retired_after = 0;
    };
    struct Staging {
        VulkanBuffer buffer;
        VkDeviceSize used = 0;
    };
    using Fill = void (*)(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels);

    ImTextureID update(std::unique_ptr<Texture>& slot, std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes,
                       std::span<const std::uint8_t> pixels, Fill fill);
    std::expected<std::unique_ptr<Texture>, std::string> make_texture(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t pixel_bytes);
    std::expected<VkDescriptorSet, VkResult> allocate_set(VkDescriptorPool& pool);
    std::expected<VkDeviceSize, VkResult> stage(VkDeviceSize bytes);
    std::expected<VulkanBuffer, VkResult> stage_alone(VkDeviceSize bytes);
    // Where an upload's pixels are written, and the buffer its copy reads.
    std::uint8_t* staged_pixels(const Upload& upload);
    VkBuffer staged_buffer(const Upload& upload);
    void retire(std::unique_ptr<Texture> texture);
    void destroy(Texture& texture);

    VulkanDevice device_;
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    struct Pool {
        VkDescriptorPool pool = VK_NULL_HANDLE;
        std::uint32_t used = 0;  // sets allocated from it (asking a full pool for more is not allowed)
    };
    std::vector<Pool> pools_;
    std::vector<Staging> staging_;
    std::uint32_t slot_ = 0;
    bool open_ = false;
    std::uint64_t serial_ = 1;
    std::vector<Upload> uploads_;
    std::vector<OwnStaging> own_staging_;
    std::map<std::string, std::unique_ptr<Texture>, std::less<>> named_;
    std::vector<std::unique_ptr<Texture>> fonts_;
    std::unordered_map<VkDescriptorSet, Texture*> live_;
    std::vector<std::unique_ptr<Texture>> retired_;
};

}  // namespace gui
