// The Vulkan renderer's drawing of the toolkit's lists (and of the pictures among them): its two
// render passes over a window image, its pipelines, and the recording of a frame's draws with the
// frame's vertex and index buffers and a descriptor set per texture (see draw_plan.h for what is
// drawn where). What the image is and how it reaches the screen is the presenter's.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>
#include <vulkan/vulkan.h>

#include "gui/draw_plan.h"
#include "gui/vulkan.h"
#include "gui/vulkan_handles.h"

namespace gui {

class VulkanDrawing {
public:
    // The render passes, compatible with each other: one redraws the whole image (what it held is
    // of no use), the other keeps what it holds around the pixels redrawn.
    enum class Pass : std::size_t { Whole, Kept };
    // How a command is drawn: blended (everything), or written as it is (opaque pictures, for
    // which blending would give the same colours). The item decides (pipeline_for).
    enum class Pipeline : std::size_t { Blended, Opaque };
    static Pipeline pipeline_for(const DrawItem& item) { return item.opaque ? Pipeline::Opaque : Pipeline::Blended; }

    VulkanDrawing() = default;
    // For images of `format`, left in `layout` after each frame (and visible to the host when
    // `read_by_host`), with textures bound through `textures`.
    static std::expected<VulkanDrawing, std::string> make(const VulkanDevice& device, VkFormat format, VkImageLayout layout,
                                                          bool read_by_host, VkDescriptorSetLayout textures);

    VkRenderPass pass(Pass which) const { return passes_[std::size_t(which)].get(); }
    VkPipeline pipeline(Pipeline which) const { return pipelines_[std::size_t(which)].get(); }
    VkPipelineLayout layout() const { return layout_.get(); }

    // Grows `buffer` to hold `bytes` (its frame has completed, so it is free to replace); false,
    // warned once, when it can't.
    bool fit(VulkanBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage);
    // Binds the blended pipeline, the buffers and the placement of `data`'s display in a target of
    // `target` pixels.
    void set_up(VkCommandBuffer commands, const ImDrawData& data, VkExtent2D target, const VulkanBuffer& vertices,
                const VulkanBuffer& indices) const;
    // Records the render pass of a frame into `framebuffer` (of `target` pixels, over `image`): the
    // whole image when `changed` is null, else only the pixels in `changed` (none: no pass),
    // keeping the others; cleared where no opaque picture covers it, then `content`'s draws. The
    // lists' vertices and indices go into `vertices` and `indices` (the frame's, grown as needed;
    // without them the lists aren't drawn). Exact pictures (DrawItem::exact) in the image's format
    // are copied into the image before the pass instead of drawn, where the image `takes_copies`:
    // nothing drawn before them shows where they are, and what is drawn after them goes over them
    // in the pass.
    void record(VkCommandBuffer commands, VkFramebuffer framebuffer, VkImage image, bool takes_copies, VkExtent2D target,
                const ImDrawData& data, const FrameContent& content, const std::vector<PixelRect>* changed,
                VulkanBuffer& vertices, VulkanBuffer& indices, VulkanTextures& textures);

private:
    void clear_uncovered(VkCommandBuffer commands, const FrameContent& content, std::span<const PixelRect> area) const;
    // Records the copies of the planned draws of exact pictures into `image` (in the layout it is
    // in: `from`, left in the passes' one); marks those draws done. False when there were none.
    bool copy_exact(VkCommandBuffer commands, VkImage image, VkImageLayout from, const FrameContent& content,
                    const std::vector<PlannedDraw>& planned, std::vector<bool>& done, VulkanTextures& textures) const;
    void draw(VkCommandBuffer commands, VkExtent2D target, const ImDrawData& data, const FrameContent& content,
              const std::vector<PlannedDraw>& planned, const std::vector<bool>& done, VulkanBuffer& vertices,
              VulkanBuffer& indices, VulkanTextures& textures);

    VulkanDevice device_;
    VkFormat format_ = VK_FORMAT_UNDEFINED;        // of the window images
    VkImageLayout image_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;  // the window images' between frames
    std::array<UniqueRenderPass, 2> passes_;
    UniquePipelineLayout layout_;
    std::array<UniquePipeline, 2> pipelines_;
    bool warned_buffers_ = false;
};

}  // namespace gui
