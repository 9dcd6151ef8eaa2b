// Direct pictures of the Vulkan texture store: whether the adapter can sample what the CPU writes
// into a linear image, and the ring of such images per picture, written in place so that no image
// is written while a submitted frame that uses it has not completed.
#include <algorithm>
#include <cstring>

#include "applog.h"
#include "gui/pixels.h"
#include "gui/textures.h"
#include "gui/vulkan.h"

namespace gui {

VkFormat format_of(PixelOrder order) {
    return order == PixelOrder::Bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
}

std::optional<std::uint32_t> direct_memory_type(const VulkanDevice& device, std::uint32_t allowed) {
    return memory_type(device.memory, allowed, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

std::optional<VkExtent3D> direct_extent(const VulkanDevice& device, VkFormat picture_format) {
    if (device.physical == VK_NULL_HANDLE || device.device == VK_NULL_HANDLE) return std::nullopt;
    // The sampler filters linearly.
    VkFormatProperties format{};
    vkGetPhysicalDeviceFormatProperties(device.physical, picture_format, &format);
    constexpr VkFormatFeatureFlags sampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    if ((format.linearTilingFeatures & sampled) != sampled) return std::nullopt;
    VkImageFormatProperties image{};
    if (vkGetPhysicalDeviceImageFormatProperties(device.physical, picture_format, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR,
                                                 texture_image_usage, 0, &image) != VK_SUCCESS) {
        return std::nullopt;
    }
    // Images made alike (tiling, usage, flags) may have the same memory types whatever their size:
    // a one-pixel image tells those of every picture.
    const VkImageCreateInfo info =
        image_2d_info(picture_format, {1, 1}, VK_IMAGE_TILING_LINEAR, texture_image_usage, VK_IMAGE_LAYOUT_PREINITIALIZED);
    const auto probe = vk_make<UniqueImage>(vkCreateImage, device.device, info);
    if (!probe) return std::nullopt;
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device.device, probe->get(), &needs);
    if (!direct_memory_type(device, needs.memoryTypeBits)) return std::nullopt;
    return VkExtent3D{std::min(image.maxExtent.width, device.limits.maxImageDimension2D),
                      std::min(image.maxExtent.height, device.limits.maxImageDimension2D), 1};
}

TextureUpload preferred_upload(const VulkanDevice& device) {
    if (device.physical == VK_NULL_HANDLE) return TextureUpload::Staging;
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device.physical, &properties);
    // A GPU reads its own memory faster than what the CPU maps, and copies without the CPU.
    if (properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) return TextureUpload::Staging;
    return direct_extent(device) ? TextureUpload::Direct : TextureUpload::Staging;
}

bool VulkanTextures::in_use(const Texture& texture) const {
    // Frames before serial_ were submitted; the open frame's commands are not, so it doesn't count.
    return texture.used > completed_ && texture.used < serial_;
}

std::optional<std::size_t> VulkanTextures::writable(Picture& picture) {
    // The shown image first: while each frame completes before the next picture, one image serves.
    if (!in_use(picture.current())) return picture.shown;
    for (std::size_t i = 0; i < picture.images.size(); ++i) {
        if (!in_use(*picture.images[i])) return i;
    }
    // A frame in flight per staging slot uses at most one image each, and one more is written.
    if (picture.images.size() > staging_.size()) return std::nullopt;
    const Texture& first = *picture.images.front();
    auto made = make_texture(first.width, first.height, 4, true, first.format);
    if (!made) {
        applog::warn("another {}x{} image could not be made: {}", first.width, first.height, made.error());
        return std::nullopt;
    }
    fresh_.push_back(made->get());
    picture.images.push_back(std::move(*made));
    return picture.images.size() - 1;
}

ImTextureID VulkanTextures::update_direct(std::unique_ptr<Picture>& slot, std::uint32_t width, std::uint32_t height,
                                          VkFormat format, const Write& write, std::span<const std::uint8_t> staged,
                                          Fill fill) {
    if (!open_) return nullptr;
    Picture* picture = fit(slot, width, height, 4, true, format);
    if (!picture) return nullptr;
    const auto id = static_cast<ImTextureID>(picture->images.front()->set);
    // A picture staged in this frame already is replaced where it was staged.
    std::optional<std::size_t> target;
    if (!picture->current().upload) target = writable(*picture);
    if (!target) {
        // Every image is used by a frame in flight: the staging copy, which the queue orders after
        // their reads, brings the picture into the shown one (which keeps its picture should that
        // fail too).
        if (!staged.empty()) (void)stage_into(picture->current(), staged, fill);
        return id;
    }
    Texture& texture = *picture->images[*target];
    write(texture.pixels, texture.row_pitch);
    texture.filled = true;
    picture->shown = *target;
    return id;
}

bool VulkanTextures::direct_order(PixelOrder order) const {
    if (upload_ != TextureUpload::Direct) return false;
    return order == PixelOrder::Rgba || direct_bgra_;
}

ImTextureID VulkanTextures::set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                                       std::span<const std::uint8_t> pixels, std::size_t pitch) {
    if (!valid_pixels(width, height, pixels, pitch) || !direct_order(order)) return nullptr;
    if (width > direct_extent_.width || height > direct_extent_.height) return nullptr;
    auto it = named_.find(name);
    if (it == named_.end()) it = named_.emplace(std::string(name), nullptr).first;
    const std::size_t row = std::size_t(width) * 4;
    auto write = [&](std::uint8_t* to, std::size_t to_pitch) {
        if (to_pitch == pitch && pitch == row) {
            std::memcpy(to, pixels.data(), row * height);
            return;
        }
        for (std::uint32_t y = 0; y < height; ++y) std::memcpy(to + y * to_pitch, pixels.data() + y * pitch, row);
    };
    // With every image in use the picture is staged, which takes its rows packed.
    const std::span<const std::uint8_t> packed = pitch == row ? pixels.first(row * height) : std::span<const std::uint8_t>();
    ImTextureID id = update_direct(it->second, width, height, format_of(order), write, packed, copy_pixels);
    if (!it->second) {
        named_.erase(it);
    } else if (id) {
        it->second->opaque = true;
        it->second->at_shown_size = true;
        it->second->version = ++changes_;
    }
    return id;
}

VkImage VulkanTextures::use_for_copy(ImTextureID id, VkFormat format) {
    const Picture* picture = live(id);
    if (!picture || !picture->at_shown_size) return VK_NULL_HANDLE;
    Texture& texture = picture->current();
    if (!texture.general || texture.format != format) return VK_NULL_HANDLE;
    texture.used = std::max(texture.used, serial_);
    return texture.image.get();
}

}  // namespace gui
