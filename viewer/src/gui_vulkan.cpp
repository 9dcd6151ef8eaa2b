// The Vulkan renderer: adapter enumeration and choice, device and swap chain, and the toolkit's
// Vulkan back-end drawing into the window.
#include <cstdint>
#include <optional>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/format.h>
#include <imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include "gui_renderer.h"

namespace gui {

// Draws the toolkit's frames into an SDL window through Vulkan. A renderer comes from
// make_vulkan_renderer, which runs init once: instance, surface, adapter, device, swap chain and
// toolkit back-end are made in that order, as each needs the ones before it. For each frame,
// new_frame has to come before render, because it replaces a swap chain that no longer fits the
// window. The two share the flag rebuild_: render sets it when the surface has changed, and the
// next new_frame acts on it. The destructor releases whatever was made, also after an init that
// stopped halfway.
std::string_view device_type_name(DeviceType type) {
    switch (type) {
    case DeviceType::Other: return "Other";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Cpu: return "Cpu";
    }
    return "Other";
}

namespace {

// The swap chain and the toolkit's back-end are both given this number, in init and again at a
// rebuild, so the two must stay equal. It is a lower bound: the swap chain may come out with more
// images, and wd_.ImageCount holds the real count.
constexpr std::uint32_t min_image_count = 2;

// The result is given as its number, so a device refused with VK_ERROR_INITIALIZATION_FAILED reads
// "creating the Vulkan device failed (VkResult -3)".
std::string vk_failure(std::string_view what, VkResult result) {
    return fmt::format("{} failed (VkResult {})", what, static_cast<int>(result));
}

DeviceType device_type(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    // Takes VK_PHYSICAL_DEVICE_TYPE_OTHER and also values that a newer driver may report and this
    // switch doesn't know.
    default: return DeviceType::Other;
    }
}

// Owns every Vulkan object it makes, but not the SDL window. The handles start as null and go back
// to null when released, which is how shut_down knows what there is to release.
class VulkanRenderer final : public Renderer {
public:
    ~VulkanRenderer() override { shut_down(); }

    std::expected<void, std::string> init(SDL_Window* window, const AdapterChooser& choose);
    void new_frame() override;
    void render(ImDrawData* data) override;
    // Textures from pictures are drawn by the OpenGL renderer only for now.
    ImTextureID set_rgb(std::string_view, std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) override {
        return nullptr;
    }
    // Nothing to do, as set_rgb keeps no picture.
    void remove(std::string_view) override {}

private:
    std::expected<void, std::string> upload_fonts();
    void rebuild_swap_chain();
    void shut_down();

