// The parts of the Vulkan renderer that work without a window: device memory helpers and the
// texture store. The renderer (vulkan.cpp, with its parts in vulkan_*) adds the device, the window
// images and the drawing of the toolkit's lists with these textures.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <imgui.h>
#include <vulkan/vulkan.h>

#include "gui/draw_plan.h"
#include "gui/pixels.h"
#include "gui/vulkan_handles.h"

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

// Device-local memory among `allowed` when there is such, else the first allowed type: for images
// the GPU reads, on adapters whose memory is all one kind too.
std::optional<std::uint32_t> image_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed);

// The create infos every image of the renderer shares the shape of: a 2D image of one level, one
// layer and one sample, used by one queue; a view of its whole colour; a framebuffer of one view.
VkImageCreateInfo image_2d_info(VkFormat format, VkExtent2D extent, VkImageTiling tiling, VkImageUsageFlags usage,
                                VkImageLayout initial_layout);
VkImageViewCreateInfo colour_view_info(VkImage image, VkFormat format);
VkFramebufferCreateInfo framebuffer_info(VkRenderPass render_pass, const VkImageView& view, VkExtent2D extent);

// A buffer with memory of its own, host-visible and coherent, mapped while it exists (an empty
// one has neither).
struct VulkanBuffer {
    UniqueMemory memory;  // declared first: freed after the buffer
    UniqueBuffer buffer;
    std::uint8_t* mapped = nullptr;
    VkDeviceSize size = 0;

    VulkanBuffer() = default;
    VulkanBuffer(VulkanBuffer&&) noexcept = default;
    VulkanBuffer& operator=(VulkanBuffer&& other) noexcept {
        buffer.reset();  // the old buffer before its memory
        memory = std::move(other.memory);
        buffer = std::move(other.buffer);
        mapped = std::exchange(other.mapped, nullptr);
        size = std::exchange(other.size, 0);
        return *this;
    }
};
std::expected<VulkanBuffer, VkResult> make_host_buffer(const VulkanDevice& device, VkDeviceSize size,
                                                       VkBufferUsageFlags usage);

// A layout change of a whole one-level colour image that stays on its queue; the caller sets the
// layouts and the access masks.
inline VkImageMemoryBarrier colour_image_barrier(VkImage image = VK_NULL_HANDLE) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return barrier;
}

// How the RGB pictures of named textures reach their images.
enum class TextureUpload {
    // Expanded into the staging buffer of the frame being prepared and copied into an optimally
    // tiled image by that frame's commands.
    Staging,
    // Expanded by the CPU straight into a linearly tiled image in mapped memory: for adapters that
    // are the CPU itself, where the copy would be one more pass over the picture in memory. Each
    // picture has a small ring of images, so that no image is written while a frame in flight reads it.
    Direct,
};

// What every texture image is used for: sampled, copied into by the staging path, read back by tests.
inline constexpr VkImageUsageFlags texture_image_usage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;

