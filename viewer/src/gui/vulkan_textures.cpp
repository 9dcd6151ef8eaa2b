// The Vulkan renderer's texture store: images made from RGB pictures, uploaded through the staging
// buffer of the frame being prepared or written in place (vulkan_textures_direct.cpp), destroyed
// only after the frames that used them.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "applog.h"
#include "gui/pixels.h"
#include "gui/vulkan.h"

namespace gui {

namespace {

// Sets per descriptor pool; another pool is made when one is full.
constexpr std::uint32_t sets_per_pool = 32;
// Staging copies start at offsets aligned for any texel copy.
constexpr VkDeviceSize staging_alignment = 16;
// The smallest staging buffer made: a few small pictures without growing.
constexpr VkDeviceSize min_staging = VkDeviceSize(1) << 20;

// The fill for one-byte atlases: a pixel is a byte, so the pixel count is also the byte count. It
// reads that many bytes without checking the span; set_font has compared the sizes before.
void copy_alpha(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels) {
    std::memcpy(to, from.data(), pixels);
}

}  // namespace

// The fill for staged RGB pictures, three bytes in and four out for each pixel, with no gaps
// between rows: a 2x2 picture reads 12 bytes and writes 16. The target must have that room.
void VulkanTextures::fill_rgb(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels) {
    expand_rgb(from.data(), to, pixels);
}

// For pictures that already have four bytes a pixel. Nothing is converted, so the channel order
// must already be that of the image's format.
void VulkanTextures::copy_pixels(std::span<const std::uint8_t> from, std::uint8_t* to, std::size_t pixels) {
    std::memcpy(to, from.data(), pixels * 4);
}

std::string vk_failure(std::string_view what, VkResult result) {
    if (result == VK_ERROR_DEVICE_LOST) return fmt::format("{} failed: the graphics device was lost", what);
    return fmt::format("{} failed (VkResult {})", what, static_cast<int>(result));
}

// Finds the lowest-numbered type that `allowed` permits (bit i stands for type i) and that has at
// least the wanted properties. With `allowed` 0b0110, type 0 is skipped and types 1 and 2 are
// tried. A `wanted` of 0 accepts the first permitted type.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                         VkMemoryPropertyFlags wanted) {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
    }
    return std::nullopt;
}

