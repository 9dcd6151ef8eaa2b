// The Vulkan renderer: adapter enumeration and choice, device and swap chain, and our own drawing
// of the toolkit's lists with one pipeline, per-frame vertex and index buffers and a descriptor set
// per texture (the font atlas is one of them).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include "applog.h"
#include "gui/fonts.h"
#include "gui/renderer.h"
#include "gui/vulkan.h"
#include "gui/vulkan_shared_images.h"

// SPIR-V of viewer/shaders/gui.vert and gui.frag, compiled at build time.
#include "gui_frag.h"
#include "gui_vert.h"

namespace gui {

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

// Frames the CPU prepares while the GPU still draws earlier ones.
constexpr std::uint32_t frames_in_flight = 2;

static_assert(sizeof(VkDescriptorSet) == sizeof(ImTextureID), "a descriptor set serves as the texture id");

DeviceType device_type(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
    }
}

// The swap chain's format: plain 8-bit BGRA or RGBA (the toolkit's colours are not gamma-corrected),
// else what the surface offers first.
VkSurfaceFormatKHR choose_format(const std::vector<VkSurfaceFormatKHR>& formats) {
    for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
        for (const VkSurfaceFormatKHR& format : formats) {
            if (format.format == wanted && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return format;
        }
    }
    if (formats.empty() || (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED)) {
        return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    }
    return formats.front();
}

// Whether every extension of `names` is among those `offered`.
bool offers_all(std::span<const VkExtensionProperties> offered, std::span<const char* const> names) {
    return std::all_of(names.begin(), names.end(), [&](const char* name) {
        return std::any_of(offered.begin(), offered.end(),
                           [&](const VkExtensionProperties& e) { return std::string_view(e.extensionName) == name; });
    });
}

class VulkanRenderer final : public Renderer {
public:
    ~VulkanRenderer() override { shut_down(); }

    std::expected<void, std::string> init(SDL_Window* window, const AdapterChooser& choose);
    void new_frame() override;
    std::expected<void, std::string> render(ImDrawData* data) override;
    void present_again() override { present_again_ = true; }
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb) override {
        if (!open_frame()) return nullptr;
        return textures_->set_rgb(name, width, height, rgb);
    }
    void remove(std::string_view name) override {
        if (textures_) textures_->remove(name);
    }
    ImTextureID set_font_atlas(std::size_t index, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> alpha) override {
        if (!open_frame()) return nullptr;
        return textures_->set_font(index, width, height, alpha);
    }
    std::expected<void, std::string> start_toolkit() override { return upload_fonts(); }

private:
    // What one frame in flight owns.
    struct Slot {
        VkCommandPool pool = VK_NULL_HANDLE;
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        VkSemaphore acquired = VK_NULL_HANDLE;
        VulkanBuffer vertices, indices;
        std::uint64_t serial = 0;  // of its last submission; 0 before the first
    };

    std::expected<void, std::string> choose_device(const AdapterChooser& choose);
    std::expected<void, std::string> make_render_pass();
    std::expected<void, std::string> make_pipeline();
    std::expected<void, std::string> make_slots();
    std::expected<void, std::string> upload_fonts();
    // The draws that have the driver compile before the frames that need it (see warm_up).
    std::expected<void, std::string> warm_up();
    void warm_up_pictures();
    bool make_warm_target();
    std::expected<void, std::string> warm_draw(VkPipeline pipeline, ImTextureID texture);
    // (Re)creates the swap chain for the window's drawable size; does nothing while it is empty.
    std::expected<void, std::string> build_swap_chain();
    std::expected<void, std::string> build_shared_images(VkExtent2D extent);
    // Views and framebuffers of the window's images.
    std::expected<void, std::string> make_window_views(const std::vector<VkImage>& images, VkExtent2D extent);
    void drop_swap_chain_images();
    bool has_window_images() const { return swap_chain_ != VK_NULL_HANDLE || !framebuffers_.empty(); }
    // Chooses between the swap chain and images shared with the X server (see VulkanSharedImages).
    void choose_presentation();
    // Opens the frame being prepared (waiting for its slot's previous frame); false once failed.
    bool open_frame();
    std::string fail(std::string text);
    // Presents swap chain image `image`, drawn, telling the driver which rectangles changed when
    // `news` (if not null) holds them.
    std::expected<void, std::string> present_swap_chain_image(std::uint32_t image, const std::vector<PixelRect>* news);
    // Clears `area` (the whole image when empty) where no opaque picture of the frame covers it.
    void clear_uncovered(const FrameContent& content, std::span<const PixelRect> area, VkCommandBuffer commands);
    void draw(ImDrawData* data, const FrameContent& content, std::span<const PixelRect> area, Slot& slot,
              VkCommandBuffer commands);
    void set_up_drawing(ImDrawData* data, VkExtent2D target, Slot& slot, VkCommandBuffer commands);
    bool fit_buffer(VulkanBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage);
    void shut_down();

    SDL_Window* window_ = nullptr;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    VulkanDevice device_;
    std::uint32_t queue_family_ = 0;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkSurfaceFormatKHR format_{};
    VkRenderPass render_pass_ = VK_NULL_HANDLE;  // redraws the whole image
    VkRenderPass kept_pass_ = VK_NULL_HANDLE;    // keeps the image's pixels outside the ones redrawn
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline pipeline_ = VK_NULL_HANDLE;         // blends
    VkPipeline opaque_pipeline_ = VK_NULL_HANDLE;  // writes opaque pictures without blending
    std::unique_ptr<VulkanTextures> textures_;
    std::array<Slot, frames_in_flight> slots_;
    std::uint32_t slot_ = 0;
    std::uint64_t completed_ = 0;

    VkSwapchainKHR swap_chain_ = VK_NULL_HANDLE;
    // In place of the swap chain, on a CPU adapter whose driver reaches the window only through
    // the X socket; with the layout the window's images are kept in between frames.
    bool host_memory_ = false;  // the device imports host memory (its extensions are enabled)
    std::unique_ptr<VulkanSharedImages> shared_;
    VkImageLayout window_layout_ = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkExtent2D extent_{};
    int built_width_ = 0, built_height_ = 0;  // the drawable size the swap chain was made for
    std::vector<VkImageView> views_;
    std::vector<VkFramebuffer> framebuffers_;
    // Signalled when an image's drawing is done, waited for by its presentation: one per image, kept
    // until the end (presentation may still hold one when the swap chain is rebuilt).
    std::vector<VkSemaphore> render_done_;
    bool rebuild_ = false;
    // What each window image holds (none: nothing known), and what the window shows: a frame that
    // draws what it shows already is not presented, one that changes a part of an image is drawn
    // there only.
    std::vector<std::optional<FrameContent>> held_;
    std::optional<FrameContent> shown_;
    bool present_again_ = true;
    bool incremental_present_ = false;  // the changed rectangles are given to the presentation
    // The small image the warm-ups draw into, kept until the end.
    static constexpr std::uint32_t warm_side = 8;
    static constexpr std::string_view warm_picture_name = "\x01warm-up picture";
    bool pictures_warmed_ = false;
    VkImage warm_image_ = VK_NULL_HANDLE;
    VkDeviceMemory warm_memory_ = VK_NULL_HANDLE;
    VkImageView warm_view_ = VK_NULL_HANDLE;
    VkFramebuffer warm_framebuffer_ = VK_NULL_HANDLE;
    std::optional<std::string> failed_;
    bool warned_buffers_ = false;
    bool imgui_backend_ = false;
};

