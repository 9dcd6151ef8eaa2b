// The Vulkan renderer's start: the instance with the window's surface, the adapter chosen to draw
// into it, and its device with the one queue that draws and presents.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <vulkan/vulkan.h>

#include "gui/vulkan.h"
#include "gui/vulkan_handles.h"
#include "gui/window.h"

struct SDL_Window;

namespace gui {

struct VulkanSetup {
    // In the order they are made, so that they go in reverse.
    UniqueInstance instance;
    UniqueSurface surface;
    UniqueDevice device_handle;
    VulkanDevice device;  // the adapter and `device_handle`, with what the texture store needs of them
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    bool cpu = false;                  // the adapter is the processor itself
    bool incremental_present = false;  // presentations can be told which rectangles changed
    // The instance and the device have what images shared with the X server need (on a CPU
    // adapter only; see VulkanSharedImages).
    bool host_memory = false;
};

// The instance for `window` and a device on the adapter `choose` takes (the first one when it is
// empty) among those that can draw into the window's surface; the error text of the first step
// that fails.
std::expected<VulkanSetup, std::string> set_up_vulkan(SDL_Window* window, const AdapterChooser& choose);

}  // namespace gui
