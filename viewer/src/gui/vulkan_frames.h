// The frames the Vulkan renderer prepares on the CPU while the GPU still draws earlier ones: a slot
// each, used in turn, with its commands, its fence and its vertex and index buffers. A frame opens
// on the current slot once that slot's previous frame has completed, together with the texture
// store's frame of the same serial, and closes when it is submitted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <vulkan/vulkan.h>

#include "gui/vulkan.h"
#include "gui/vulkan_handles.h"

namespace gui {

class VulkanFrames {
public:
    // Frames prepared while the GPU still draws the one before.
    static constexpr std::uint32_t count = 2;

    struct Slot {
        UniqueCommandPool pool;
        VkCommandBuffer commands = VK_NULL_HANDLE;  // freed with its pool
        UniqueFence fence;
        VulkanBuffer vertices, indices;
        std::uint64_t serial = 0;  // of its last submission; 0 before the first
    };

    VulkanFrames() = default;
    // Slots for the queue `queue` of family `family` on `device`.
    static std::expected<VulkanFrames, std::string> make(VkDevice device, std::uint32_t family, VkQueue queue);

    // Opens the frame being prepared on the current slot, once that slot's previous frame has
    // completed; nothing when a frame is open already.
    std::expected<void, std::string> open(VulkanTextures& textures);
    std::uint32_t index() const { return current_; }
    Slot& slot() { return slots_[current_]; }
    // Starts the open frame's commands afresh.
    std::expected<VkCommandBuffer, std::string> record();
    // Ends the open frame's commands and submits them, after `wait` (if not null) is signalled and
    // signalling `signal` (if not null) when done; `what` names the frame in the error text. The
    // frame is then closed and the next slot is current.
    std::expected<void, std::string> submit(VulkanTextures& textures, VkSemaphore wait, VkSemaphore signal,
                                            std::string_view what);
    // Waits until the frame submitted last has completed.
    std::expected<void, std::string> wait_submitted();

private:
    std::expected<void, std::string> wait(const Slot& slot);

    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::array<Slot, count> slots_;
    std::uint32_t current_ = 0;
    std::uint64_t completed_ = 0;  // every frame up to this serial has completed
};

}  // namespace gui