// Prefers memory local to the device, but takes whatever the image permits when there is none, so
// it comes back empty only when no permitted type exists.
std::optional<std::uint32_t> image_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed) {
    auto type = memory_type(memory, allowed, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    return type ? type : memory_type(memory, allowed, 0);
}

// One level, one layer and one sample, owned by one queue family at a time. Vulkan accepts only
// the undefined and preinitialised layouts as `initial_layout`.
VkImageCreateInfo image_2d_info(VkFormat format, VkExtent2D extent, VkImageTiling tiling, VkImageUsageFlags usage,
                                VkImageLayout initial_layout) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {extent.width, extent.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = initial_layout;
    return info;
}

// The component mapping stays zero, which is Vulkan's identity mapping; make_texture replaces it
// for atlases.
VkImageViewCreateInfo colour_view_info(VkImage image, VkFormat format) {
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return view;
}

// The result keeps the address of `view`, not its value, so the caller's handle must stay in place
// until the framebuffer has been created.
VkFramebufferCreateInfo framebuffer_info(VkRenderPass render_pass, const VkImageView& view, VkExtent2D extent) {
    VkFramebufferCreateInfo framebuffer{};
    framebuffer.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer.renderPass = render_pass;
    framebuffer.attachmentCount = 1;
    framebuffer.pAttachments = &view;
    framebuffer.width = extent.width;
    framebuffer.height = extent.height;
    framebuffer.layers = 1;
    return framebuffer;
}

// Makes a buffer the CPU can write for as long as it exists: it is mapped once here and stays
// mapped. Its memory is coherent, so writes need no flush before the submission that reads them. A
// failure on the way returns the Vulkan error, and the handles made so far go with their locals.
std::expected<VulkanBuffer, VkResult> make_host_buffer(const VulkanDevice& device, VkDeviceSize size,
                                                       VkBufferUsageFlags usage) {
    VulkanBuffer made;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    auto buffer = vk_make<UniqueBuffer>(vkCreateBuffer, device.device, info);
    if (!buffer) return std::unexpected(buffer.error());
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device.device, buffer->get(), &needs);
    auto type = memory_type(device.memory, needs.memoryTypeBits,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // A missing memory type is reported as lack of memory, so that callers have just one kind of
    // error to handle.
    if (!type) return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may need more than was asked for, because of alignment; the allocation follows
    // its figure, while made.size keeps the requested size, which stage() measures against.
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    auto memory = vk_make<UniqueMemory>(vkAllocateMemory, device.device, allocate);
    if (!memory) return std::unexpected(memory.error());
    if (VkResult r = vkBindBufferMemory(device.device, buffer->get(), memory->get(), 0); r != VK_SUCCESS) {
        return std::unexpected(r);
    }
    void* mapped = nullptr;
    if (VkResult r = vkMapMemory(device.device, memory->get(), 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS) {
        return std::unexpected(r);
    }
    made.memory = std::move(*memory);
    made.buffer = std::move(*buffer);
    made.mapped = static_cast<std::uint8_t*>(mapped);
    made.size = size;
    return made;
}

// At least one staging entry is made even for zero slots, because begin_frame takes the slot
// modulo their number. The upload way given by the caller wins over the one preferred for the
// device.
VulkanTextures::VulkanTextures(const VulkanDevice& device, std::uint32_t slots, std::optional<TextureUpload> upload)
    : device_(device), upload_(upload ? *upload : preferred_upload(device)), staging_(std::max<std::uint32_t>(slots, 1)) {}

// The members go in reverse order: the textures, then the staging buffers, then the pools (which
// free the descriptor sets), the layout and the sampler.
VulkanTextures::~VulkanTextures() = default;

// Has to succeed before the first texture is made: make_texture writes the sampler into its sets,
// and allocate_set needs the layout.
std::expected<void, std::string> VulkanTextures::init() {
    if (upload_ == TextureUpload::Direct) {
        auto extent = direct_extent(device_);
        if (!extent) return std::unexpected(std::string("the graphics adapter can't sample images written by the CPU"));
        direct_extent_ = *extent;
        // BGRA is optional: without it direct upload still works for RGBA, so a missing extent is
        // noted here and is no failure.
        direct_bgra_ = direct_extent(device_, VK_FORMAT_B8G8R8A8_UNORM).has_value();
    }
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Clamping keeps linear filtering at a picture's border from mixing in texels of the opposite
    // edge. The images have a single level, so the level of detail is held at 0.
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = 0.0f;
    auto made_sampler = vk_make<UniqueSampler>(vkCreateSampler, device_.device, sampler);
    if (!made_sampler) return std::unexpected(vk_failure("creating the texture sampler", made_sampler.error()));
    sampler_ = std::move(*made_sampler);
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    // The sampler becomes part of the layout, so it has to be made first and must outlive the
    // layout and the sets made from it.
    binding.pImmutableSamplers = sampler_.address();
    VkDescriptorSetLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout.bindingCount = 1;
    layout.pBindings = &binding;
    auto made_layout = vk_make<UniqueDescriptorSetLayout>(vkCreateDescriptorSetLayout, device_.device, layout);
    if (!made_layout) return std::unexpected(vk_failure("creating the texture layout", made_layout.error()));
    set_layout_ = std::move(*made_layout);
    return {};
}

// Frees what the finished frames no longer need, then opens a new frame on its slot. `completed`
// is the serial, as end_frame returned it, of the last frame the device has finished: a texture
// retired while serial 7 was current stays until `completed` reaches 7. The slot's previous frame
// must be finished too, since its staging memory is written over.
void VulkanTextures::begin_frame(std::uint32_t slot, std::uint64_t completed) {
    std::erase_if(retired_, [&](std::unique_ptr<Texture>& texture) {
        if (texture->retired_after > completed) return false;
        // The set is given back while the texture still holds its pool and handles; erasing the
        // entry then destroys the image, view and memory.
        release(*texture);
        return true;
    });
    std::erase_if(own_staging_, [&](const OwnStaging& own) { return own.retired_after <= completed; });
    completed_ = std::max(completed_, completed);
    // A second call before end_frame only frees; the pictures already staged for the open frame
    // and their offsets stay as they are.
    if (open_) return;
    slot_ = slot % staging_.size();
    // Only the fill level goes back to zero. The buffer keeps its size, so a steady load of
    // pictures soon stops allocating.
    staging_[slot_].used = 0;
    uploads_.clear();
    open_ = true;
}

// Closes the frame and returns its serial, which the caller hands back through begin_frame once
// the device has finished it. Uploads that were not recorded are dropped, and their textures
// forget their index, which would otherwise point into the next frame's list.
std::uint64_t VulkanTextures::end_frame() {
    open_ = false;
    for (Upload& upload : uploads_) {
        if (upload.texture) upload.texture->upload.reset();
    }
    uploads_.clear();
    return serial_++;
}

// Records the layout changes and copies for everything staged in the open frame. It has to come
// before the draws that sample these textures and outside a render pass, where Vulkan allows no
// buffer-to-image copies. The barriers are gathered so that one call before and one after serve
// all copies.
void VulkanTextures::record_uploads(VkCommandBuffer commands) {
    if (!open_) return;
    VkImageMemoryBarrier barrier = colour_image_barrier();
    // New direct images hold what the CPU wrote in the preinitialised layout, which a change to the
    // general one keeps; from then on they stay general, and a submission sees what the CPU wrote
    // before it without a barrier.
    std::vector<VkImageMemoryBarrier> fresh;
    for (Texture* texture : fresh_) {
        barrier.image = texture->image.get();
        barrier.oldLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcAccessMask = VK_ACCESS_HOST_WRITE_BIT;
        // A direct image may be sampled or be the target of a staged copy, so both uses wait for
        // the layout change.
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
        fresh.push_back(barrier);
        texture->general = true;
        texture->used = serial_;
    }
    // The change out of the preinitialised layout is right only once; a second one would name a
    // layout the image has already left.
    fresh_.clear();
    if (!fresh.empty()) {
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_HOST_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                             nullptr, static_cast<std::uint32_t>(fresh.size()), fresh.data());
    }

    std::vector<VkImageMemoryBarrier> before, after;
    VkPipelineStageFlags before_stages = 0;
    for (const Upload& upload : uploads_) {
        Texture* texture = upload.texture;
        // The texture was retired after its picture was staged; retire() leaves the entry with a
        // null pointer.
        if (!texture) continue;
        barrier.image = texture->image.get();
        // A filled image may still be read by the frames before this one: the copy waits for their
        // fragment shaders (the queue orders it after them).
        const VkImageLayout sampled = texture->direct ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        const VkImageLayout copied = texture->direct ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        if (texture->filled) {
            barrier.oldLayout = sampled;
            barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
            before_stages |= VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        } else {
            // Nothing has to be kept or waited for: the undefined layout lets the driver drop the
            // old content, and top of pipe with no access waits for no earlier work. With a filled
            // and a new texture in one frame, the stage mask holds both stages.
            barrier.oldLayout = texture->direct ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED;
            barrier.srcAccessMask = 0;
            before_stages |= VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        }
        barrier.newLayout = copied;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        before.push_back(barrier);
        // The same barrier is turned round for after the copy: back to the layout the descriptor
        // set names, with the copied texels made visible to the fragment shaders.
        barrier.oldLayout = copied;
        barrier.newLayout = sampled;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        after.push_back(barrier);
    }
    // With no copies the stage mask is still 0, which a barrier may not have. Entries of retired
    // textures are left for end_frame to clear.
    if (before.empty()) return;
    vkCmdPipelineBarrier(commands, before_stages, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                         static_cast<std::uint32_t>(before.size()), before.data());
    for (const Upload& upload : uploads_) {
        Texture* texture = upload.texture;
        if (!texture) continue;
        // Row length and image height stay zero, which tells Vulkan that the rows lie packed in
        // the buffer, as the fills write them.
        VkBufferImageCopy copy{};
        copy.bufferOffset = upload.offset;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {texture->width, texture->height, 1};
        vkCmdCopyBufferToImage(commands, staged_buffer(upload), texture->image.get(),
                               texture->direct ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // From here on another upload has to wait for the shaders that read this one. The index is
        // cleared so that the next picture is staged anew.
        texture->filled = true;
        texture->used = serial_;
        texture->upload.reset();
    }
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                         nullptr, 0, nullptr, static_cast<std::uint32_t>(after.size()), after.data());
    // Recorded once: a frame whose submission failed must not copy them again.
    uploads_.clear();
}

// Makes or replaces the picture called `name` and returns its id, or null. The bytes must match
// the size exactly: 640x480 needs 921600. The first product is taken in 64 bits, so 65536x65536
// does not wrap to 0. A picture that fails this test leaves the existing one untouched.
ImTextureID VulkanTextures::set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> rgb) {
    if (width == 0 || height == 0 || std::uint64_t(width) * height * 3 != rgb.size()) return nullptr;
    auto it = named_.find(name);
    if (it == named_.end()) it = named_.emplace(std::string(name), nullptr).first;
    // A picture larger than the adapter's direct images goes the staging way.
    const bool direct = upload_ == TextureUpload::Direct && width <= direct_extent_.width && height <= direct_extent_.height;
    // Two writers for the same pixels: this one places rows at a given pitch, as a mapped image
    // needs, and fill_rgb writes them packed for a staging buffer.
    auto expand = [&](std::uint8_t* to, std::size_t pitch) { expand_rgb_rows(rgb.data(), width, height, to, pitch); };
    ImTextureID id = direct ? update_direct(it->second, width, height, VK_FORMAT_R8G8B8A8_UNORM, expand, rgb, fill_rgb)
                            : update(it->second, width, height, 4, rgb, fill_rgb);
    // An empty slot means the picture was dropped or never made. Its name must go too, because
    // allocated() follows each named picture without a null test.
    if (!it->second) {
        named_.erase(it);
    } else if (id) {
        it->second->opaque = true;
        it->second->at_shown_size = false;
        // One counter serves all pictures and fonts, so a picture made anew under an old name
        // never repeats an earlier version number.
        it->second->version = ++changes_;
    }
    return id;
}