    // Borrowed: it is asked for its drawable size at each new frame, so it must outlive the
    // renderer.
    SDL_Window* window_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    // One family that both draws and presents, so a single queue does all the work and the images
    // never change hands between families.
    std::uint32_t queue_family_ = 0;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    // The toolkit's helper structure: swap chain, render pass, the command pool, buffer and fence
    // of each image, and the semaphores.
    ImGui_ImplVulkanH_Window wd_;
    // Once set, the surface belongs to wd_ and is destroyed with it, no longer on its own.
    bool window_made_ = false;
    bool backend_ready_ = false;
    // The swap chain no longer fits the surface. While this is set, render draws nothing.
    bool rebuild_ = false;
};

std::expected<void, std::string> VulkanRenderer::init(SDL_Window* window, const AdapterChooser& choose) {
    window_ = window;
    unsigned int extension_count = 0;
    // Asked twice: first for the number of extensions, then, with room for them, for their names.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, nullptr)) {
        return std::unexpected(fmt::format("Vulkan is not available: {}", SDL_GetError()));
    }
    std::vector<const char*> extensions(extension_count);
    SDL_Vulkan_GetInstanceExtensions(window, &extension_count, extensions.data());

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Varnholt";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = extension_count;
    instance_info.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
        // A failed call leaves the handle undefined. Setting it to null keeps shut_down from
        // destroying something that was never made; the other failures below do the same.
        instance_ = VK_NULL_HANDLE;
        return std::unexpected(vk_failure("creating the Vulkan instance", r));
    }
    if (!SDL_Vulkan_CreateSurface(window, instance_, &surface_)) {
        surface_ = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("creating the Vulkan surface failed: {}", SDL_GetError()));
    }

    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count) vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    // The second call may report fewer devices than the first, and count then holds the number
    // really written. Without the cut, null handles would stay at the end.
    devices.resize(count);
    std::vector<Adapter> adapters;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        // The index is the device's place in devices. A chooser must hand it back unchanged, as
        // the device is looked up by it afterwards.
        adapters.push_back(Adapter{properties.deviceName, device_type(properties.deviceType), "Vulkan", i});
    }

    // The queue family that draws and presents to the surface, per device.
    auto present_family = [&](VkPhysicalDevice device) -> std::optional<std::uint32_t> {
        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(device, &families, properties.data());
        // The first family that can do both wins: if family 0 draws but can't present, 1 only
        // copies and 2 does both, the result is 2. A device that splits the two abilities over
        // separate families gives nothing.
        for (std::uint32_t f = 0; f < families; ++f) {
            VkBool32 presents = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(device, f, surface_, &presents);
            if ((properties[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) && presents == VK_TRUE) return f;
        }
        return std::nullopt;
    };
    // Refers to locals of init, so a chooser may call it only while it is choosing and must not
    // keep the pointer.
    SurfaceSupport support = [&](const Adapter& adapter) {
        return adapter.index < devices.size() && present_family(devices[adapter.index]).has_value();
    };
    // A chooser is called even with an empty list, so that it can word the error itself. Without
    // one the first adapter is taken unchecked, and the family lookup below finds out whether it
    // can present.
    std::expected<Adapter, std::string> chosen =
        choose ? choose(adapters, &support)
               : (adapters.empty() ? std::expected<Adapter, std::string>(std::unexpected("no graphics adapter"))
                                   : std::expected<Adapter, std::string>(adapters.front()));
    if (!chosen) return std::unexpected(chosen.error());
    physical_ = devices.at(chosen->index);
    auto family = present_family(physical_);
    if (!family) return std::unexpected(fmt::format("the graphics adapter {} can't draw into the window", chosen->name));
    queue_family_ = *family;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(physical_, &device_info, nullptr, &device_); r != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return std::unexpected(vk_failure("creating the Vulkan device", r));
    }
    vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

    // Room for 64 sets with one image sampler each. The flag lets sets be given back one at a time
    // instead of only with the whole pool.
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 64};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 64;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (VkResult r = vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_); r != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return std::unexpected(vk_failure("creating the descriptor pool", r));
    }

    wd_.Surface = surface_;
    // In order of preference. These are UNORM formats, so the toolkit's colours are written as
    // they are, without an sRGB conversion on the way.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8_UNORM,
                                VK_FORMAT_R8G8B8_UNORM};
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface_, formats, 4,
                                                              VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO is the one mode that Vulkan requires of every device that can present. It shows
    // pictures in step with the display, without tearing.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface_, modes, 1);
    int width = 0, height = 0;
    // The size in pixels, not in window units: on a display scaled by 2, a window of 1120 x 720
    // has a drawable of 2240 x 1440.
    SDL_Vulkan_GetDrawableSize(window, &width, &height);
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, width, height,
                                           min_image_count);
    // Set before the check, so that a failure here is also taken down through the helper, together
    // with the surface it now holds.
    window_made_ = true;
    if (wd_.Swapchain == VK_NULL_HANDLE) return std::unexpected(std::string("creating the swap chain failed"));

    ImGui_ImplVulkan_InitInfo init{};
    init.Instance = instance_;
    init.PhysicalDevice = physical_;
    init.Device = device_;
    init.QueueFamily = queue_family_;
    init.Queue = queue_;
    init.DescriptorPool = pool_;
    init.MinImageCount = min_image_count;
    init.ImageCount = wd_.ImageCount;
    init.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    if (!ImGui_ImplVulkan_Init(&init, wd_.RenderPass)) return std::unexpected(std::string("starting the Vulkan drawing failed"));
    backend_ready_ = true;
    return upload_fonts();
}

std::expected<void, std::string> VulkanRenderer::upload_fonts() {
    // Borrows the command buffer of the current frame, which is idle as nothing has been drawn
    // yet. This must therefore run before the first render.
    ImGui_ImplVulkanH_Frame& frame = wd_.Frames[wd_.FrameIndex];
    if (VkResult r = vkResetCommandPool(device_, frame.CommandPool, 0); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("preparing the font upload", r));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(frame.CommandBuffer, &begin);
    ImGui_ImplVulkan_CreateFontsTexture(frame.CommandBuffer);
    vkEndCommandBuffer(frame.CommandBuffer);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.CommandBuffer;
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("uploading the fonts", r));
    }
    // The submission has no fence, so waiting for the whole device is what tells that the copy is
    // done. Only then may the upload buffer be freed.
    vkDeviceWaitIdle(device_);
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    return {};
}