std::expected<void, std::string> VulkanRenderer::init(SDL_Window* window, const AdapterChooser& choose) {
    window_ = window;
    unsigned int extension_count = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(window, &extension_count, nullptr)) {
        return std::unexpected(fmt::format("Vulkan is not available: {}", SDL_GetError()));
    }
    std::vector<const char*> extensions(extension_count);
    SDL_Vulkan_GetInstanceExtensions(window, &extension_count, extensions.data());
    // What images shared with the X server need of the instance, where it is offered.
    std::uint32_t offered_count = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &offered_count, nullptr);
    std::vector<VkExtensionProperties> offered(offered_count);
    if (offered_count) vkEnumerateInstanceExtensionProperties(nullptr, &offered_count, offered.data());
    offered.resize(offered_count);
    if (offers_all(offered, VulkanSharedImages::instance_extensions)) {
        for (const char* name : VulkanSharedImages::instance_extensions) {
            const bool asked = std::any_of(extensions.begin(), extensions.end(),
                                           [&](const char* had) { return std::string_view(had) == name; });
            if (!asked) extensions.push_back(name);
        }
    }

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Varnholt";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    instance_info.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
        instance_ = VK_NULL_HANDLE;
        return std::unexpected(vk_failure("creating the Vulkan instance", r));
    }
    if (!SDL_Vulkan_CreateSurface(window, instance_, &surface_)) {
        surface_ = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("creating the Vulkan surface failed: {}", SDL_GetError()));
    }
    if (auto chosen = choose_device(choose); !chosen) return chosen;
    choose_presentation();
    if (!shared_) {
        std::uint32_t count = 0;
        vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical, surface_, &count, nullptr);
        std::vector<VkSurfaceFormatKHR> formats(count);
        if (count) vkGetPhysicalDeviceSurfaceFormatsKHR(device_.physical, surface_, &count, formats.data());
        formats.resize(count);
        format_ = choose_format(formats);
    }

    textures_ = std::make_unique<VulkanTextures>(device_, frames_in_flight);
    if (auto ready = textures_->init(); !ready) return ready;
    // The warm-up goes first, so that the driver compiles while the rest of the start goes on.
    for (auto step : {&VulkanRenderer::make_render_pass, &VulkanRenderer::make_pipeline, &VulkanRenderer::make_slots,
                      &VulkanRenderer::warm_up, &VulkanRenderer::build_swap_chain}) {
        if (auto done = (this->*step)(); !done) return done;
    }
    if (!has_window_images()) return std::unexpected(std::string("creating the swap chain failed: the window has no size"));
    return {};
}