// Atlases are found by index and take the staging way whatever the upload mode. Growing the list
// can leave empty entries before `index`, which allocated() skips.
ImTextureID VulkanTextures::set_font(std::size_t index, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> alpha) {
    if (width == 0 || height == 0 || std::uint64_t(width) * height != alpha.size()) return nullptr;
    if (fonts_.size() <= index) fonts_.resize(index + 1);
    ImTextureID id = update(fonts_[index], width, height, 1, alpha, copy_alpha);
    if (id) fonts_[index]->version = ++changes_;
    return id;
}

// The picture is retired and not destroyed, since frames already submitted may still read it. An
// unknown name is ignored.
void VulkanTextures::remove(std::string_view name) {
    auto it = named_.find(name);
    if (it == named_.end()) return;
    retire(std::move(it->second));
    named_.erase(it);
}

// Leaves in `slot` a picture whose image has the asked size, format and upload way, and returns
// it. A picture that matches is reused with its content; going from 640x480 to 800x600 retires the
// old one first. If the new image then fails, the slot stays empty and the result is null.
VulkanTextures::Picture* VulkanTextures::fit(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height,
                                             std::uint32_t pixel_bytes, bool direct, VkFormat format) {
    // A picture of another size or format needs other images; the old ones go once their frames are done.
    if (slot) {
        const Texture& first = *slot->images.front();
        if (first.width != width || first.height != height || first.direct != direct || first.format != format) {
            retire(std::move(slot));
        }
    }
    if (!slot) {
        auto made = make_texture(width, height, pixel_bytes, direct, format);
        if (!made) {
            applog::warn("a {}x{} texture could not be made: {}", width, height, made.error());
            return nullptr;
        }
        auto picture = std::make_unique<Picture>();
        // record_uploads must take a new direct image out of its preinitialised layout, so it is
        // queued here.
        if (direct) fresh_.push_back(made->get());
        picture->images.push_back(std::move(*made));
        // The first image's descriptor set serves as the picture's id. The map can hold a plain
        // pointer because the picture lives on the heap and does not move when its owner does.
        live_[picture->images.front()->set] = picture.get();
        slot = std::move(picture);
    }
    return slot.get();
}