// The largest linearly tiled texture image of `format` (R8G8B8A8 unless said) the adapter samples
// with linear filtering from memory the host can map, or none when it can't.
std::optional<VkExtent3D> direct_extent(const VulkanDevice& device, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
// The image format of 4-byte pixels in `order`.
VkFormat format_of(PixelOrder order);
// The memory type for a direct image among `allowed`: host-visible and coherent.
std::optional<std::uint32_t> direct_memory_type(const VulkanDevice& device, std::uint32_t allowed);
// Direct on a CPU adapter with direct images; Staging otherwise.
TextureUpload preferred_upload(const VulkanDevice& device);

// Textures sampled with linear filtering and clamped edges, each image with its own descriptor set
// (a texture's first image's set is its ImTextureID): R8G8B8A8 pictures, and font atlases kept as one byte of alpha
// per pixel that the image view reads as white with that alpha. A texture keeps its id while its
// size stays the same; an image that was replaced or removed is destroyed once every frame
// submitted until then has completed.
//
// Staging (font atlases always, named pictures in that mode): pictures are written into a staging
// buffer of the frame being prepared and copied to their images by the commands that
// record_uploads adds before that frame's drawing.
//
// Direct: a named picture is written straight into one of its images that no submitted, not yet
// completed frame uses (drawn in the frame being prepared is fine: nothing of it is submitted yet),
// with another image made when none is (at most one per staging slot and one more), and the id
// draws the image written last. A frame that draws an id marks its image through use(). A new image
// starts in the preinitialised layout, which the frame's record_uploads changes to the general one
// that it is sampled in from then on; host writes made before a submission are visible to it.
// Should every image of the ring still be in use (frames opened before theirs completed), the
// picture goes through the staging copy, ordered after those frames' reads.
//
// Frames: begin_frame opens the frame with serial `next_serial()` on a staging slot whose previous
// frame has completed; end_frame closes it when its commands were submitted. A frame that is never
// submitted stays open and its staged pictures go with the next submission.
class VulkanTextures {
public:
    // `slots`: staging slots, one per frame in flight. `upload`: how named pictures are uploaded,
    // by default as the device suits best.
    VulkanTextures(const VulkanDevice& device, std::uint32_t slots, std::optional<TextureUpload> upload = std::nullopt);
    // The caller waits for the device to be idle first.
    ~VulkanTextures();
    VulkanTextures(const VulkanTextures&) = delete;
    VulkanTextures& operator=(const VulkanTextures&) = delete;

    // Fails when Direct was asked for on a device that can't sample what the CPU writes.
    std::expected<void, std::string> init();
    VkDescriptorSetLayout set_layout() const { return set_layout_.get(); }
    TextureUpload upload() const { return upload_; }

    // Opens the frame on staging slot `slot` (whose previous frame has completed); every frame up to
    // serial `completed` has completed, so what only they used is destroyed. Opening the frame that is
    // already open does nothing but the destruction.
    void begin_frame(std::uint32_t slot, std::uint64_t completed);
    bool frame_open() const { return open_; }
    // The serial of the open frame, or of the next one when none is open.
    std::uint64_t next_serial() const { return serial_; }
    // Records the copies of the pictures staged in the open frame and the first layout change of its
    // new direct images (outside a render pass).
    void record_uploads(VkCommandBuffer commands);
    // Closes the open frame after its commands were submitted; returns its serial.
    std::uint64_t end_frame();

    // Both need an open frame; nullptr when the picture is invalid or the texture can't be made.
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb);
    // A picture made at the size it is drawn at, in 4-byte pixels of `order` (see
    // gui::Textures::set_pixels): Direct only (nullptr otherwise), its images in that order's
    // format, so that it can be copied into a window image of that format as it is.
    ImTextureID set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::span<const std::uint8_t> pixels, std::size_t pitch);
    // Whether Direct pictures of `order` can be made (linear images of its format sampled).
    bool direct_order(PixelOrder order) const;
    void remove(std::string_view name);
    // Font atlas number `index` from its alpha pixels, kept apart from the named textures.
    ImTextureID set_font(std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha);

    // The descriptor set to draw `id` with, or null when `id` is no live texture.
    VkDescriptorSet find(ImTextureID id) const;
    // Whether `id` is a picture (opaque; a font atlas is not) and the version of its pixels, which
    // each set_rgb or set_font changes; nothing for an id that is no live texture.
    TextureState state(ImTextureID id) const;
    // As find, for drawing `id` in the frame being prepared: its image counts as used by that frame.
    VkDescriptorSet use(ImTextureID id);
    // As use, for copying the image of `id` (a picture set by set_pixels, in `format`) into the
    // window image in the frame being prepared; its layout is the general one. Null when `id` is
    // no such picture.
    VkImage use_for_copy(ImTextureID id, VkFormat format);
    // The image `id` draws now, and the layout frames sample it in (for tests reading pictures back).
    VkImage image(ImTextureID id) const;
    VkImageLayout image_layout(ImTextureID id) const;
    // Images not yet destroyed: those of live textures and replaced ones waiting for their frames.
    std::size_t allocated() const;

