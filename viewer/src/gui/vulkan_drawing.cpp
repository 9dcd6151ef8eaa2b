/*
 * Turns one frame of the toolkit's draw lists into Vulkan commands that paint a target image. make
 * builds two render passes and two pipelines once; record then runs for each frame with that
 * frame's own vertex and index buffers. It plans the draws, copies pictures that map pixel for
 * pixel onto the target ahead of the pass, then clears what is left uncovered and draws the rest
 * inside it. A flag per planned draw tells the drawing step what the copying step has settled. The
 * texture store's uploads have to be recorded earlier in the same commands, since copies and draws
 * read its images.
 */
#include "gui/vulkan_drawing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "applog.h"
#include "gui/vulkan_handles.h"

// SPIR-V of viewer/shaders/gui.vert and gui.frag, compiled at build time.
#include "gui_frag.h"
#include "gui_vert.h"

namespace gui {

namespace {

// Vulkan's non-dispatchable handles are 64 bits wide even on 32-bit targets, where a pointer-sized
// id would lose half of the handle; the build stops there instead.
static_assert(sizeof(VkDescriptorSet) == sizeof(ImTextureID), "a descriptor set serves as the texture id");

// The result is indexed by VulkanDrawing::Pass, so the order of `kinds` must follow that enum. On
// failure, a pass already made is destroyed along with the array.
std::expected<std::array<UniqueRenderPass, 2>, std::string> make_passes(VkDevice device, VkFormat format,
                                                                        VkImageLayout layout, bool read_by_host) {
    // Both clear only where they must (clear_uncovered), never under an opaque picture.
    struct Pass {
        VkAttachmentLoadOp load;
        VkImageLayout initial;
    };
    // UNDEFINED is valid whatever layout the image is in, but gives up its pixels, so it goes only
    // with a load that ignores them. LOAD needs the layout the image was really left in: that is
    // `layout`, in which both passes end and to which copy_exact returns the image.
    const std::array<Pass, 2> kinds = {Pass{VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED},  // Whole
                                       Pass{VK_ATTACHMENT_LOAD_OP_LOAD, layout}};                       // Kept
    std::array<UniqueRenderPass, 2> passes;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        VkAttachmentDescription colour{};
        colour.format = format;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = kinds[i].load;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = kinds[i].initial;
        colour.finalLayout = layout;
        // The pass itself moves the image from its initial layout to this one and on to the final
        // one, so record needs no barrier around the pass.
        VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription subpass{};
        subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        subpass.colorAttachmentCount = 1;
        subpass.pColorAttachments = &reference;
        // The image is read and written only after the acquire semaphore (waited at this stage)
        // says it is free.
        VkSubpassDependency dependencies[2]{};
        dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
        dependencies[0].dstSubpass = 0;
        dependencies[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[0].srcAccessMask = 0;
        // The read is needed as well as the write: loading the kept pixels and blending both read
        // the attachment.
        dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        // Images read by the host are read once the frame's fence is signalled.
        dependencies[1].srcSubpass = 0;
        dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
        dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[1].dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
        dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        // The fence orders the host's read after the frame but does not make the colour writes
        // visible to the host; this access mask does.
        dependencies[1].dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        // The second dependency is filled in either way but is passed only for images the host
        // reads.
        info.dependencyCount = read_by_host ? 2 : 1;
        info.pDependencies = dependencies;
        auto made = vk_make<UniqueRenderPass>(vkCreateRenderPass, device, info);
        if (!made) return std::unexpected(vk_failure("creating the render pass", made.error()));
        passes[i] = std::move(*made);
    }
    return passes;
}

// `bytes` is a size in bytes although `code` points to 32-bit words, so callers pass the sizeof of
// the whole array and not its element count.
std::expected<UniqueShaderModule, VkResult> make_shader(VkDevice device, const std::uint32_t* code, std::size_t bytes) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = code;
    return vk_make<UniqueShaderModule>(vkCreateShaderModule, device, info);
}

}  // namespace

