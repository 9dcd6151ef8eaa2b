/*
 * Lets a Vulkan adapter draw straight into memory shared with the X server, so that frames reach
 * the window without a swap chain. open checks that the window and the adapter can do this; build
 * then makes two linear images and binds each to one of the window's shared buffers. For a frame,
 * acquire picks an image the server has finished reading, and present puts the drawn image into
 * the window. build must succeed before acquire can give an image, and last_ carries the image of
 * one present to the next acquire.
 */
#include "gui/vulkan_shared_images.h"

#include <unistd.h>

#include <span>

#include <SDL.h>

#include "gui/vulkan.h"

// Last: the window-system header brings Xlib's macros, which would clash with names above.
#include <SDL_syswm.h>

namespace gui {

// Each check that fails ends with null and its reason. The shared window is opened after the
// adapter's checks, so a refusal by them leaves nothing to undo.
std::unique_ptr<VulkanSharedImages> VulkanSharedImages::open(VkInstance instance, const VulkanDevice& device,
                                                             SDL_Window* window, std::string* why) {
    auto refuse = [why](const char* text) -> std::unique_ptr<VulkanSharedImages> {
        if (why) *why = text;
        return nullptr;
    };
    SDL_SysWMinfo info;
    // SDL reads the version in the struct to know which layout the caller has, so it is set before
    // the call.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return refuse("the window is not an X window");

    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(device.physical, format_of_images, &properties);
    // The server needs plain rows of pixels, which optimal tiling doesn't promise. Linear images
    // may have fewer abilities than optimal ones, so drawing into them is asked about separately.
    if (!(properties.linearTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
        return refuse("the adapter can't draw into linear images");
    }
    auto host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(device.device, "vkGetMemoryHostPointerPropertiesEXT"));
    if (!host_pointer_properties) return refuse("the adapter can't import memory");
    // Memory is shared in whole pages, which the adapter must take as they come.
    const VkDeviceSize page = static_cast<VkDeviceSize>(sysconf(_SC_PAGESIZE));
    // The page size is used when the adapter's own figure can't be asked for or is reported as 0,
    // which also keeps the divisions by the alignment away from zero.
    VkDeviceSize alignment = page;
    if (auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2KHR>(
            vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2KHR"))) {
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{};
        host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2KHR all{};
        all.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2_KHR;
        all.pNext = &host;
        properties2(device.physical, &all);
        if (host.minImportedHostPointerAlignment != 0) alignment = host.minImportedHostPointerAlignment;
    }
    // With pages of 4096 bytes an alignment of 64 or 4096 passes, since each page start is then
    // aligned too, while 65536 is refused.
    if (alignment > page || page % alignment != 0) return refuse("the adapter imports no memory in whole pages");

    // X window ids are 32-bit numbers even where Xlib holds them in a wider type, so the cast
    // loses nothing.
    auto shared = ShmWindow::open(static_cast<std::uint32_t>(info.info.x11.window), why);
    if (!shared) return nullptr;
    // The constructor is private, out of reach of make_unique, hence the plain new.
    std::unique_ptr<VulkanSharedImages> made(new VulkanSharedImages(device, std::move(shared), alignment));
    if (properties.linearTilingFeatures & VK_FORMAT_FEATURE_TRANSFER_DST_BIT) made->usage_ |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    made->host_pointer_properties_ = host_pointer_properties;
    return made;
}

VulkanSharedImages::VulkanSharedImages(const VulkanDevice& device, std::unique_ptr<ShmWindow> window,
                                       VkDeviceSize alignment)
    : device_(device), window_(std::move(window)), alignment_(alignment) {}

// The images (declared after the window) go first: the server's segments are unmapped after them.
VulkanSharedImages::~VulkanSharedImages() = default;

// Makes the images first and without memory, because their size and row layout can be asked only
// of a made image. Buffers of that size come next, and then one is imported and bound for each
// image.
std::expected<std::vector<VkImage>, std::string> VulkanSharedImages::build(VkExtent2D extent) {
    constexpr std::uint32_t count = 2;
    // The old images go before make_buffers is called, so that none is still bound to the window's
    // earlier memory.
    images_.clear();
    last_ = 0;
    // A failure at a later step drops the half-made images too, and acquire then reports that the
    // window has none.
    auto failed = [this](std::string_view what, VkResult r) {
        images_.clear();
        return std::unexpected(vk_failure(what, r));
    };
    VkExternalMemoryImageCreateInfo external{};
    external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkImageCreateInfo info = image_2d_info(format_of_images, extent, VK_IMAGE_TILING_LINEAR, usage_,
                                           VK_IMAGE_LAYOUT_UNDEFINED);
    // Vulkan wants the kind of outside memory named when the image is created, or imported memory
    // may not be bound to it.
    info.pNext = &external;
    VkMemoryRequirements needs{};
    VkSubresourceLayout rows{};
    for (std::uint32_t i = 0; i < count; ++i) {
        auto image = vk_make<UniqueImage>(vkCreateImage, device_.device, info);
        if (!image) return failed("creating a window image", image.error());
        // Every image of one size has the same needs and row layout.
        if (i == 0) {
            vkGetImageMemoryRequirements(device_.device, image->get(), &needs);
            const VkImageSubresource colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
            vkGetImageSubresourceLayout(device_.device, image->get(), &colour, &rows);
        }
        images_.push_back(Image{{}, std::move(*image)});
    }
    // The window's puts read the picture from the start of its segment, four bytes a pixel.
    if (rows.offset != 0 || rows.rowPitch % 4 != 0 || rows.rowPitch / 4 > 0xffff || extent.height > 0xffff) {
        // The limits are what 16 bits hold. A pitch of 7680 bytes is 1920 pixels and passes, even
        // if the image is 1918 wide; 262144 bytes would be 65536 pixels and is refused.
        return failed("laying out a window image", VK_ERROR_FORMAT_NOT_SUPPORTED);
    }
    pitch_ = static_cast<std::uint32_t>(rows.rowPitch);
    // Rounded up, because imported memory must be a multiple of the alignment in size. With 4096,
    // a need of 1000000 bytes becomes 245 * 4096 = 1003520.
    const VkDeviceSize bytes = (needs.size + alignment_ - 1) / alignment_ * alignment_;
    if (!window_->make_buffers(count, bytes)) return failed("sharing memory with the X server", VK_ERROR_OUT_OF_HOST_MEMORY);
    for (std::uint32_t i = 0; i < count; ++i) {
        VkMemoryHostPointerPropertiesEXT host{};
        host.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
        if (VkResult r = host_pointer_properties_(device_.device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
                                                  window_->pixels(i), &host);
            r != VK_SUCCESS) {
            return failed("importing shared memory", r);
        }
        // The type must suit both the shared pointer and the image: bits 0110 from one and 0011
        // from the other leave 0010, which is type 1.
        const auto type = memory_type(device_.memory, host.memoryTypeBits & needs.memoryTypeBits, 0);
        if (!type) return failed("importing shared memory", VK_ERROR_INVALID_EXTERNAL_HANDLE);
        VkImportMemoryHostPointerInfoEXT import{};
        import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
        import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
        import.pHostPointer = window_->pixels(i);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.pNext = &import;
        allocate.allocationSize = window_->buffer_bytes();
        allocate.memoryTypeIndex = *type;
        auto memory = vk_make<UniqueMemory>(vkAllocateMemory, device_.device, allocate);
        if (!memory) return failed("importing shared memory", memory.error());
        // Importing doesn't take the buffer over: freeing this memory ends the adapter's use of
        // it, while the pages stay with window_.
        images_[i].memory = std::move(*memory);
        if (VkResult r = vkBindImageMemory(device_.device, images_[i].image.get(), images_[i].memory.get(), 0);
            r != VK_SUCCESS) {
            return failed("binding a window image", r);
        }
    }
    extent_ = extent;
    std::vector<VkImage> made;
    // Plain handles for the caller; images_ goes on owning them until the next build.
    for (const Image& image : images_) made.push_back(image.image.get());
    return made;
}

std::expected<std::optional<WindowImage>, std::string> VulkanSharedImages::acquire(std::uint32_t) {
    // Also keeps the remainder below from dividing by zero.
    if (images_.empty()) return std::unexpected(std::string("the window has no images"));
    std::uint32_t index = last_;
    // With two images and last_ at 1, an unread image 1 gives (1 + 1) % 2 = 0.
    if (!window_->read(index)) index = (last_ + 1) % static_cast<std::uint32_t>(images_.size());
    if (!window_->wait_read(index)) return std::unexpected(std::string("the connection to the X server was lost"));
    return WindowImage{index};
}

std::expected<void, std::string> VulkanSharedImages::present(std::uint32_t index, const std::vector<PixelRect>* news) {
    // Null and an empty list become the same empty span, which stands for the whole image.
    const std::span<const PixelRect> rects = news ? std::span<const PixelRect>(*news) : std::span<const PixelRect>();
    if (!window_->put(index, extent_.width, extent_.height, pitch_, rects)) {
        return std::unexpected(std::string("the connection to the X server was lost"));
    }
    // Changed only after a put that worked, so the next acquire asks first about the image now in
    // the window.
    last_ = index;
    return {};
}

}  // namespace gui
