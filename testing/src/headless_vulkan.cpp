/*
 * Sets up Vulkan without a window on a software adapter, runs recorded commands to completion and
 * reads images back into memory. make() builds instance, optional message callback, device, queue,
 * command pool and fence in that order, and the destructor takes down whatever part of this
 * exists. run() is the one path to the queue, and read_pixels() goes through it. Validation
 * warnings and errors gather in a list guarded by a mutex, which callers can copy out.
 */
#include "headless_vulkan.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace testing_support {

namespace {

constexpr const char* validation_layer = "VK_LAYER_KHRONOS_validation";

// The first call asks for the count, the second fills the list. The loop uses the count as updated
// by the second call, not the size of the vector.
bool has_layer(const char* name) {
    std::uint32_t count = 0;
    vkEnumerateInstanceLayerProperties(&count, nullptr);
    std::vector<VkLayerProperties> layers(count);
    vkEnumerateInstanceLayerProperties(&count, layers.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(layers[i].layerName, name) == 0) return true;
    }
    return false;
}

}  // namespace

// Vulkan calls this on whichever thread made the offending call, hence the lock. self is the
// pointer stored as pUserData in make(). Returning VK_FALSE lets the call that caused the message
// go on.
VKAPI_ATTR VkBool32 VKAPI_CALL HeadlessVulkan::on_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                          VkDebugUtilsMessageTypeFlagsEXT,
                                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                          void* self) {
    auto* vulkan = static_cast<HeadlessVulkan*>(self);
    std::lock_guard lock(vulkan->mutex_);
    vulkan->messages_.emplace_back(data && data->pMessage ? data->pMessage : "(no text)");
    return VK_FALSE;
}

// On an early return the unique_ptr runs the destructor on the half-built object. That is why each
// failed creation below puts its handle back to null: the destructor destroys whatever is not
// null.
std::expected<std::unique_ptr<HeadlessVulkan>, std::string> HeadlessVulkan::make(bool validate) {
    std::unique_ptr<HeadlessVulkan> vulkan(new HeadlessVulkan());
    // Without the layer installed, validation is dropped and creation goes on, so an empty message
    // list does not by itself prove that checks ran.
    validate = validate && has_layer(validation_layer);

    VkDebugUtilsMessengerCreateInfoEXT messenger{};
    messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger.pfnUserCallback = &HeadlessVulkan::on_message;
    // The object lives on the heap, so this address stays the same when the unique_ptr is handed
    // to the caller.
    messenger.pUserData = vulkan.get();
    // Synchronisation checks too: a missing barrier between upload and drawing is a hazard.
    VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;
    // Chaining the messenger settings to the instance covers vkCreateInstance and
    // vkDestroyInstance, during which the separate messenger made below does not exist.
    features.pNext = &messenger;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Varnholt tests";
    app.apiVersion = VK_API_VERSION_1_0;
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    if (validate) {
        info.pNext = &features;
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &validation_layer;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
    }
    if (VkResult r = vkCreateInstance(&info, nullptr, &vulkan->instance_); r != VK_SUCCESS) {
        vulkan->instance_ = VK_NULL_HANDLE;
        return std::unexpected(gui::vk_failure("creating the Vulkan instance", r));
    }
    if (validate) {
        // An extension function, so its address has to be fetched from the instance. If it is
        // missing or fails, make() carries on without the messenger.
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vulkan->instance_, "vkCreateDebugUtilsMessengerEXT"));
        if (!create || create(vulkan->instance_, &messenger, nullptr, &vulkan->messenger_) != VK_SUCCESS) {
            vulkan->messenger_ = VK_NULL_HANDLE;
        }
    }

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(vulkan->instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count) vkEnumeratePhysicalDevices(vulkan->instance_, &count, devices.data());
    for (VkPhysicalDevice candidate : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(candidate, &properties);
        // Accepts software adapters only. A machine with nothing but real GPUs ends in the "no
        // software Vulkan adapter" error.
        if (properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
        std::vector<VkQueueFamilyProperties> family_properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, family_properties.data());
        // Takes the first queue family that can draw. An adapter without one leaves
        // device_.physical null, and the search moves on to the next.
        for (std::uint32_t f = 0; f < families; ++f) {
            if (family_properties[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                vulkan->device_.physical = candidate;
                vulkan->device_.limits = properties.limits;
                vulkan->family_ = f;
                break;
            }
        }
        // The break above leaves only the loop over families; this one ends the search over
        // adapters.
        if (vulkan->device_.physical != VK_NULL_HANDLE) break;
    }
    if (vulkan->device_.physical == VK_NULL_HANDLE) return std::unexpected(std::string("no software Vulkan adapter"));
    vkGetPhysicalDeviceMemoryProperties(vulkan->device_.physical, &vulkan->device_.memory);

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = vulkan->family_;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo device{};
    device.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    if (VkResult r = vkCreateDevice(vulkan->device_.physical, &device, nullptr, &vulkan->device_.device); r != VK_SUCCESS) {
        vulkan->device_.device = VK_NULL_HANDLE;
        return std::unexpected(gui::vk_failure("creating the Vulkan device", r));
    }
    vkGetDeviceQueue(vulkan->device_.device, vulkan->family_, 0, &vulkan->queue_);
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Command buffers from this pool are short-lived: run() allocates one and frees it again on
    // each call.
    pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool.queueFamilyIndex = vulkan->family_;
    if (VkResult r = vkCreateCommandPool(vulkan->device_.device, &pool, nullptr, &vulkan->pool_); r != VK_SUCCESS) {
        vulkan->pool_ = VK_NULL_HANDLE;
        return std::unexpected(gui::vk_failure("creating a command pool", r));
    }
    // Starts unsignalled; run() resets and reuses this one fence for each submission.
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (VkResult r = vkCreateFence(vulkan->device_.device, &fence, nullptr, &vulkan->fence_); r != VK_SUCCESS) {
        vulkan->fence_ = VK_NULL_HANDLE;
        return std::unexpected(gui::vk_failure("creating a fence", r));
    }
    return vulkan;
}