// Each handle moves into `drawing` as soon as it exists, so an early return destroys what was made
// so far. `textures` must be the set layout of the store whose sets draw binds later. `format` is
// also what copy_exact demands of a picture, as a copy converts nothing.
std::expected<VulkanDrawing, std::string> VulkanDrawing::make(const VulkanDevice& device, VkFormat format,
                                                              VkImageLayout layout, bool read_by_host,
                                                              VkDescriptorSetLayout textures) {
    VulkanDrawing drawing;
    drawing.device_ = device;
    drawing.format_ = format;
    drawing.image_layout_ = layout;
    const VkDevice vk = device.device;
    auto passes = make_passes(vk, format, layout, read_by_host);
    if (!passes) return std::unexpected(passes.error());
    drawing.passes_ = std::move(*passes);

    // The modules are needed only while the pipelines are made.
    auto vertex = make_shader(vk, gui_vert_code, sizeof gui_vert_code);
    auto fragment = make_shader(vk, gui_frag_code, sizeof gui_frag_code);
    if (!vertex || !fragment) return std::unexpected(std::string("creating the shaders failed"));

    // Four floats, the x and y scale followed by the x and y offset, in the order set_up pushes
    // them. Their 16 bytes fit the 128 that every Vulkan device offers.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &textures;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    auto made_layout = vk_make<UniquePipelineLayout>(vkCreatePipelineLayout, vk, layout_info);
    if (!made_layout) return std::unexpected(vk_failure("creating the pipeline layout", made_layout.error()));
    drawing.layout_ = std::move(*made_layout);

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex->get();
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment->get();
    stages[1].pName = "main";

    VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // Locations 0, 1 and 2 have to match the inputs of the vertex shader. The colour is four bytes
    // in the vertex and reaches the shader as floats from 0 to 1, so a byte of 255 arrives as 1.0.
    VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<std::uint32_t>(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<std::uint32_t>(offsetof(ImDrawVert, col))},
    };
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 3;
    input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given, because both states are dynamic and their values come with the
    // commands.
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles of either winding are drawn, so the front face below has no effect on the picture.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Straight alpha blending of the colour; the alpha channel accumulates coverage.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // White (1.0) at alpha 0.25 over a grey of 0.4 gives 1.0 * 0.25 + 0.4 * 0.75 = 0.55. The alpha
    // over an opaque target gives 0.25 + 1.0 * 0.75 = 1.0, so an opaque target stays opaque.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    // With blending off the factors copied here are ignored and the shader's colour replaces the
    // pixel, alpha included. The copied write mask still applies.
    VkPipelineColorBlendAttachmentState opaque = blend;
    opaque.blendEnable = VK_FALSE;
    // By Pipeline.
    const std::array<const VkPipelineColorBlendAttachmentState*, 2> colours = {&blend, &opaque};
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    // Left at zero, which turns the depth and stencil tests off; the passes have no such
    // attachment. What lies on top is decided by the order of the draws alone.
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // A target of another size needs no new pipelines this way, but each command buffer must set
    // both before its first draw: set_up sets the viewport, draw sets a scissor for each draw.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.pDynamicState = &dynamic;
    info.layout = drawing.layout_.get();
    // Passes that differ only in load operations and in initial and final layouts are compatible,
    // so pipelines made against Whole may be used in Kept too.
    info.renderPass = drawing.pass(Pass::Whole);
    info.subpass = 0;
    // `info` points at `blending`, so swapping the attachment state there is the only change
    // between the two pipelines.
    for (std::size_t i = 0; i < colours.size(); ++i) {
        blending.pAttachments = colours[i];
        auto made = vk_make<UniquePipeline>(create_graphics_pipeline, vk, info);
        if (!made) return std::unexpected(vk_failure("creating the drawing pipeline", made.error()));
        drawing.pipelines_[i] = std::move(*made);
    }
    return drawing;
}

// Makes `buffer` hold at least `bytes`, growing it when needed. The old contents are not carried
// over, so call it before writing. The old buffer is destroyed on replacement, so no submitted
// frame may still be reading it. On failure it stays as it was and the result is false.
bool VulkanDrawing::fit(VulkanBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage) {
    if (buffer.size >= bytes) return true;
    // Doubling keeps a slowly growing interface from allocating at every frame. An empty buffer
    // asked for 300000 bytes starts at 65536 and goes through 131072 and 262144 to 524288.
    VkDeviceSize size = std::max<VkDeviceSize>(buffer.size * 2, 64 * 1024);
    while (size < bytes) size *= 2;
    auto made = make_host_buffer(device_, size, usage);
    if (!made) {
        // A failure tends to come back with every frame, so it is logged once; the vertex and
        // index buffers share the flag.
        if (!warned_buffers_) applog::warn("{}", vk_failure("allocating the vertex buffers", made.error()));
        warned_buffers_ = true;
        return false;
    }
    buffer = std::move(*made);
    return true;
}