private:
    // Its handles go with it; its descriptor set goes back to its pool by release().
    struct Texture {
        UniqueMemory memory;
        UniqueImage image;
        UniqueImageView view;
        VkDescriptorSet set = VK_NULL_HANDLE;
        VkDescriptorPool pool = VK_NULL_HANDLE;  // the one `set` came from
        std::uint32_t width = 0, height = 0;
        std::uint32_t pixel_bytes = 4;        // 4: RGBA picture; 1: alpha of a font atlas
        VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        bool filled = false;                  // its image holds a picture (sampled layout)
        std::optional<std::size_t> upload;    // index of its staged copy in the open frame
        std::uint64_t retired_after = 0;      // destroyed once this serial has completed
        // A direct image: linear, in mapped memory, its first row at `pixels`, rows `row_pitch`
        // bytes apart; in the general layout once `general` (its layout change is recorded).
        bool direct = false;
        bool general = false;
        std::uint8_t* pixels = nullptr;
        VkDeviceSize row_pitch = 0;
        std::uint64_t used = 0;               // the last frame whose commands read or change it
    };
    // What an id names: a named picture or a font atlas. Its first image's set is the id; a direct
    // picture may have more images, and the id draws the one written last.
    struct Picture {
        std::vector<std::unique_ptr<Texture>> images;
        std::size_t shown = 0;
        bool opaque = false;        // an RGB picture (its alpha is all 255)
        bool at_shown_size = false;  // made at the size it is drawn at (set_pixels)
        std::uint64_t version = 0;  // of its pixels: the store's count of changes at the last one
        Texture& current() const { return *images[shown]; }
    };
    struct Upload {
        Texture* texture = nullptr;  // null when the texture went away before the copy
        VkDeviceSize offset = 0;     // in the frame's staging buffer (which may still grow)...
        // ...unless the upload has a buffer of its own (kept in own_staging_) with its pixels here.
        VkBuffer own = VK_NULL_HANDLE;
        std::uint8_t* own_pixels = nullptr;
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
    static void fill_rgb(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels);
    static void copy_pixels(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels);

    // A picture of `width` x `height` in `slot`: the one there when it has that size, else a new one
    // (the old one retired); null when it can't be made.
    Picture* fit(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes,
                 bool direct, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
    ImTextureID update(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes,
                       std::span<const std::uint8_t> pixels, Fill fill);
    // Writes a direct picture through `write` (into an image's pixels, rows that image's pitch
    // apart), or stages it through `fill` when every image is in use.
    using Write = std::function<void(std::uint8_t* to, std::size_t pitch)>;
    ImTextureID update_direct(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height, VkFormat format,
                              const Write& write, std::span<const std::uint8_t> staged, Fill fill);
    // Writes `pixels` into the open frame's staged copy for `texture`; false when it can't be staged.
    bool stage_into(Texture& texture, std::span<const std::uint8_t> pixels, Fill fill);
    // The image of `picture` that the CPU may write now, made when none is and the ring has room.
    std::optional<std::size_t> writable(Picture& picture);
    bool in_use(const Texture& texture) const;
    std::expected<std::unique_ptr<Texture>, std::string> make_texture(std::uint32_t width, std::uint32_t height,
                                                                      std::uint32_t pixel_bytes, bool direct,
                                                                      VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
    std::expected<VkDescriptorSet, VkResult> allocate_set(VkDescriptorPool& pool);
    std::expected<VkDeviceSize, VkResult> stage(VkDeviceSize bytes);
    std::expected<Upload, VkResult> stage_alone(VkDeviceSize bytes);
    // Where an upload's pixels are written, and the buffer its copy reads.
    std::uint8_t* staged_pixels(const Upload& upload);
    VkBuffer staged_buffer(const Upload& upload);
    const Picture* live(ImTextureID id) const;
    void retire(std::unique_ptr<Picture> picture);
    void retire(std::unique_ptr<Texture> texture);
    // Gives the texture's descriptor set back to its pool; the texture's handles go with it.
    void release(Texture& texture);

    VulkanDevice device_;
    TextureUpload upload_;
    // The largest direct image the adapter makes, and whether it samples linear B8G8R8A8 images.
    VkExtent3D direct_extent_{};
    bool direct_bgra_ = false;
    // Declared before what uses them, so that they are destroyed after it.
    UniqueSampler sampler_;
    UniqueDescriptorSetLayout set_layout_;
    struct Pool {
        UniqueDescriptorPool pool;
        std::uint32_t used = 0;  // sets allocated from it (asking a full pool for more is not allowed)
    };
    std::vector<Pool> pools_;
    std::vector<Staging> staging_;
    std::uint32_t slot_ = 0;
    bool open_ = false;
    std::uint64_t serial_ = 1;
    std::uint64_t completed_ = 0;
    std::vector<Upload> uploads_;
    // Direct images made in the open frame, whose layout change its commands record.
    std::vector<Texture*> fresh_;
    std::vector<OwnStaging> own_staging_;
    std::map<std::string, std::unique_ptr<Picture>, std::less<>> named_;
    std::vector<std::unique_ptr<Picture>> fonts_;
    std::unordered_map<VkDescriptorSet, Picture*> live_;
    std::vector<std::unique_ptr<Texture>> retired_;
    std::uint64_t changes_ = 0;  // pictures and atlases set so far
};

}  // namespace gui
