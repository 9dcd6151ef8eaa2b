#include "gui/vulkan_warm_up.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace gui {

namespace {

constexpr std::uint32_t side = 8;
constexpr std::string_view picture_name = "\x01warm-up picture";

}  // namespace

std::expected<void, std::string> VulkanWarmUp::start(const VulkanDevice& device, VkFormat format, const Parts& parts) {
    const VkImageCreateInfo info = image_2d_info(format, {side, side}, VK_IMAGE_TILING_OPTIMAL,
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    auto image = vk_make<UniqueImage>(vkCreateImage, device.device, info);
    if (!image) return {};
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device.device, image->get(), &needs);
    const auto type = image_memory_type(device.memory, needs.memoryTypeBits);
    if (!type) return {};
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    auto memory = vk_make<UniqueMemory>(vkAllocateMemory, device.device, allocate);
    if (!memory || vkBindImageMemory(device.device, image->get(), memory->get(), 0) != VK_SUCCESS) return {};
    auto view = vk_make<UniqueImageView>(vkCreateImageView, device.device, colour_view_info(image->get(), format));
    if (!view) return {};
    auto framebuffer = vk_make<UniqueFramebuffer>(
        vkCreateFramebuffer, device.device,
        framebuffer_info(parts.drawing.pass(VulkanDrawing::Pass::Whole), *view->address(), {side, side}));
    if (!framebuffer) return {};
    memory_ = std::move(*memory);
    image_ = std::move(*image);
    view_ = std::move(*view);
    framebuffer_ = std::move(*framebuffer);

    // It samples a small stand-in of the toolkit's font atlas: the same kind of texture (one
    // channel, a width that is a power of two and a height that isn't, as the fonts' atlases are
    // made), which the atlas replaces once it is there.
    if (auto opened = parts.frames.open(parts.textures); !opened) return opened;
    const std::uint8_t white_column[] = {0xFF, 0xFF, 0xFF};
    auto drawn = draw(parts, VulkanDrawing::Pipeline::Blended, parts.textures.set_font(0, 1, 3, white_column));
    if (!drawn) return std::unexpected(drawn.error());
    return {};
}

std::expected<void, std::string> VulkanWarmUp::pictures(const Parts& parts) {
    // The first picture (a remote screen, a recording) is drawn opaque, from a texture of four
    // channels whose sides are no powers of two. Done once the window shows its first frame, so
    // that it delays nothing of the start, and the first picture then appears without the
    // compiling, which would hold the frames after it back.
    pictures_done_ = true;
    if (!framebuffer_) return {};
    if (auto opened = parts.frames.open(parts.textures); !opened) return opened;
    const std::uint8_t grey[3 * 3 * 3] = {};
    auto drawn = draw(parts, VulkanDrawing::Pipeline::Opaque, parts.textures.set_rgb(picture_name, 3, 3, grey));
    // It goes once the warm-up has been drawn (its frame still holds it), or was of no use.
    parts.textures.remove(picture_name);
    if (!drawn) return std::unexpected(drawn.error());
    return {};
}

std::expected<bool, std::string> VulkanWarmUp::draw(const Parts& parts, VulkanDrawing::Pipeline pipeline,
                                                    ImTextureID texture) {
    // Drawn by a frame of its own: the one open now.
    const VkDescriptorSet sampled = parts.textures.use(texture);
    VulkanFrames::Slot& slot = parts.frames.slot();
    if (sampled == VK_NULL_HANDLE || !parts.drawing.fit(slot.vertices, 3 * sizeof(ImDrawVert), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !parts.drawing.fit(slot.indices, 3 * sizeof(ImDrawIdx), VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
        return false;
    }
    const ImVec2 middle(0.5f, 0.5f);
    const ImDrawVert triangle[3] = {{{0, 0}, middle, IM_COL32_WHITE}, {{side, 0}, middle, IM_COL32_WHITE},
                                    {{0, side}, middle, IM_COL32_WHITE}};
    const ImDrawIdx order[3] = {0, 1, 2};
    std::memcpy(slot.vertices.mapped, triangle, sizeof triangle);
    std::memcpy(slot.indices.mapped, order, sizeof order);

    auto commands = parts.frames.record();
    if (!commands) return std::unexpected(commands.error());
    parts.textures.record_uploads(*commands);
    VkClearValue clear{};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = parts.drawing.pass(VulkanDrawing::Pass::Whole);
    pass.framebuffer = framebuffer_.get();
    pass.renderArea.extent = {side, side};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    vkCmdBeginRenderPass(*commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImDrawData data;
    data.DisplaySize = ImVec2(float(side), float(side));
    parts.drawing.set_up(*commands, data, {side, side}, slot.vertices, slot.indices);
    if (pipeline != VulkanDrawing::Pipeline::Blended) {
        vkCmdBindPipeline(*commands, VK_PIPELINE_BIND_POINT_GRAPHICS, parts.drawing.pipeline(pipeline));
    }
    vkCmdBindDescriptorSets(*commands, VK_PIPELINE_BIND_POINT_GRAPHICS, parts.drawing.layout(), 0, 1, &sampled, 0, nullptr);
    const VkRect2D scissor{{0, 0}, {side, side}};
    vkCmdSetScissor(*commands, 0, 1, &scissor);
    vkCmdDrawIndexed(*commands, 3, 1, 0, 0, 0);
    vkCmdEndRenderPass(*commands);
    if (auto submitted = parts.frames.submit(parts.textures, VK_NULL_HANDLE, VK_NULL_HANDLE, "drawing the warm-up");
        !submitted) {
        return std::unexpected(submitted.error());
    }
    return true;
}

}  // namespace gui