// The staging way: finds or makes the image, then stages the pixels for record_uploads to copy. It
// works only while a frame is open, since the staging memory belongs to that frame's slot;
// otherwise it returns null and changes nothing.
ImTextureID VulkanTextures::update(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pixel_bytes, std::span<const std::uint8_t> pixels, Fill fill) {
    if (!open_) return nullptr;
    if (width > device_.limits.maxImageDimension2D || height > device_.limits.maxImageDimension2D) {
        applog::warn("a {}x{} texture is larger than the graphics adapter allows", width, height);
        // The old picture goes as well, so that no outdated one is shown in place of the one that
        // was refused.
        if (slot) retire(std::move(slot));
        return nullptr;
    }
    Picture* picture = fit(slot, width, height, pixel_bytes, false);
    if (!picture) return nullptr;
    // Without a picture in it, a new texture is of no use.
    if (!stage_into(picture->current(), pixels, fill) && !picture->current().filled) {
        retire(std::move(slot));
        return nullptr;
    }
    return static_cast<ImTextureID>(picture->images.front()->set);
}

// Reserves staging memory for the texture, once a frame, and writes the pixels there; the image
// itself changes only when the recorded copy runs. A 640x480 picture of four bytes a pixel takes
// 1228800 bytes.
bool VulkanTextures::stage_into(Texture& texture, std::span<const std::uint8_t> pixels, Fill fill) {
    const VkDeviceSize bytes = VkDeviceSize(texture.width) * texture.height * texture.pixel_bytes;
    // A second picture in the same frame replaces the staged one.
    if (!texture.upload) {
        // A font atlas is uploaded once, and is larger than most pictures: it gets a buffer of its
        // own, so that the frames' staging buffers stay at the size the pictures need.
        std::expected<Upload, VkResult> staged = Upload{};
        if (texture.pixel_bytes == 1) {
            auto own = stage_alone(bytes);
            staged = own;
        } else {
            auto offset = stage(bytes);
            staged = offset ? std::expected<Upload, VkResult>(Upload{nullptr, *offset}) : std::unexpected(offset.error());
        }
        if (!staged) {
            applog::warn("a {}x{} picture could not be staged: {}", texture.width, texture.height,
                         vk_failure("allocating the staging buffer", staged.error()));
            return false;
        }
        staged->texture = &texture;
        // The index is taken before the push, so it is the new entry's position. An index stays
        // good when the vector grows, where a pointer would not.
        texture.upload = uploads_.size();
        uploads_.push_back(*staged);
    }
    // The address is worked out at each call, because staging another picture may have moved the
    // slot's buffer. A replacement fits the space reserved earlier: fit() gives a picture of
    // another size another texture.
    fill(pixels, staged_pixels(uploads_[*texture.upload]), std::size_t(texture.width) * texture.height);
    return true;
}

