// The anchor of the start-up benchmarks: the least a Vulkan program does to show a window with a
// picture in it. It opens an SDL window of the viewer's size, creates a Vulkan instance, surface,
// device (a CPU adapter when VARNHOLT_RENDERER is "software") and swap chain, clears one image to
// a grey and presents it, then waits for events until it is closed or signalled.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

namespace {

// Returns 1 rather than exiting, so main can write "return fail(...)" and the process ends with
// status 1. Set-up that fails this way skips the tear-down at the end of main and leaves it to the
// process's exit.
int fail(const char* what) {
    std::fprintf(stderr, "minimal-vulkan-window: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return fail(SDL_GetError());
    SDL_Window* window = SDL_CreateWindow("minimal", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1120, 720,
                                          SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
    if (!window) return fail(SDL_GetError());

    unsigned int count = 0;
    // Asked twice: with a null list the call only fills in count, which sizes the vector that the
    // second call fills. The names depend on the window system SDL runs on, so they can't be a
    // fixed list, and SDL_Vulkan_CreateSurface needs them enabled in the instance.
    SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr);
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data());
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = count;
    instance_info.ppEnabledExtensionNames = extensions.data();
    VkInstance instance;
    if (vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) return fail("no Vulkan instance");
    VkSurfaceKHR surface;
    if (!SDL_Vulkan_CreateSurface(window, instance, &surface)) return fail(SDL_GetError());

    std::uint32_t devices_count = 0;
    vkEnumeratePhysicalDevices(instance, &devices_count, nullptr);
    std::vector<VkPhysicalDevice> devices(devices_count);
    vkEnumeratePhysicalDevices(instance, &devices_count, devices.data());
    const char* renderer = std::getenv("VARNHOLT_RENDERER");
    const bool software = renderer && std::strcmp(renderer, "software") == 0;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    // Takes the first adapter listed, or the first CPU one when software is asked for. With a GPU
    // listed before a CPU adapter, an unset variable picks the GPU and "software" picks the second
    // entry. An empty list, or no CPU adapter under "software", leaves physical null and ends the
    // program below.
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        if (!software || properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            physical = device;
            break;
        }
    }
    if (physical == VK_NULL_HANDLE) return fail("no graphics adapter");
    std::uint32_t family = 0;  // lavapipe's and most adapters' first family draws and presents
    // Starts as false so that a query that fails without writing it counts as "can't present".
    VkBool32 presents = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(physical, family, surface, &presents);
    if (!presents) return fail("the adapter can't present to the window");

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Presenting isn't part of core Vulkan: the swap chain calls below need this device extension,
    // besides the instance's surface extensions.
    const char* swap_chain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = &swap_chain_extension;
    VkDevice device;
    if (vkCreateDevice(physical, &device_info, nullptr, &device) != VK_SUCCESS) return fail("no Vulkan device");
    VkQueue queue;
    vkGetDeviceQueue(device, family, 0, &queue);

    VkSurfaceCapabilitiesKHR capabilities;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &capabilities);
    std::uint32_t formats_count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &formats_count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(formats_count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &formats_count, formats.data());
    VkSwapchainCreateInfoKHR chain_info{};
    chain_info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    chain_info.surface = surface;
    chain_info.minImageCount = capabilities.minImageCount;
    // The first format offered will do, because no shader or pipeline depends on it and the clear
    // colour is given as floats.
    chain_info.imageFormat = formats[0].format;
    chain_info.imageColorSpace = formats[0].colorSpace;
    chain_info.imageExtent = capabilities.currentExtent;
    chain_info.imageArrayLayers = 1;
    // The image is only ever the target of a clear command, never of a render pass, so transfer
    // destination is the one usage it needs.
    chain_info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    chain_info.preTransform = capabilities.currentTransform;
    chain_info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the mode every Vulkan surface must offer, so the supported modes needn't be queried.
    chain_info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    chain_info.clipped = VK_TRUE;
    VkSwapchainKHR chain;
    if (vkCreateSwapchainKHR(device, &chain_info, nullptr, &chain) != VK_SUCCESS) return fail("no swap chain");
    // The driver may create more images than minImageCount, so the count is asked for again. The
    // images belong to the swap chain and go with it; they are not destroyed one by one.
    std::uint32_t images_count = 0;
    vkGetSwapchainImagesKHR(device, chain, &images_count, nullptr);
    std::vector<VkImage> images(images_count);
    vkGetSwapchainImagesKHR(device, chain, &images_count, images.data());

    VkCommandPoolCreateInfo pool_info{};

    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = family;
    VkCommandPool pool;
    vkCreateCommandPool(device, &pool_info, nullptr, &pool);
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands;
    vkAllocateCommandBuffers(device, &allocate, &commands);
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    // The two semaphores order the single frame on the GPU: acquired holds back the clear until
    // the image may be written, and drawn holds back the presentation until the clear is done.
    VkSemaphore acquired, drawn;
    vkCreateSemaphore(device, &semaphore_info, nullptr, &acquired);
    vkCreateSemaphore(device, &semaphore_info, nullptr, &drawn);

    std::uint32_t index = 0;
    // Waits without a time limit for an image index. The index can come back before the image is
    // free to write, which is why the submission also waits for acquired.
    vkAcquireNextImageKHR(device, chain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(commands, &begin);
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // One queue family both clears and presents, so no ownership passes between families.
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images[index];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Undefined as the old layout lets the driver drop the image's earlier contents, which is
    // harmless as the clear overwrites the whole image.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    // The stored value depends on the format chosen above: in an 8-bit UNORM format 0.5 becomes
    // about 128 (0.5 x 255 = 127.5), while an sRGB format encodes it to about 188.
    const VkClearColorValue grey{{0.5f, 0.5f, 0.5f, 1.0f}};
    vkCmdClearColorImage(commands, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &barrier.subresourceRange);
    // The same structure is reused, keeping its image and range. The first barrier was already
    // recorded with its own values, so changing them here doesn't affect it. An image must be in
    // the present layout before it is presented.
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // No access needs naming here, as the semaphore the presentation waits on makes the written
    // image visible to it.
    barrier.dstAccessMask = 0;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    vkEndCommandBuffer(commands);
    // The wait applies to the transfer stage because that is where the clear runs.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &drawn;
    // No fence is passed, as nothing is drawn after this frame; vkDeviceWaitIdle before the
    // tear-down is what waits for it.
    vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &drawn;
    present.swapchainCount = 1;
    present.pSwapchains = &chain;
    present.pImageIndices = &index;
    vkQueuePresentKHR(queue, &present);

    SDL_Event event;
    // Sleeps between events and discards all but the quit event, so no second picture is drawn.
    // SDL turns an interrupt or terminate signal into that same event, so both ways of closing
    // reach the tear-down. A failing wait ends the loop too.
    while (SDL_WaitEvent(&event) && event.type != SDL_QUIT) {
    }
    // The semaphores and the command buffer must not be destroyed while the GPU still uses them.
    // After this, children go before their parents: the swap chain before its device and surface,
    // the surface before the instance. Destroying the pool frees its command buffer.
    vkDeviceWaitIdle(device);
    vkDestroySemaphore(device, drawn, nullptr);
    vkDestroySemaphore(device, acquired, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroySwapchainKHR(device, chain, nullptr);
    vkDestroyDevice(device, nullptr);
    vkDestroySurfaceKHR(instance, surface, nullptr);
    vkDestroyInstance(instance, nullptr);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