void VulkanRenderer::rebuild_swap_chain() {
    int width = 0, height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    // A swap chain can't have an empty size, which a minimized window may report. A pending
    // rebuild_ stays set, so the next new_frame tries again.
    if (width <= 0 || height <= 0) return;
    ImGui_ImplVulkan_SetMinImageCount(min_image_count);
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, queue_family_, nullptr, width, height,
                                           min_image_count);
    // The old index may lie beyond the frames of the new swap chain.
    wd_.FrameIndex = 0;
    rebuild_ = false;
}

void VulkanRenderer::new_frame() {
    int width = 0, height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    // The size is compared as well, since not every driver reports a resize through the results of
    // acquiring or presenting.
    if (rebuild_ || width != wd_.Width || height != wd_.Height) rebuild_swap_chain();
    ImGui_ImplVulkan_NewFrame();
}

void VulkanRenderer::render(ImDrawData* data) {
    if (data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0 || rebuild_) return;
    const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    wd_.ClearValue.color.float32[0] = clear.x;
    wd_.ClearValue.color.float32[1] = clear.y;
    wd_.ClearValue.color.float32[2] = clear.z;
    // Always opaque, whatever alpha the style's background has.
    wd_.ClearValue.color.float32[3] = 1.0f;

    // The semaphores have a counter of their own, because the image's index is known only after
    // the acquire, which already needs a semaphore to signal.
    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore complete = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &wd_.FrameIndex);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
        return;
    }
    if (r != VK_SUCCESS) return;
    ImGui_ImplVulkanH_Frame& frame = wd_.Frames[wd_.FrameIndex];
    // The commands last recorded for this image may still be running, and their pool may not be
    // reset before they end. The helper creates the fences signalled, so the first wait for each
    // returns at once.
    vkWaitForFences(device_, 1, &frame.Fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device_, 1, &frame.Fence);
    vkResetCommandPool(device_, frame.CommandPool, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(frame.CommandBuffer, &begin);
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = wd_.RenderPass;
    pass.framebuffer = frame.Framebuffer;
    pass.renderArea.extent.width = static_cast<std::uint32_t>(wd_.Width);
    pass.renderArea.extent.height = static_cast<std::uint32_t>(wd_.Height);
    pass.clearValueCount = 1;
    pass.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(frame.CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(data, frame.CommandBuffer);
    vkCmdEndRenderPass(frame.CommandBuffer);
    vkEndCommandBuffer(frame.CommandBuffer);
    // Only the writing of colours waits for the image to be free; the vertex work before it may
    // start earlier.
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &complete;
    if (vkQueueSubmit(queue_, 1, &submit, frame.Fence) != VK_SUCCESS) return;

    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &complete;
    present.swapchainCount = 1;
    present.pSwapchains = &wd_.Swapchain;
    present.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(queue_, &present);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        // Only noted here: the next new_frame makes the new swap chain before the toolkit begins
        // its frame.
        rebuild_ = true;
        return;
    }
    // With three images the index runs 0, 1, 2, 0.
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
}

// Takes things down in the reverse of their making, after the device has gone idle, as nothing may
// be destroyed while the GPU still uses it. Each step checks its handle or flag, so it works from
// any point at which init stopped.
void VulkanRenderer::shut_down() {
    if (device_ != VK_NULL_HANDLE) vkDeviceWaitIdle(device_);
    if (backend_ready_) ImGui_ImplVulkan_Shutdown();
    backend_ready_ = false;
    if (window_made_) {
        // Destroys the swap chain, its frames and the surface.
        ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
        window_made_ = false;
        surface_ = VK_NULL_HANDLE;
    }
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
    pool_ = VK_NULL_HANDLE;
    if (device_ != VK_NULL_HANDLE) vkDestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
    // Reached with a surface only when init stopped before the swap chain was made, for example
    // when no adapter was usable.
    if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
}

}  // namespace

std::expected<std::unique_ptr<Renderer>, std::string> make_vulkan_renderer(SDL_Window* window,
                                                                           const AdapterChooser& choose) {
    auto renderer = std::make_unique<VulkanRenderer>();
    // On an error the half-made renderer is destroyed on return, and its destructor releases what
    // init had made so far.
    if (auto ready = renderer->init(window, choose); !ready) return std::unexpected(ready.error());
    return renderer;
}

}  // namespace gui