// Reserves `bytes` in the slot's buffer and returns where they start, rounded up to the alignment:
// with 100 bytes used, (100 + 15) / 16 * 16 gives 112. It returns an offset and no pointer, since
// growing replaces the buffer but keeps each offset's content.
std::expected<VkDeviceSize, VkResult> VulkanTextures::stage(VkDeviceSize bytes) {
    Staging& staging = staging_[slot_];
    const VkDeviceSize offset = (staging.used + staging_alignment - 1) / staging_alignment * staging_alignment;
    if (offset + bytes > staging.buffer.size) {
        // The slot's previous frame has completed, so its buffer is free: grow it, keeping what this
        // frame staged so far.
        VkDeviceSize size = std::max({min_staging, staging.buffer.size * 2, offset + bytes});
        // Doubling keeps regrowth rare, and a large picture can ask for more: with a 1048576-byte
        // buffer, 900000 used and 1228800 to add, the end at 2128800 exceeds the doubled 2097152
        // and becomes the size. On failure the old buffer and its fill level are unchanged.
        auto grown = make_host_buffer(device_, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        if (!grown) return std::unexpected(grown.error());
        if (staging.used) std::memcpy(grown->mapped, staging.buffer.mapped, staging.used);
        staging.buffer = std::move(*grown);
    }
    staging.used = offset + bytes;
    return offset;
}

// Makes a buffer for a single picture and hands its ownership to own_staging_. The handle and the
// mapped address are read before the move and stay valid after it, since only the owner changes.
std::expected<VulkanTextures::Upload, VkResult> VulkanTextures::stage_alone(VkDeviceSize bytes) {
    auto made = make_host_buffer(device_, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!made) return std::unexpected(made.error());
    const Upload upload{nullptr, 0, made->buffer.get(), made->mapped};
    // The open frame copies it; it goes once that frame has completed.
    own_staging_.push_back(OwnStaging{std::move(*made), serial_});
    return upload;
}

// Where the CPU writes an upload's pixels. A slot's address holds only until the next stage(),
// which may replace the buffer.
std::uint8_t* VulkanTextures::staged_pixels(const Upload& upload) {
    return upload.own != VK_NULL_HANDLE ? upload.own_pixels : staging_[slot_].buffer.mapped + upload.offset;
}

// The buffer the copy reads, chosen by the same test as in staged_pixels, so that both speak of
// the same memory. An upload with its own buffer has offset 0.
VkBuffer VulkanTextures::staged_buffer(const Upload& upload) {
    return upload.own != VK_NULL_HANDLE ? upload.own : staging_[slot_].buffer.buffer.get();
}

// Builds the image, its memory, its view and its descriptor set, in the order in which each needs
// the one before. The set is the last step that can fail: release() is what gives sets back, so a
// texture dropped halfway must not hold one yet.
std::expected<std::unique_ptr<VulkanTextures::Texture>, std::string> VulkanTextures::make_texture(
    std::uint32_t width, std::uint32_t height, std::uint32_t pixel_bytes, bool direct, VkFormat picture_format) {
    auto texture = std::make_unique<Texture>();
    texture->width = width;
    texture->height = height;
    texture->pixel_bytes = pixel_bytes;
    texture->direct = direct;
    // One byte a pixel means an atlas and overrides the format passed in.
    const VkFormat format = pixel_bytes == 1 ? VK_FORMAT_R8_UNORM : picture_format;
    texture->format = format;
    // What was made so far goes with the texture.
    auto fail = [](std::string_view what, VkResult r) { return std::unexpected(vk_failure(what, r)); };
    // Only the preinitialised layout keeps what the CPU writes before the first layout change.
    const VkImageCreateInfo info = image_2d_info(format, {width, height}, direct ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL,
                                                 texture_image_usage,
                                                 direct ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_UNDEFINED);
    auto made_image = vk_make<UniqueImage>(vkCreateImage, device_.device, info);
    if (!made_image) return fail("creating the image", made_image.error());
    texture->image = std::move(*made_image);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device_.device, texture->image.get(), &needs);
    const auto type = direct ? direct_memory_type(device_, needs.memoryTypeBits)
                             : image_memory_type(device_.memory, needs.memoryTypeBits);
    if (!type) return fail("finding memory for the image", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = *type;
    auto memory = vk_make<UniqueMemory>(vkAllocateMemory, device_.device, allocate);
    if (!memory) return fail("allocating the image memory", memory.error());
    texture->memory = std::move(*memory);
    if (VkResult r = vkBindImageMemory(device_.device, texture->image.get(), texture->memory.get(), 0); r != VK_SUCCESS) {
        return fail("binding the image memory", r);
    }
    if (direct) {
        // Mapped while the image exists; the rows start where the adapter lays them out.
        void* mapped = nullptr;
        if (VkResult r = vkMapMemory(device_.device, texture->memory.get(), 0, VK_WHOLE_SIZE, 0, &mapped); r != VK_SUCCESS) {
            return fail("mapping the image memory", r);
        }
        const VkImageSubresource colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
        VkSubresourceLayout layout{};
        vkGetImageSubresourceLayout(device_.device, texture->image.get(), &colour, &layout);
        // Rows may lie further apart than their pixels need: 100 pixels take 400 bytes, but the
        // pitch may be 512. Writers therefore step by row_pitch, starting at the offset the driver
        // reports. Vulkan answers this query for linear images, which direct ones are.
        texture->pixels = static_cast<std::uint8_t*>(mapped) + layout.offset;
        texture->row_pitch = layout.rowPitch;
    }
    VkImageViewCreateInfo view = colour_view_info(texture->image.get(), format);
    // An atlas's one byte is the alpha of white, as the toolkit's RGBA atlas would hold it.
    if (pixel_bytes == 1) view.components = {VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE, VK_COMPONENT_SWIZZLE_ONE,
                                             VK_COMPONENT_SWIZZLE_R};
    auto made_view = vk_make<UniqueImageView>(vkCreateImageView, device_.device, view);
    if (!made_view) return fail("creating the image view", made_view.error());
    texture->view = std::move(*made_view);
    auto set = allocate_set(texture->pool);
    if (!set) return fail("allocating the texture's descriptor set", set.error());
    texture->set = *set;
    VkDescriptorImageInfo image{};
    image.sampler = sampler_.get();
    image.imageView = texture->view.get();
    // Must name the layout in which record_uploads leaves the image, since the shaders read it
    // through this set.
    image.imageLayout = direct ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = texture->set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device_.device, 1, &write, 0, nullptr);
    return texture;
}