void VulkanRenderer::choose_presentation() {
    if (!host_memory_) return;
    std::string why;
    shared_ = VulkanSharedImages::open(instance_, device_, window_, &why);
    if (!shared_) {
        applog::info("the window's pictures go through the graphics driver: {}", why);
        return;
    }
    format_ = {VulkanSharedImages::format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    window_layout_ = VulkanSharedImages::layout;
    applog::info("the window's pictures go through memory shared with the X server");
}

std::expected<void, std::string> VulkanRenderer::choose_device(const AdapterChooser& choose) {
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    if (count) vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    devices.resize(count);
    std::vector<Adapter> adapters;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        adapters.push_back(Adapter{properties.deviceName, device_type(properties.deviceType), "Vulkan", i});
    }

    // The queue family that draws and presents to the surface, per device.
    auto present_family = [&](VkPhysicalDevice device) -> std::optional<std::uint32_t> {
        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(device, &families, nullptr);
        std::vector<VkQueueFamilyProperties> properties(families);
        vkGetPhysicalDeviceQueueFamilyProperties(device, &families, properties.data());
        for (std::uint32_t f = 0; f < families; ++f) {
            VkBool32 presents = VK_FALSE;
            vkGetPhysicalDeviceSurfaceSupportKHR(device, f, surface_, &presents);
            if ((properties[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) && presents == VK_TRUE) return f;
        }
        return std::nullopt;
    };
    SurfaceSupport support = [&](const Adapter& adapter) {
        return adapter.index < devices.size() && present_family(devices[adapter.index]).has_value();
    };
    std::expected<Adapter, std::string> chosen =
        choose ? choose(adapters, &support)
               : (adapters.empty() ? std::expected<Adapter, std::string>(std::unexpected("no graphics adapter"))
                                   : std::expected<Adapter, std::string>(adapters.front()));
    if (!chosen) return std::unexpected(chosen.error());
    device_.physical = devices.at(chosen->index);
    auto family = present_family(device_.physical);
    if (!family) return std::unexpected(fmt::format("the graphics adapter {} can't draw into the window", chosen->name));
    queue_family_ = *family;
    vkGetPhysicalDeviceMemoryProperties(device_.physical, &device_.memory);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device_.physical, &properties);
    device_.limits = properties.limits;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = queue_family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // Presentation told which rectangles changed copies only those, where the adapter offers it.
    std::uint32_t offered = 0;
    vkEnumerateDeviceExtensionProperties(device_.physical, nullptr, &offered, nullptr);
    std::vector<VkExtensionProperties> extensions(offered);
    if (offered) vkEnumerateDeviceExtensionProperties(device_.physical, nullptr, &offered, extensions.data());
    const char* const incremental[] = {VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME};
    incremental_present_ = offers_all(extensions, incremental);
    std::array<const char*, 2 + VulkanSharedImages::device_extensions.size()> device_extensions{};
    std::uint32_t enabled = 0;
    device_extensions[enabled++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (incremental_present_) device_extensions[enabled++] = VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME;
    // A CPU adapter may draw into memory shared with the X server (choose_presentation).
    host_memory_ = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
                   offers_all(extensions, VulkanSharedImages::device_extensions);
    if (host_memory_) {
        for (const char* name : VulkanSharedImages::device_extensions) device_extensions[enabled++] = name;
    }
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = enabled;
    device_info.ppEnabledExtensionNames = device_extensions.data();
    if (VkResult r = vkCreateDevice(device_.physical, &device_info, nullptr, &device_.device); r != VK_SUCCESS) {
        device_.device = VK_NULL_HANDLE;
        return std::unexpected(vk_failure("creating the Vulkan device", r));
    }
    vkGetDeviceQueue(device_.device, queue_family_, 0, &queue_);
    return {};
}

std::expected<void, std::string> VulkanRenderer::make_render_pass() {
    // Two passes over the window's image, compatible with each other: one that redraws it whole
    // (what it held is of no use) and one that keeps what it holds around the pixels redrawn. Both
    // clear only where they must (clear_uncovered), never under an opaque picture.
    struct Pass {
        VkRenderPass* made;
        VkAttachmentLoadOp load;
        VkImageLayout initial;
    };
    for (const Pass& pass : {Pass{&render_pass_, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED},
                             Pass{&kept_pass_, VK_ATTACHMENT_LOAD_OP_LOAD, window_layout_}}) {
        VkAttachmentDescription colour{};
        colour.format = format_.format;
        colour.samples = VK_SAMPLE_COUNT_1_BIT;
        colour.loadOp = pass.load;
        colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        colour.initialLayout = pass.initial;
        colour.finalLayout = window_layout_;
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
        dependencies[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        // Images shared with the X server are read by it as host memory once the frame's fence
        // is signalled.
        dependencies[1].srcSubpass = 0;
        dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
        dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        dependencies[1].dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
        dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        dependencies[1].dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        VkRenderPassCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
        info.attachmentCount = 1;
        info.pAttachments = &colour;
        info.subpassCount = 1;
        info.pSubpasses = &subpass;
        info.dependencyCount = shared_ ? 2 : 1;
        info.pDependencies = dependencies;
        if (VkResult r = vkCreateRenderPass(device_.device, &info, nullptr, pass.made); r != VK_SUCCESS) {
            *pass.made = VK_NULL_HANDLE;
            return std::unexpected(vk_failure("creating the render pass", r));
        }
    }
    return {};
}

std::expected<void, std::string> VulkanRenderer::make_pipeline() {
    auto module = [&](const std::uint32_t* code, std::size_t bytes) {
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = bytes;
        info.pCode = code;
        VkShaderModule made = VK_NULL_HANDLE;
        if (vkCreateShaderModule(device_.device, &info, nullptr, &made) != VK_SUCCESS) made = VK_NULL_HANDLE;
        return made;
    };
    VkShaderModule vertex = module(gui_vert_code, sizeof gui_vert_code);
    VkShaderModule fragment = module(gui_frag_code, sizeof gui_frag_code);
    auto done = [&](std::expected<void, std::string> result) {
        if (vertex != VK_NULL_HANDLE) vkDestroyShaderModule(device_.device, vertex, nullptr);
        if (fragment != VK_NULL_HANDLE) vkDestroyShaderModule(device_.device, fragment, nullptr);
        return result;
    };
    if (vertex == VK_NULL_HANDLE || fragment == VK_NULL_HANDLE) {
        return done(std::unexpected(std::string("creating the shaders failed")));
    }

    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
    VkDescriptorSetLayout set_layout = textures_->set_layout();
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (VkResult r = vkCreatePipelineLayout(device_.device, &layout, nullptr, &pipeline_layout_); r != VK_SUCCESS) {
        pipeline_layout_ = VK_NULL_HANDLE;
        return done(std::unexpected(vk_failure("creating the pipeline layout", r)));
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
    stages[1].pName = "main";

    VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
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
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Straight alpha blending of the colour; the alpha channel accumulates coverage.
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    // Opaque pictures are written as they are: blending them would give the same colours.
    VkPipelineColorBlendAttachmentState opaque = blend;
    opaque.blendEnable = VK_FALSE;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    VkPipelineDepthStencilStateCreateInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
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
    info.layout = pipeline_layout_;
    info.renderPass = render_pass_;
    info.subpass = 0;
    for (auto [made, colour] : {std::pair{&pipeline_, &blend}, std::pair{&opaque_pipeline_, &opaque}}) {
        blending.pAttachments = colour;
        if (VkResult r = vkCreateGraphicsPipelines(device_.device, VK_NULL_HANDLE, 1, &info, nullptr, made);
            r != VK_SUCCESS) {
            *made = VK_NULL_HANDLE;
            return done(std::unexpected(vk_failure("creating the drawing pipeline", r)));
        }
    }
    return done({});
}

std::expected<void, std::string> VulkanRenderer::make_slots() {
    for (Slot& slot : slots_) {
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool.queueFamilyIndex = queue_family_;
        if (VkResult r = vkCreateCommandPool(device_.device, &pool, nullptr, &slot.pool); r != VK_SUCCESS) {
            slot.pool = VK_NULL_HANDLE;
            return std::unexpected(vk_failure("creating a command pool", r));
        }
        VkCommandBufferAllocateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer.commandPool = slot.pool;
        buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer.commandBufferCount = 1;
        if (VkResult r = vkAllocateCommandBuffers(device_.device, &buffer, &slot.commands); r != VK_SUCCESS) {
            return std::unexpected(vk_failure("allocating a command buffer", r));
        }
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        if (VkResult r = vkCreateFence(device_.device, &fence, nullptr, &slot.fence); r != VK_SUCCESS) {
            slot.fence = VK_NULL_HANDLE;
            return std::unexpected(vk_failure("creating a fence", r));
        }
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        if (VkResult r = vkCreateSemaphore(device_.device, &semaphore, nullptr, &slot.acquired); r != VK_SUCCESS) {
            slot.acquired = VK_NULL_HANDLE;
            return std::unexpected(vk_failure("creating a semaphore", r));
        }
    }
    return {};
}

std::expected<void, std::string> VulkanRenderer::upload_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    if (!open_frame()) return std::unexpected(*failed_);
    // Staged now, copied with the first frame's commands.
    auto upload = [this](std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha) {
        return set_font_atlas(index, width, height, alpha);
    };
    if (!upload_atlas(*io.Fonts, 0, upload)) return std::unexpected(std::string("uploading the fonts failed"));
    io.BackendRendererName = "varnholt-vulkan";
    // Draw commands may start at a vertex offset, so lists of more than 64K vertices keep 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    imgui_backend_ = true;
    return {};
}

std::expected<void, std::string> VulkanRenderer::warm_up() {
    // A driver that compiles its shaders for the state of their first draw (the software adapter
    // does) compiles them for this draw of one triangle into a small image of the window's format,
    // on its own thread while the window's start goes on, instead of while the first frame is
    // drawn. It samples a small stand-in of the toolkit's font atlas: the same kind of texture
    // (one channel, a width that is a power of two and a height that isn't, as the fonts' atlases
    // are made), which the atlas replaces once it is there. Without the warm-up (it couldn't be
    // prepared) the first frame compiles.
    if (!make_warm_target()) return {};
    const std::uint8_t white_column[] = {0xFF, 0xFF, 0xFF};
    // Only a device that can't draw any more fails the start.
    if (auto done = warm_draw(pipeline_, set_font_atlas(0, 1, 3, white_column)); !done && failed_) return done;
    return {};
}

void VulkanRenderer::warm_up_pictures() {
    // The same for the first picture (a remote screen, a recording): drawn opaque, from a texture
    // of four channels whose sides are no powers of two. Done once the window shows its first
    // frame, so that it delays nothing of the start, and the first picture then appears without
    // the compiling, which would hold the frames after it back.
    pictures_warmed_ = true;
    if (warm_framebuffer_ == VK_NULL_HANDLE || opaque_pipeline_ == VK_NULL_HANDLE) return;
    const std::uint8_t grey[3 * 3 * 3] = {};
    if (auto done = warm_draw(opaque_pipeline_, set_rgb(warm_picture_name, 3, 3, grey)); !done) return;
    // It goes once the warm-up has been drawn.
    remove(warm_picture_name);
}

bool VulkanRenderer::make_warm_target() {
    constexpr std::uint32_t side = warm_side;
    const VkImageCreateInfo info = image_2d_info(format_.format, {side, side}, VK_IMAGE_TILING_OPTIMAL,
                                                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_LAYOUT_UNDEFINED);
    if (vkCreateImage(device_.device, &info, nullptr, &warm_image_) != VK_SUCCESS) {
        warm_image_ = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device_.device, warm_image_, &needs);
    const auto type = image_memory_type(device_.memory, needs.memoryTypeBits);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type.value_or(0);
    if (!type || vkAllocateMemory(device_.device, &allocate, nullptr, &warm_memory_) != VK_SUCCESS) {
        warm_memory_ = VK_NULL_HANDLE;
        return false;
    }
    if (vkBindImageMemory(device_.device, warm_image_, warm_memory_, 0) != VK_SUCCESS) return false;
    const VkImageViewCreateInfo view = colour_view_info(warm_image_, format_.format);
    if (vkCreateImageView(device_.device, &view, nullptr, &warm_view_) != VK_SUCCESS) {
        warm_view_ = VK_NULL_HANDLE;
        return false;
    }
    const VkFramebufferCreateInfo framebuffer = framebuffer_info(render_pass_, warm_view_, {side, side});
    if (vkCreateFramebuffer(device_.device, &framebuffer, nullptr, &warm_framebuffer_) != VK_SUCCESS) {
        warm_framebuffer_ = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

std::expected<void, std::string> VulkanRenderer::warm_draw(VkPipeline pipeline, ImTextureID texture) {
    constexpr std::uint32_t side = warm_side;
    // Drawn by a frame of its own, which opens with the next serial.
    const VkDescriptorSet sampled = textures_->use(texture);
    Slot& slot = slots_[slot_];
    if (sampled == VK_NULL_HANDLE || !open_frame() ||
        !fit_buffer(slot.vertices, 3 * sizeof(ImDrawVert), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !fit_buffer(slot.indices, 3 * sizeof(ImDrawIdx), VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
        return std::unexpected(std::string("the warm-up couldn't be prepared"));
    }
    const ImVec2 middle(0.5f, 0.5f);
    const ImDrawVert triangle[3] = {{{0, 0}, middle, IM_COL32_WHITE}, {{side, 0}, middle, IM_COL32_WHITE},
                                    {{0, side}, middle, IM_COL32_WHITE}};
    const ImDrawIdx order[3] = {0, 1, 2};
    std::memcpy(slot.vertices.mapped, triangle, sizeof triangle);
    std::memcpy(slot.indices.mapped, order, sizeof order);
    const std::unexpected<std::string> not_recorded(std::string("the warm-up couldn't be recorded"));

    if (vkResetCommandPool(device_.device, slot.pool, 0) != VK_SUCCESS) return not_recorded;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(slot.commands, &begin) != VK_SUCCESS) return not_recorded;
    textures_->record_uploads(slot.commands);
    VkClearValue clear{};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = render_pass_;
    pass.framebuffer = warm_framebuffer_;
    pass.renderArea.extent = {side, side};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    vkCmdBeginRenderPass(slot.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImDrawData data;
    data.DisplaySize = ImVec2(float(side), float(side));
    set_up_drawing(&data, {side, side}, slot, slot.commands);
    if (pipeline != pipeline_) vkCmdBindPipeline(slot.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(slot.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &sampled, 0, nullptr);
    const VkRect2D scissor{{0, 0}, {side, side}};
    vkCmdSetScissor(slot.commands, 0, 1, &scissor);
    vkCmdDrawIndexed(slot.commands, 3, 1, 0, 0, 0);
    vkCmdEndRenderPass(slot.commands);
    if (vkEndCommandBuffer(slot.commands) != VK_SUCCESS) return not_recorded;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commands;
    if (vkResetFences(device_.device, 1, &slot.fence) != VK_SUCCESS) return not_recorded;
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, slot.fence); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("drawing the warm-up", r)));
    }
    slot.serial = textures_->end_frame();
    slot_ = (slot_ + 1) % frames_in_flight;
    return {};
}

std::expected<void, std::string> VulkanRenderer::build_swap_chain() {
    int width = 0, height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    if (width <= 0 || height <= 0) return {};
    if (shared_) {
        if (auto built = build_shared_images({std::uint32_t(width), std::uint32_t(height)}); !built) return built;
        built_width_ = width;
        built_height_ = height;
        return {};
    }
    VkSurfaceCapabilitiesKHR caps;
    if (VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device_.physical, surface_, &caps); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("reading the window surface", r)));
    }
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == UINT32_MAX) {
        extent.width = std::clamp(static_cast<std::uint32_t>(width), caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height =
            std::clamp(static_cast<std::uint32_t>(height), caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // An empty surface (a minimised window) gets a swap chain once it has a size again.
    if (extent.width == 0 || extent.height == 0) return {};
    std::uint32_t images = caps.minImageCount + 1;
    if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    for (VkCompositeAlphaFlagBitsKHR candidate :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
          VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
        if (caps.supportedCompositeAlpha & candidate) {
            alpha = candidate;
            break;
        }
    }

    // Nothing may still draw into the old images (the first swap chain has none: the warm-up may
    // still be compiling, and isn't waited for).
    if (swap_chain_ != VK_NULL_HANDLE) {
        if (VkResult r = vkDeviceWaitIdle(device_.device); r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("waiting for the graphics device", r)));
        }
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface_;
    info.minImageCount = images;
    info.imageFormat = format_.format;
    info.imageColorSpace = format_.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;  // always offered
    info.clipped = VK_TRUE;
    info.oldSwapchain = swap_chain_;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(device_.device, &info, nullptr, &made);
    drop_swap_chain_images();
    if (swap_chain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device_.device, swap_chain_, nullptr);
    swap_chain_ = VK_NULL_HANDLE;
    if (r != VK_SUCCESS) return std::unexpected(fail(vk_failure("creating the swap chain", r)));
    swap_chain_ = made;
    extent_ = extent;
    built_width_ = width;
    built_height_ = height;
    rebuild_ = false;

    std::uint32_t count = 0;
    vkGetSwapchainImagesKHR(device_.device, swap_chain_, &count, nullptr);
    std::vector<VkImage> swap_images(count);
    vkGetSwapchainImagesKHR(device_.device, swap_chain_, &count, swap_images.data());
    swap_images.resize(count);
    if (auto made_views = make_window_views(swap_images, extent); !made_views) return made_views;
    while (render_done_.size() < count) {
        VkSemaphoreCreateInfo semaphore{};
        semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkSemaphore made_semaphore = VK_NULL_HANDLE;
        if (VkResult made_r = vkCreateSemaphore(device_.device, &semaphore, nullptr, &made_semaphore);
            made_r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("creating a semaphore", made_r)));
        }
        render_done_.push_back(made_semaphore);
    }
    return {};
}