// Children go before their parents: fence and pool, then device, then messenger, then instance.
// The messenger outlives the device so that complaints about the device's teardown are still
// recorded. The mutex and the list are members and exist until this body ends, so the callback can
// still use them.
HeadlessVulkan::~HeadlessVulkan() {
    if (device_.device != VK_NULL_HANDLE) {
        // Objects must not be destroyed while the queue may still be using them.
        vkDeviceWaitIdle(device_.device);
        if (fence_ != VK_NULL_HANDLE) vkDestroyFence(device_.device, fence_, nullptr);
        if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_.device, pool_, nullptr);
        vkDestroyDevice(device_.device, nullptr);
    }
    if (messenger_ != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance_, messenger_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Synchronous: record is called once, before this returns, and on success the GPU has finished the
// work. Captured references and resources used by the commands therefore need to live only as long
// as the call. With one shared fence, two calls must not overlap.
std::expected<void, std::string> HeadlessVulkan::run(const std::function<void(VkCommandBuffer)>& record) {
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    if (VkResult r = vkAllocateCommandBuffers(device_.device, &allocate, &commands); r != VK_SUCCESS) {
        return std::unexpected(gui::vk_failure("allocating a command buffer", r));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    record(commands);
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    // The fence is still signalled from the previous run and must be reset before it is submitted
    // again. Each later step runs only if the one before succeeded, so r keeps the first error.
    VkResult r = vkResetFences(device_.device, 1, &fence_);
    if (r == VK_SUCCESS) r = vkQueueSubmit(queue_, 1, &submit, fence_);
    // There is no time limit: work that does not finish blocks the caller here.
    if (r == VK_SUCCESS) r = vkWaitForFences(device_.device, 1, &fence_, VK_TRUE, UINT64_MAX);
    // Comes before the check of r, so a failed run does not leave its command buffer in the pool.
    vkFreeCommandBuffers(device_.device, pool_, 1, &commands);
    if (r != VK_SUCCESS) return std::unexpected(gui::vk_failure("running commands", r));
    return {};
}

// Returns the first mip level and array layer as rows without padding, top row first in memory.
// The image must currently be in `layout`, which is restored afterwards, and must have been
// created with transfer-source usage.
std::expected<std::vector<std::uint8_t>, std::string> HeadlessVulkan::read_pixels(VkImage image, std::uint32_t width,
                                                                                 std::uint32_t height,
                                                                                 std::uint32_t pixel_bytes,
                                                                                 VkImageLayout layout) {
    // Widening the first factor makes the whole product 64-bit. A 64x64 image with 4 bytes per
    // pixel needs 16384 bytes.
    const VkDeviceSize bytes = VkDeviceSize(width) * height * pixel_bytes;
    auto buffer = gui::make_host_buffer(device_, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!buffer) return std::unexpected(gui::vk_failure("allocating the read-back buffer", buffer.error()));
    auto done = run([&](VkCommandBuffer commands) {
        VkImageMemoryBarrier barrier = gui::colour_image_barrier(image);
        // Makes the copy wait for earlier fragment shader work and moves the image to the layout
        // that the copy names.
        barrier.oldLayout = layout;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        // The buffer row length and image height stay 0, which tells Vulkan that rows are tightly
        // packed; the size computed above depends on that.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(commands, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer->buffer.get(), 1, &copy);
        // Back to the layout the texture store expects, ordered before any later copy into it.
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.newLayout = layout;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &barrier);
        // Makes the copied bytes visible to the CPU. Waiting for the fence shows that the copy is
        // done, but does not by itself make its writes available to host reads.
        VkBufferMemoryBarrier host{};
        host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
        host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        host.buffer = buffer->buffer.get();
        host.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &host, 0, nullptr);
    });
    std::vector<std::uint8_t> pixels;
    // Read the mapping only after a successful run; before that its contents are not the image.
    // The pixels are copied out because the buffer is local to this call.
    if (done) pixels.assign(buffer->mapped, buffer->mapped + bytes);
    if (!done) return std::unexpected(done.error());
    return pixels;
}

// Returns a copy made under the lock, so the caller can go through it while the callback adds
// more.
std::vector<std::string> HeadlessVulkan::validation_messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace testing_support