// Takes a set from the first pool with room and makes another pool when all are full: with 32 sets
// in use, the 33rd starts a second pool. `pool` receives the owner, which release() needs to free
// the set.
std::expected<VkDescriptorSet, VkResult> VulkanTextures::allocate_set(VkDescriptorPool& pool) {
    auto free_pool = std::find_if(pools_.begin(), pools_.end(), [](const Pool& p) { return p.used < sets_per_pool; });
    if (free_pool == pools_.end()) {
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sets_per_pool};
        VkDescriptorPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        // Without this flag sets could not be freed one at a time, as release() does.
        info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        info.maxSets = sets_per_pool;
        info.poolSizeCount = 1;
        info.pPoolSizes = &size;
        auto made = vk_make<UniqueDescriptorPool>(vkCreateDescriptorPool, device_.device, info);
        if (!made) return std::unexpected(made.error());
        pools_.push_back(Pool{std::move(*made)});
        // The push may have moved the vector's storage, so the iterator is taken again.
        free_pool = pools_.end() - 1;
    }
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = free_pool->pool.get();
    info.descriptorSetCount = 1;
    info.pSetLayouts = set_layout_.address();
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (VkResult r = vkAllocateDescriptorSets(device_.device, &info, &set); r != VK_SUCCESS) return std::unexpected(r);
    // Counted only after success, so that a failed allocation does not use up room in the pool.
    ++free_pool->used;
    pool = free_pool->pool.get();
    return set;
}