std::expected<void, std::string> VulkanRenderer::build_shared_images(VkExtent2D extent) {
    // The frames draw into an image only once the one before is complete (render waits for each):
    // two are enough for the X server to read one while the next is drawn.
    constexpr std::uint32_t count = 2;
    if (has_window_images()) {
        if (VkResult r = vkDeviceWaitIdle(device_.device); r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("waiting for the graphics device", r)));
        }
    }
    drop_swap_chain_images();
    auto images = shared_->build(extent, count);
    if (!images) return std::unexpected(fail(images.error()));
    extent_ = extent;
    rebuild_ = false;
    return make_window_views(*images, extent);
}

std::expected<void, std::string> VulkanRenderer::make_window_views(const std::vector<VkImage>& images,
                                                                    VkExtent2D extent) {
    // New images hold nothing yet, and the window's pixels are to be presented anew.
    held_.assign(images.size(), std::nullopt);
    present_again_ = true;
    for (VkImage image : images) {
        const VkImageViewCreateInfo view = colour_view_info(image, format_.format);
        VkImageView made_view = VK_NULL_HANDLE;
        if (VkResult made_r = vkCreateImageView(device_.device, &view, nullptr, &made_view); made_r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("creating a window image view", made_r)));
        }
        views_.push_back(made_view);
        const VkFramebufferCreateInfo framebuffer = framebuffer_info(render_pass_, made_view, extent);
        VkFramebuffer made_framebuffer = VK_NULL_HANDLE;
        if (VkResult made_r = vkCreateFramebuffer(device_.device, &framebuffer, nullptr, &made_framebuffer);
            made_r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("creating a framebuffer", made_r)));
        }
        framebuffers_.push_back(made_framebuffer);
    }
    return {};
}