// Binds the state that draw counts on, without regard to what was bound before, because it also
// runs again when a draw list asks for a reset. The descriptor set and the scissor are left out,
// as draw sets those per command.
void VulkanDrawing::set_up(VkCommandBuffer commands, const ImDrawData& data, VkExtent2D target,
                           const VulkanBuffer& vertices, const VulkanBuffer& indices) const {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline(Pipeline::Blended));
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commands, 0, 1, vertices.buffer.address(), &offset);
    vkCmdBindIndexBuffer(commands, indices.buffer.get(), 0,
                         sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    // Covers the whole target even when only a part is redrawn, so that positions do not depend on
    // the changed area.
    VkViewport viewport{0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    // Display units to clip space: the display's top left is (-1, -1), its bottom right (1, 1).
    const float scale[2] = {2.0f / data.DisplaySize.x, 2.0f / data.DisplaySize.y};
    // For a display 800 units wide starting at x = 100 the scale is 0.0025 and the offset -1.25: x
    // = 100 lands on -1 and x = 900 on 1. Vulkan's clip space has y pointing down like the
    // display, so nothing is flipped.
    const float placement[4] = {scale[0], scale[1], -1.0f - data.DisplayPos.x * scale[0],
                                -1.0f - data.DisplayPos.y * scale[1]};
    vkCmdPushConstants(commands, layout(), VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof placement, placement);
}

// A null `changed` redraws the whole target and needs nothing of its old pixels. Otherwise the
// image must still hold its last picture in image_layout_, as everything outside the listed
// rectangles is kept. Call it outside a render pass, since it records copies and begins its own
// pass. `takes_copies` may be true only for an image created as a transfer destination.
void VulkanDrawing::record(VkCommandBuffer commands, VkFramebuffer framebuffer, VkImage image, bool takes_copies, VkExtent2D target,
                           const ImDrawData& data, const FrameContent& content, const std::vector<PixelRect>* changed,
                           VulkanBuffer& vertices, VulkanBuffer& indices, VulkanTextures& textures) {
    // An empty area stands for the whole target in plan and uncovered. An empty `changed` can't be
    // mistaken for that, because its empty bounds end the method first.
    const std::span<const PixelRect> area = changed ? std::span<const PixelRect>(*changed) : std::span<const PixelRect>();
    PixelRect bounds{0, 0, int(target.width), int(target.height)};
    // A pass has a single render area, so the rectangles are joined into one. Unchanged pixels
    // between them fall inside it, which is why a partial redraw has to load the image.
    if (changed) {
        bounds = {};
        for (const PixelRect& rect : *changed) bounds = unite(bounds, rect);
    }
    // An image whose pixels all stay needs no pass.
    if (bounds.empty()) return;
    const std::vector<PlannedDraw> planned = plan(content, area);
    std::vector<bool> done(planned.size(), false);
    // What the copies put into the image is kept by the pass.
    const bool copied = takes_copies && copy_exact(commands, image, changed ? image_layout_ : VK_IMAGE_LAYOUT_UNDEFINED,
                                                   content, planned, done, textures);
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    // After copies the pass must load even when everything is redrawn: Whole starts from undefined
    // contents and would lose the copied pixels.
    pass.renderPass = this->pass(changed || copied ? Pass::Kept : Pass::Whole);
    pass.framebuffer = framebuffer;
    pass.renderArea.offset = {bounds.x0, bounds.y0};
    pass.renderArea.extent = {std::uint32_t(bounds.x1 - bounds.x0), std::uint32_t(bounds.y1 - bounds.y0)};
    vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    // Commands take effect in order within the pass, so the background has to be laid before the
    // draws that blend over it.
    clear_uncovered(commands, content, area);
    draw(commands, target, data, content, planned, done, vertices, indices, textures);
    vkCmdEndRenderPass(commands);
}

// Returns whether anything was copied. If so, the image has been brought to image_layout_; if not,
// no command was recorded and it is still in `from`. Flags in `done` may be set in both cases. The
// copies come before the pass, so a copied picture lies beneath whatever the pass draws,
// regardless of its place in the plan.
bool VulkanDrawing::copy_exact(VkCommandBuffer commands, VkImage image, VkImageLayout from, const FrameContent& content,
                               const std::vector<PlannedDraw>& planned, std::vector<bool>& done,
                               VulkanTextures& textures) const {
    // Copies are gathered before anything is recorded, so that one pair of barriers serves them
    // all and none is recorded when there is nothing to copy.
    struct Copy {
        VkImage source;
        VkImageCopy region;
    };
    std::vector<Copy> copies;
    for (std::size_t k = 0; k < planned.size(); ++k) {
        const DrawItem& item = content.items[planned[k].item];
        if (!item.exact) continue;
        const VkImage source = textures.use_for_copy(item.texture, format_);
        // A picture that can't be copied, for instance one of another format, keeps its flag unset
        // and is sampled by draw instead.
        if (source == VK_NULL_HANDLE) continue;
        // Set before the test for an empty piece: a picture that its scissor hides entirely needs
        // neither a copy nor a draw.
        done[k] = true;
        const PixelRect piece = intersect(planned[k].scissor, *item.exact);
        if (piece.empty()) continue;
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        // A picture placed at x = 100 with a scissor from 130 to 200 is read from its column 30
        // and written to column 130 of the target, 70 pixels wide.
        region.srcOffset = {piece.x0 - item.exact->x0, piece.y0 - item.exact->y0, 0};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.dstOffset = {piece.x0, piece.y0, 0};
        region.extent = {std::uint32_t(piece.x1 - piece.x0), std::uint32_t(piece.y1 - piece.y0), 1};
        copies.push_back({source, region});
    }
    if (copies.empty()) return false;
    VkImageMemoryBarrier barrier = colour_image_barrier(image);
    // After the window image is free (the acquire's wait is at the colour output stage) and after
    // the pictures' own uploads (copies of staged ones).
    barrier.oldLayout = from;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // A global barrier, as the sources may be several images. It covers both ways their pixels
    // arrive: staging copies (transfer writes) and direct writes by the CPU (host writes).
    VkMemoryBarrier uploads{};
    uploads.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    uploads.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    uploads.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    // Of the source stages, the colour output one joins the target's layout change to the acquire
    // wait, while the transfer and host ones belong to the uploads.
    vkCmdPipelineBarrier(commands,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &uploads, 0, nullptr, 1, &barrier);
    // The pictures stay in the general layout, in which they can be copied and sampled alike, so
    // they need no layout change before or after.
    for (const Copy& copy : copies) {
        vkCmdCopyImage(commands, copy.source, VK_IMAGE_LAYOUT_GENERAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                       &copy.region);
    }
    // The pass loads what the copies wrote.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Kept names this layout as its initial one, so the image has to be back in it before the pass
    // begins.
    barrier.newLayout = image_layout_;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &barrier);
    return true;
}