// Takes the whole picture out of use. The id is erased first, while the first image is still there
// to name it; moving the images out leaves null pointers behind.
void VulkanTextures::retire(std::unique_ptr<Picture> picture) {
    if (!picture) return;
    // From now on nothing draws it; the frames already submitted may still read its images.
    live_.erase(picture->images.front()->set);
    for (auto& texture : picture->images) retire(std::move(texture));
}

void VulkanTextures::retire(std::unique_ptr<Texture> texture) {
    // The staged copy is cancelled by clearing the entry's pointer. Erasing the entry would shift
    // the later ones, whose textures hold their index.
    if (texture->upload) uploads_[*texture->upload].texture = nullptr;
    texture->upload.reset();
    // record_uploads follows these pointers without a test, so a retired image must not stay among
    // them.
    std::erase(fresh_, texture.get());
    // The frame being prepared may already have drawn it, so the texture waits for that frame's
    // serial and not just for the last one submitted.
    texture->retired_after = serial_;
    retired_.push_back(std::move(texture));
}

// Gives the descriptor set back to its pool. The caller must know that the frames using it have
// finished, as begin_frame does from the serial. The set is nulled at the end, so a second call
// does nothing.
void VulkanTextures::release(Texture& texture) {
    live_.erase(texture.set);
    if (texture.set == VK_NULL_HANDLE) return;
    // Freeing sets always succeeds.
    (void)vkFreeDescriptorSets(device_.device, texture.pool, 1, &texture.set);
    for (Pool& pool : pools_) {
        // The lower count lets allocate_set use the pool again. Pools that become empty are kept.
        if (pool.pool.get() == texture.pool) --pool.used;
    }
    texture.set = VK_NULL_HANDLE;
}