void VulkanRenderer::drop_swap_chain_images() {
    for (VkFramebuffer framebuffer : framebuffers_) vkDestroyFramebuffer(device_.device, framebuffer, nullptr);
    framebuffers_.clear();
    for (VkImageView view : views_) vkDestroyImageView(device_.device, view, nullptr);
    views_.clear();
}

std::string VulkanRenderer::fail(std::string text) {
    if (!failed_) {
        applog::warn("Vulkan drawing stopped: {}", text);
        failed_ = text;
    }
    return *failed_;
}

bool VulkanRenderer::open_frame() {
    if (failed_ || !textures_) return false;
    if (textures_->frame_open()) return true;
    Slot& slot = slots_[slot_];
    if (slot.serial != 0) {
        if (VkResult r = vkWaitForFences(device_.device, 1, &slot.fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
            fail(vk_failure("waiting for a frame", r));
            return false;
        }
        completed_ = std::max(completed_, slot.serial);
    }
    textures_->begin_frame(slot_, completed_);
    return true;
}

void VulkanRenderer::new_frame() {
    if (failed_) return;
    int width = 0, height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    if (rebuild_ || !has_window_images() || width != built_width_ || height != built_height_) {
        (void)build_swap_chain();
    }
    open_frame();
}

std::expected<void, std::string> VulkanRenderer::render(ImDrawData* data) {
    if (!open_frame()) return std::unexpected(failed_ ? *failed_ : std::string("the renderer is not ready"));
    if (rebuild_ || !has_window_images()) {
        if (auto built = build_swap_chain(); !built) return built;
    }
    // Without a swap chain (an empty window) nothing is drawn; staged pictures wait for the next frame.
    if (!has_window_images() || data == nullptr || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) {
        return {};
    }
    FrameContent content = describe(*data, int(extent_.width), int(extent_.height),
                                    [this](ImTextureID id) { return textures_->state(id); });
    // The window shows this frame already: nothing is drawn (staged pictures wait for a frame that
    // draws them).
    if (!present_again_ && !show_pending() && shown_) {
        if (auto changed = changes(*shown_, content); changed && changed->empty()) return {};
    }

    Slot& slot = slots_[slot_];
    std::uint32_t image = 0;
    VkResult r = VK_SUCCESS;
    if (shared_) {
        auto acquired = shared_->acquire();
        if (!acquired) return std::unexpected(fail(acquired.error()));
        image = *acquired;
    } else {
        r = vkAcquireNextImageKHR(device_.device, swap_chain_, UINT64_MAX, slot.acquired, VK_NULL_HANDLE, &image);
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        rebuild_ = true;
        return {};
    }
    // A suboptimal image is still acquired (its semaphore will be signalled): draw it, then rebuild.
    if (r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
    } else if (r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("getting the next window image", r)));
    }
    // Only the pixels that differ from what the image holds are drawn, unless they are nearly all.
    std::optional<std::vector<PixelRect>> changed;
    if (image < held_.size() && held_[image]) changed = changes(*held_[image], content);
    if (changed) {
        long long area = 0;
        for (const PixelRect& rect : *changed) area += rect.area();
        if (area * 10 > static_cast<long long>(extent_.width) * extent_.height * 9) changed.reset();
    }
    // Until the frame is drawn, the image holds nothing known.
    if (image < held_.size()) held_[image].reset();

    if (r = vkResetCommandPool(device_.device, slot.pool, 0); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("resetting the frame's commands", r)));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (r = vkBeginCommandBuffer(slot.commands, &begin); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("recording the frame", r)));
    }
    textures_->record_uploads(slot.commands);

    const std::span<const PixelRect> area = changed ? std::span<const PixelRect>(*changed) : std::span<const PixelRect>();
    PixelRect bounds{0, 0, int(extent_.width), int(extent_.height)};
    if (changed) {
        bounds = {};
        for (const PixelRect& rect : *changed) bounds = unite(bounds, rect);
    }
    // An image whose pixels all stay needs no pass.
    if (!bounds.empty()) {
        VkRenderPassBeginInfo pass{};
        pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        pass.renderPass = changed ? kept_pass_ : render_pass_;
        pass.framebuffer = framebuffers_.at(image);
        pass.renderArea.offset = {bounds.x0, bounds.y0};
        pass.renderArea.extent = {std::uint32_t(bounds.x1 - bounds.x0), std::uint32_t(bounds.y1 - bounds.y0)};
        vkCmdBeginRenderPass(slot.commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
        clear_uncovered(content, area, slot.commands);
        draw(data, content, area, slot, slot.commands);
        vkCmdEndRenderPass(slot.commands);
    }
    if (r = vkEndCommandBuffer(slot.commands); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("recording the frame", r)));
    }

    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    // Shared images are free to draw once acquired, and shown once the fence says they are drawn.
    submit.waitSemaphoreCount = shared_ ? 0 : 1;
    submit.pWaitSemaphores = &slot.acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commands;
    submit.signalSemaphoreCount = shared_ ? 0 : 1;
    submit.pSignalSemaphores = shared_ ? nullptr : &render_done_.at(image);
    if (r = vkResetFences(device_.device, 1, &slot.fence); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("resetting a fence", r)));
    }
    if (r = vkQueueSubmit(queue_, 1, &submit, slot.fence); r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("drawing the frame", r)));
    }
    slot.serial = textures_->end_frame();
    slot_ = (slot_ + 1) % frames_in_flight;
    const bool first_shown = show_pending();
    if (first_shown || shared_) {
        // The window appears once its picture is complete, so that the picture is presented into
        // a shown window and nobody sees it empty in between.
        if (r = vkWaitForFences(device_.device, 1, &slot.fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
            return std::unexpected(fail(vk_failure("waiting for a frame", r)));
        }
        completed_ = std::max(completed_, slot.serial);
        run_show();
    }
    // The rectangles that differ from the frame on screen (those drawn may be more: the image held
    // an older one).
    std::optional<std::vector<PixelRect>> news;
    if (shown_ && !present_again_ && !first_shown) news = changes(*shown_, content);
    if (shared_) {
        const std::span<const PixelRect> rects = news ? std::span<const PixelRect>(*news) : std::span<const PixelRect>();
        if (auto put = shared_->present(image, rects); !put) return std::unexpected(fail(put.error()));
    } else if (auto presented = present_swap_chain_image(image, incremental_present_ && news ? &*news : nullptr);
               !presented) {
        return presented;
    }
    if (image < held_.size()) held_[image] = content;
    shown_ = std::move(content);
    // A driver may have drawn the first picture while the window was still hidden, which isn't
    // kept (nor is a put into a window being shown): the next frame is presented again.
    present_again_ = first_shown;
    if (!pictures_warmed_) warm_up_pictures();
    return {};
}

