/*
 * Brings Vulkan up for one SDL window and returns what the renderer keeps: instance, surface,
 * adapter, device and queue. set_up_vulkan runs the steps in a fixed order, since each needs the
 * one before: the surface is made from the instance, an adapter is judged by whether it can
 * present to that surface, and the device is made on that adapter. A step that fails ends the
 * set-up with its error text, and the owning handles in VulkanSetup release what was made by then.
 * Optional device extensions are enabled where offered, and flags in VulkanSetup record which.
 */
#include "gui/vulkan_setup.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <fmt/format.h>

#include "gui/vulkan_shared_images.h"

namespace gui {

// The switch has no default label, so a compiler that checks switches can point at an enumerator
// added without a name here. The return after it covers a value that matches no enumerator.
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

// Types beyond the four named, VK_PHYSICAL_DEVICE_TYPE_OTHER among them, become Other, so the
// result is one that device_type_name can name.
DeviceType device_type(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
    }
}

// Whether every extension of `names` is among those `offered`.
bool offers_all(std::span<const VkExtensionProperties> offered, std::span<const char* const> names) {
    // Names are compared as text through string_view, because comparing the character pointers
    // would compare addresses. An empty `names` gives true.
    return std::all_of(names.begin(), names.end(), [&](const char* name) {
        return std::any_of(offered.begin(), offered.end(),
                           [&](const VkExtensionProperties& e) { return std::string_view(e.extensionName) == name; });
    });
}

std::expected<UniqueInstance, std::string> make_instance(SDL_Window* window) {
    unsigned int count = 0;
    // The first call, with a null array, asks for the number of names, and the second fills an
    // array of that size.
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) {
        return std::unexpected(fmt::format("Vulkan is not available: {}", SDL_GetError()));
    }
    std::vector<const char*> extensions(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window, &count, extensions.data())) {
        return std::unexpected(fmt::format("Vulkan is not available: {}", SDL_GetError()));
    }
    // The second call writes its own count, and null entries left over at the end must not reach
    // vkCreateInstance.
    extensions.resize(count);
    // What images shared with the X server need of the instance, where it is offered (a loader
    // that can't list its extensions offers none).
    const auto offered = vk_list<VkExtensionProperties>([](std::uint32_t* n, VkExtensionProperties* items) {
                             return vkEnumerateInstanceExtensionProperties(nullptr, n, items);
                         }).value_or(std::vector<VkExtensionProperties>());
    // The pair is taken as a whole or not at all, and naming an extension that isn't offered would
    // make vkCreateInstance fail.
    if (offers_all(offered, VulkanSharedImages::instance_extensions)) {
        for (const char* name : VulkanSharedImages::instance_extensions) {
            // SDL may have asked for one of these already, and a name is not listed twice. If SDL
            // gave two names and one of them is in the pair, the list ends with three.
            const bool asked = std::any_of(extensions.begin(), extensions.end(),
                                           [&](const char* had) { return std::string_view(had) == name; });
            if (!asked) extensions.push_back(name);
        }
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Varnholt";
    // What goes beyond version 1.0 is reached through extensions, which is why
    // VulkanSharedImages::open looks up vkGetPhysicalDeviceProperties2KHR by its KHR name.
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkInstance made = VK_NULL_HANDLE;
    if (VkResult r = vkCreateInstance(&info, nullptr, &made); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("creating the Vulkan instance", r));
    }
    return UniqueInstance(made);
}

// The queue family of `device` that draws and presents to `surface`.
std::optional<std::uint32_t> present_family(VkPhysicalDevice device, VkSurfaceKHR surface) {
    const auto families = vk_list<VkQueueFamilyProperties>([&](std::uint32_t* n, VkQueueFamilyProperties* items) {
        vkGetPhysicalDeviceQueueFamilyProperties(device, n, items);
    });
    // Takes the first family that can do both, because the device gets a single queue for drawing
    // and presenting. If family 0 only copies and family 1 draws and presents, the result is 1;
    // drawing and presenting split over two families give none.
    for (std::uint32_t f = 0; f < families->size(); ++f) {
        VkBool32 presents = VK_FALSE;
        // A family whose support can't be told doesn't present.
        if (vkGetPhysicalDeviceSurfaceSupportKHR(device, f, surface, &presents) != VK_SUCCESS) continue;
        if (((*families)[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) && presents == VK_TRUE) return f;
    }
    return std::nullopt;
}

// The adapter `choose` takes among those of the instance, told which can present to `surface`.
std::expected<VkPhysicalDevice, std::string> choose_adapter(VkInstance instance, VkSurfaceKHR surface,
                                                            const AdapterChooser& choose) {
    // An instance that can't list its adapters has none to offer.
    const auto devices = vk_list<VkPhysicalDevice>([&](std::uint32_t* n, VkPhysicalDevice* items) {
                             return vkEnumeratePhysicalDevices(instance, n, items);
                         }).value_or(std::vector<VkPhysicalDevice>());
    std::vector<Adapter> adapters;
    // The index stored in each Adapter is its place in `devices`, and it turns the choice back
    // into a Vulkan handle below. No adapter is skipped here, not even one that can't present, so
    // that the chooser sees the full list and asks `support` itself.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        adapters.push_back(Adapter{properties.deviceName, device_type(properties.deviceType), "Vulkan", i});
    }
    // Reads `devices` and `surface` by reference and is passed on by address, so it must not be
    // kept after `choose` returns. An index outside the list counts as not supported.
    SurfaceSupport support = [&](const Adapter& adapter) {
        return adapter.index < devices.size() && present_family(devices[adapter.index], surface).has_value();
    };
    // Without a chooser the first adapter is taken and `support` is not asked; an empty list is
    // then an error. A chooser is handed the empty list and decides for itself.
    std::expected<Adapter, std::string> chosen =
        choose ? choose(adapters, &support)
               : (adapters.empty() ? std::expected<Adapter, std::string>(std::unexpected("no graphics adapter"))
                                   : std::expected<Adapter, std::string>(adapters.front()));
    if (!chosen) return std::unexpected(chosen.error());
    // Asked for the adapter taken, as neither a chooser nor the default is bound to have used
    // `support`.
    if (!present_family(devices.at(chosen->index), surface)) {
        return std::unexpected(fmt::format("the graphics adapter {} can't draw into the window", chosen->name));
    }
    return devices.at(chosen->index);
}

}  // namespace