// Looks the id up as a plain key and never follows it, so an id that was removed or never existed
// gives null. The lookups below rely on this to answer for old ids.
const VulkanTextures::Picture* VulkanTextures::live(ImTextureID id) const {
    auto it = live_.find(static_cast<VkDescriptorSet>(id));
    return it == live_.end() ? nullptr : it->second;
}

// The id is the first image's set, but what has to be bound is the set of the image that is
// current now, which may be another.
VkDescriptorSet VulkanTextures::find(ImTextureID id) const {
    const Picture* picture = live(id);
    return picture ? picture->current().set : VK_NULL_HANDLE;
}

// An unknown id gets the default state. The shown size is filled in only for pictures marked as
// being at that size.
TextureState VulkanTextures::state(ImTextureID id) const {
    const Picture* picture = live(id);
    if (!picture) return {};
    TextureState state{picture->opaque, picture->version};
    if (picture->at_shown_size) state.shown_width = picture->current().width, state.shown_height = picture->current().height;
    return state;
}

// Like find(), but also notes the open frame's serial on the texture as its latest use. Taking the
// larger value keeps the mark from going back.
VkDescriptorSet VulkanTextures::use(ImTextureID id) {
    const Picture* picture = live(id);
    if (!picture) return VK_NULL_HANDLE;
    Texture& texture = picture->current();
    texture.used = std::max(texture.used, serial_);
    return texture.set;
}

VkImage VulkanTextures::image(ImTextureID id) const {
    const Picture* picture = live(id);
    return picture ? picture->current().image.get() : VK_NULL_HANDLE;
}

// A direct image counts as preinitialised until record_uploads has recorded its change to the
// general layout. For a staged image the answer holds once its first upload has been recorded.
VkImageLayout VulkanTextures::image_layout(ImTextureID id) const {
    const Picture* picture = live(id);
    if (!picture) return VK_IMAGE_LAYOUT_UNDEFINED;
    const Texture& texture = picture->current();
    if (!texture.direct) return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return texture.general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PREINITIALIZED;
}

// Counts images and not pictures, as a picture can have several. Retired ones are included because
// they hold their memory until begin_frame frees them.
std::size_t VulkanTextures::allocated() const {
    std::size_t images = retired_.size();
    for (const auto& [name, picture] : named_) images += picture->images.size();
    for (const auto& font : fonts_) {
        if (font) images += font->images.size();
    }
    return images;
}

}  // namespace gui