std::expected<void, std::string> VulkanRenderer::present_swap_chain_image(std::uint32_t image,
                                                                          const std::vector<PixelRect>* news) {
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &render_done_.at(image);
    present.swapchainCount = 1;
    present.pSwapchains = &swap_chain_;
    present.pImageIndices = &image;
    std::vector<VkRectLayerKHR> rectangles;
    VkPresentRegionKHR region{};
    VkPresentRegionsKHR regions{};
    if (news && !news->empty()) {
        for (const PixelRect& rect : *news) {
            rectangles.push_back(VkRectLayerKHR{{rect.x0, rect.y0}, {std::uint32_t(rect.x1 - rect.x0), std::uint32_t(rect.y1 - rect.y0)}, 0});
        }
        region.rectangleCount = std::uint32_t(rectangles.size());
        region.pRectangles = rectangles.data();
        regions.sType = VK_STRUCTURE_TYPE_PRESENT_REGIONS_KHR;
        regions.swapchainCount = 1;
        regions.pRegions = &region;
        present.pNext = &regions;
    }
    const VkResult r = vkQueuePresentKHR(queue_, &present);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
    } else if (r != VK_SUCCESS) {
        return std::unexpected(fail(vk_failure("showing the frame", r)));
    }
    return {};
}

void VulkanRenderer::clear_uncovered(const FrameContent& content, std::span<const PixelRect> area,
                                     VkCommandBuffer commands) {
    const std::vector<PixelRect> uncleared = uncovered(content, area);
    if (uncleared.empty()) return;
    const ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    VkClearAttachment clear{};
    clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clear.colorAttachment = 0;
    clear.clearValue.color.float32[0] = background.x;
    clear.clearValue.color.float32[1] = background.y;
    clear.clearValue.color.float32[2] = background.z;
    clear.clearValue.color.float32[3] = 1.0f;
    std::vector<VkClearRect> rects;
    rects.reserve(uncleared.size());
    for (const PixelRect& rect : uncleared) {
        rects.push_back(VkClearRect{{{rect.x0, rect.y0}, {std::uint32_t(rect.x1 - rect.x0), std::uint32_t(rect.y1 - rect.y0)}}, 0, 1});
    }
    vkCmdClearAttachments(commands, 1, &clear, std::uint32_t(rects.size()), rects.data());
}