std::expected<VulkanSetup, std::string> set_up_vulkan(SDL_Window* window, const AdapterChooser& choose) {
    VulkanSetup setup;
    auto instance = make_instance(window);
    if (!instance) return std::unexpected(instance.error());
    setup.instance = std::move(*instance);
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window, setup.instance.get(), &surface)) {
        return std::unexpected(fmt::format("creating the Vulkan surface failed: {}", SDL_GetError()));
    }
    // Owned at once, so that a failure further down destroys the surface before the instance, as
    // Vulkan requires. The plain `surface` handle can still be used below.
    setup.surface = UniqueSurface(setup.instance.get(), surface);

    auto physical = choose_adapter(setup.instance.get(), surface, choose);
    if (!physical) return std::unexpected(physical.error());
    // A reference into `setup`, so what is written through it is already in the result.
    VulkanDevice& device = setup.device;
    device.physical = *physical;
    // Read without a test, because choose_adapter returns an adapter only after present_family
    // found a family for this same surface.
    setup.queue_family = *present_family(device.physical, surface);
    vkGetPhysicalDeviceMemoryProperties(device.physical, &device.memory);
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(device.physical, &properties);
    device.limits = properties.limits;
    // Set before the extensions are picked, because host_memory below depends on it.
    setup.cpu = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;

    // vkCreateDevice reads the priority through a pointer, so it has to be a variable that lives
    // until that call.
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = setup.queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // An adapter that can't list its extensions is asked for none beyond the swap chain.
    const auto extensions = vk_list<VkExtensionProperties>([&](std::uint32_t* n, VkExtensionProperties* items) {
                                return vkEnumerateDeviceExtensionProperties(device.physical, nullptr, n, items);
                            }).value_or(std::vector<VkExtensionProperties>());
    // Presentation told which rectangles changed copies only those, where the adapter offers it.
    const char* const incremental[] = {VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME};
    setup.incremental_present = offers_all(extensions, incremental);
    // Room for the largest case: the swap chain, incremental presentation and the two for shared
    // images make four. Vulkan reads the first `count` entries, so the unused ones may stay null;
    // a discrete adapter without incremental presentation has a count of 1.
    std::array<const char*, 2 + VulkanSharedImages::device_extensions.size()> enabled{};
    std::uint32_t count = 0;
    // Enabled without looking at `extensions`: on an adapter that lacks it vkCreateDevice fails,
    // and that becomes the error text.
    enabled[count++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (setup.incremental_present) enabled[count++] = VK_KHR_INCREMENTAL_PRESENT_EXTENSION_NAME;
    // A CPU adapter may draw into memory shared with the X server.
    setup.host_memory = setup.cpu && offers_all(extensions, VulkanSharedImages::device_extensions);
    if (setup.host_memory) {
        for (const char* name : VulkanSharedImages::device_extensions) enabled[count++] = name;
    }
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = count;
    info.ppEnabledExtensionNames = enabled.data();
    VkDevice made = VK_NULL_HANDLE;
    if (VkResult r = vkCreateDevice(device.physical, &info, nullptr, &made); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("creating the Vulkan device", r));
    }
    // device_handle owns the device, while device.device is a plain copy for those who use it and
    // must not be destroyed.
    setup.device_handle = UniqueDevice(made);
    device.device = made;
    // Index 0 is the single queue asked for in queue_info. It belongs to the device and is not
    // destroyed by itself.
    vkGetDeviceQueue(made, setup.queue_family, 0, &setup.queue);
    return setup;
}

}  // namespace gui