// Must run inside the pass. A clear of attachments ignores the scissor and the bound pipeline, so
// only the rectangles limit it, and they have to lie within the render area; hence the same `area`
// as the plan's.
void VulkanDrawing::clear_uncovered(VkCommandBuffer commands, const FrameContent& content,
                                    std::span<const PixelRect> area) const {
    const std::vector<PixelRect> uncleared = uncovered(content, area);
    if (uncleared.empty()) return;
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear.colorAttachment = 0;
    clear.clearValue.color.float32[0] = background.x;
    clear.clearValue.color.float32[1] = background.y;
    clear.clearValue.color.float32[2] = background.z;
    // The style's own alpha is not used: the cleared background is opaque whatever the theme says.
    clear.clearValue.color.float32[3] = 1.0f;
    std::vector<VkClearRect> rects;
    rects.reserve(uncleared.size());
    for (const PixelRect& rect : uncleared) {
        // The closing 0 and 1 are the first layer and the layer count.
        rects.push_back(VkClearRect{{{rect.x0, rect.y0}, {std::uint32_t(rect.x1 - rect.x0), std::uint32_t(rect.y1 - rect.y0)}}, 0, 1});
    }
    vkCmdClearAttachments(commands, 1, &clear, std::uint32_t(rects.size()), rects.data());
}