bool VulkanRenderer::fit_buffer(VulkanBuffer& buffer, VkDeviceSize bytes, VkBufferUsageFlags usage) {
    if (buffer.size >= bytes) return true;
    // The slot's previous frame has completed, so its buffer is free to replace.
    VkDeviceSize size = std::max<VkDeviceSize>(buffer.size * 2, 64 * 1024);
    while (size < bytes) size *= 2;
    auto made = make_host_buffer(device_, size, usage);
    if (!made) {
        if (!warned_buffers_) applog::warn("{}", vk_failure("allocating the vertex buffers", made.error()));
        warned_buffers_ = true;
        return false;
    }
    destroy_buffer(device_, buffer);
    buffer = *made;
    return true;
}

void VulkanRenderer::set_up_drawing(ImDrawData* data, VkExtent2D target, Slot& slot, VkCommandBuffer commands) {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commands, 0, 1, &slot.vertices.buffer, &offset);
    vkCmdBindIndexBuffer(commands, slot.indices.buffer, 0,
                         sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    VkViewport viewport{0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    // Display units to clip space: the display's top left is (-1, -1), its bottom right (1, 1).
    const float scale[2] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y};
    const float placement[4] = {scale[0], scale[1], -1.0f - data->DisplayPos.x * scale[0],
                                -1.0f - data->DisplayPos.y * scale[1]};
    vkCmdPushConstants(commands, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof placement, placement);
}

void VulkanRenderer::draw(ImDrawData* data, const FrameContent& content, std::span<const PixelRect> area, Slot& slot,
                          VkCommandBuffer commands) {
    if (data->TotalVtxCount <= 0 || data->TotalIdxCount <= 0) return;
    const VkDeviceSize vertex_bytes = VkDeviceSize(data->TotalVtxCount) * sizeof(ImDrawVert);
    const VkDeviceSize index_bytes = VkDeviceSize(data->TotalIdxCount) * sizeof(ImDrawIdx);
    if (!fit_buffer(slot.vertices, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
        !fit_buffer(slot.indices, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
        return;
    }
    std::uint8_t* vertices = slot.vertices.mapped;
    std::uint8_t* indices = slot.indices.mapped;
    // Where each list's vertices and indices start in the frame's buffers.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> firsts(std::size_t(data->CmdListsCount));
    std::uint32_t first_vertex = 0, first_index = 0;
    for (int n = 0; n < data->CmdListsCount; ++n) {
        const ImDrawList* list = data->CmdLists[n];
        const std::size_t vertex_size = std::size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
        const std::size_t index_size = std::size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
        if (vertex_size) std::memcpy(vertices, list->VtxBuffer.Data, vertex_size);
        if (index_size) std::memcpy(indices, list->IdxBuffer.Data, index_size);
        vertices += vertex_size;
        indices += index_size;
        firsts[std::size_t(n)] = {first_vertex, first_index};
        first_vertex += static_cast<std::uint32_t>(list->VtxBuffer.Size);
        first_index += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }

    set_up_drawing(data, extent_, slot, commands);
    VkDescriptorSet bound = VK_NULL_HANDLE;
    VkPipeline bound_pipeline = pipeline_;
    for (const PlannedDraw& planned : plan(content, area)) {
        const DrawItem& item = content.items[planned.item];
        const ImDrawList* list = data->CmdLists[item.list];
        const ImDrawCmd& command = list->CmdBuffer[item.command];
        if (command.UserCallback) {
            if (command.UserCallback == ImDrawCallback_ResetRenderState) {
                set_up_drawing(data, extent_, slot, commands);
                bound = VK_NULL_HANDLE;
                bound_pipeline = pipeline_;
            } else {
                command.UserCallback(list, &command);
            }
            continue;
        }
        // An id that names no live texture (removed, replaced, or never made) draws nothing. The
        // image drawn counts as used by this frame until it completes.
        VkDescriptorSet set = textures_->use(command.TextureId);
        if (set == VK_NULL_HANDLE) continue;
        const VkPipeline wanted = item.opaque ? opaque_pipeline_ : pipeline_;
        if (wanted != bound_pipeline) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, wanted);
            bound_pipeline = wanted;
        }
        if (set != bound) {
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set, 0, nullptr);
            bound = set;
        }
        const PixelRect& cut = planned.scissor;
        const VkRect2D scissor{{cut.x0, cut.y0}, {std::uint32_t(cut.x1 - cut.x0), std::uint32_t(cut.y1 - cut.y0)}};
        vkCmdSetScissor(commands, 0, 1, &scissor);
        const auto [list_vertex, list_index] = firsts[std::size_t(item.list)];
        vkCmdDrawIndexed(commands, command.ElemCount, 1, list_index + command.IdxOffset,
                         static_cast<std::int32_t>(list_vertex + command.VtxOffset), 0);
    }
}

void VulkanRenderer::shut_down() {
    if (imgui_backend_ && ImGui::GetCurrentContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->SetTexID(nullptr);
        io.BackendRendererName = nullptr;
        io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    }
    imgui_backend_ = false;
    VkDevice device = device_.device;
    if (device != VK_NULL_HANDLE) {
        // After a device loss this returns at once; everything may then be destroyed.
        vkDeviceWaitIdle(device);
        textures_.reset();
        for (Slot& slot : slots_) {
            destroy_buffer(device_, slot.vertices);
            destroy_buffer(device_, slot.indices);
            if (slot.acquired != VK_NULL_HANDLE) vkDestroySemaphore(device, slot.acquired, nullptr);
            if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(device, slot.fence, nullptr);
            // Destroying the pool frees its command buffer.
            if (slot.pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, slot.pool, nullptr);
            slot = Slot{};
        }
        drop_swap_chain_images();
        shared_.reset();
        if (warm_framebuffer_ != VK_NULL_HANDLE) vkDestroyFramebuffer(device, warm_framebuffer_, nullptr);
        if (warm_view_ != VK_NULL_HANDLE) vkDestroyImageView(device, warm_view_, nullptr);
        if (warm_image_ != VK_NULL_HANDLE) vkDestroyImage(device, warm_image_, nullptr);
        if (warm_memory_ != VK_NULL_HANDLE) vkFreeMemory(device, warm_memory_, nullptr);
        warm_framebuffer_ = VK_NULL_HANDLE;
        warm_view_ = VK_NULL_HANDLE;
        warm_image_ = VK_NULL_HANDLE;
        warm_memory_ = VK_NULL_HANDLE;
        if (swap_chain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swap_chain_, nullptr);
        swap_chain_ = VK_NULL_HANDLE;
        for (VkSemaphore semaphore : render_done_) vkDestroySemaphore(device, semaphore, nullptr);
        render_done_.clear();
        if (pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline_, nullptr);
        if (opaque_pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device, opaque_pipeline_, nullptr);
        if (pipeline_layout_ != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout_, nullptr);
        if (render_pass_ != VK_NULL_HANDLE) vkDestroyRenderPass(device, render_pass_, nullptr);
        if (kept_pass_ != VK_NULL_HANDLE) vkDestroyRenderPass(device, kept_pass_, nullptr);
        kept_pass_ = VK_NULL_HANDLE;
        opaque_pipeline_ = VK_NULL_HANDLE;
        pipeline_ = VK_NULL_HANDLE;
        pipeline_layout_ = VK_NULL_HANDLE;
        render_pass_ = VK_NULL_HANDLE;
        vkDestroyDevice(device, nullptr);
        device_.device = VK_NULL_HANDLE;
    }
    textures_.reset();
    if (surface_ != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
}

}  // namespace

std::expected<std::unique_ptr<Renderer>, std::string> make_vulkan_renderer(SDL_Window* window,
                                                                           const AdapterChooser& choose) {
    auto renderer = std::make_unique<VulkanRenderer>();
    if (auto ready = renderer->init(window, choose); !ready) return std::unexpected(ready.error());
    return renderer;
}

}  // namespace gui