// `content` refers to lists and commands of `data` by index, so both must describe the same frame.
// The buffers are written here through their mapping, so no frame still in flight may be reading
// them. If they can't be made large enough, the pass keeps its copies and clears and draws nothing
// more.
void VulkanDrawing::draw(VkCommandBuffer commands, VkExtent2D target, const ImDrawData& data,
                         const FrameContent& content, const std::vector<PlannedDraw>& planned,
                         const std::vector<bool>& done, VulkanBuffer& vertices, VulkanBuffer& indices,
                         VulkanTextures& textures) {
    // With no geometry at all the draw lists' callbacks are not run either.
    if (data.TotalVtxCount <= 0 || data.TotalIdxCount <= 0) return;
    const VkDeviceSize vertex_bytes = VkDeviceSize(data.TotalVtxCount) * sizeof(ImDrawVert);
    const VkDeviceSize index_bytes = VkDeviceSize(data.TotalIdxCount) * sizeof(ImDrawIdx);
    if (!fit(vertices, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !fit(indices, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
        return;
    }
    std::uint8_t* vertex_at = vertices.mapped;
    std::uint8_t* index_at = indices.mapped;
    // Where each list's vertices and indices start in the frame's buffers.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> firsts(std::size_t(data.CmdListsCount));
    std::uint32_t first_vertex = 0, first_index = 0;
    // Every list is copied whole, even when the plan draws little of it, so the offsets do not
    // depend on the plan.
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList* list = data.CmdLists[n];
        const std::size_t vertex_size = std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
        const std::size_t index_size = std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
        // An empty list may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (vertex_size) std::memcpy(vertex_at, list->VtxBuffer.Data, vertex_size);
        if (index_size) std::memcpy(index_at, list->IdxBuffer.Data, index_size);
        vertex_at += vertex_size;
        index_at += index_size;
        // If the first list has 100 vertices and 150 indices, the second starts at {100, 150}.
        firsts[std::size_t(n)] = {first_vertex, first_index};
        first_vertex += static_cast<std::uint32_t>(list->VtxBuffer.Size);
        first_index += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }

    set_up(commands, data, target, vertices, indices);
    // These two mirror what is bound, to skip needless binds. They must be set back whenever
    // set_up runs, or a draw could go out with the wrong pipeline or without its set.
    VkDescriptorSet bound = VK_NULL_HANDLE;
    VkPipeline bound_pipeline = pipeline(Pipeline::Blended);
    for (std::size_t k = 0; k < planned.size(); ++k) {
        if (done[k]) continue;
        const PlannedDraw& draw = planned[k];
        const DrawItem& item = content.items[draw.item];
        const ImDrawList* list = data.CmdLists[item.list];
        const ImDrawCmd& command = list->CmdBuffer[item.command];
        if (command.UserCallback) {
            // The reset value is a marker and not a function, so it has to be recognised before
            // the call below. It restores the state after callbacks that bind things of their own.
            if (command.UserCallback == ImDrawCallback_ResetRenderState) {
                set_up(commands, data, target, vertices, indices);
                bound = VK_NULL_HANDLE;
                bound_pipeline = pipeline(Pipeline::Blended);
            } else {
                command.UserCallback(list, &command);
            }
            continue;
        }
        // An id that names no live texture (removed, replaced, or never made) draws nothing. The
        // image drawn counts as used by this frame until it completes.
        VkDescriptorSet set = textures.use(command.TextureId);
        if (set == VK_NULL_HANDLE) continue;
        const VkPipeline wanted = pipeline(pipeline_for(item));
        // Both pipelines share one layout, so switching between them leaves the bound descriptor
        // set valid and `bound` needs no reset.
        if (wanted != bound_pipeline) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, wanted);
            bound_pipeline = wanted;
        }
        if (set != bound) {
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout(), 0, 1, &set, 0, nullptr);
            bound = set;
        }
        // The plan's scissor and not the command's own clip rectangle, as the plan was made for
        // the area being redrawn.
        const PixelRect& cut = draw.scissor;
        const VkRect2D scissor{{cut.x0, cut.y0}, {std::uint32_t(cut.x1 - cut.x0), std::uint32_t(cut.y1 - cut.y0)}};
        vkCmdSetScissor(commands, 0, 1, &scissor);
        const auto [list_vertex, list_index] = firsts[std::size_t(item.list)];
        // Indices count from their own list's first vertex, so the vertex offset is added to each.
        // With a list at {100, 150}, IdxOffset 30 and VtxOffset 0, reading starts at index 180,
        // and an index of 5 fetches vertex 105.
        vkCmdDrawIndexed(commands, command.ElemCount, 1, list_index + command.IdxOffset,
                         static_cast<std::int32_t>(list_vertex + command.VtxOffset), 0);
    }
}

}  // namespace gui
