/*
 * Cycles two command slots through open, record and submit, so that the CPU can prepare one frame
 * while the GPU still works on the other. Opening waits on the current slot's fence before its
 * commands are reused, and submitting stamps the slot with the serial from the texture store and
 * moves on to the next. The highest serial known to be complete is shared by the waits, which skip
 * the fence when it already covers a slot, and is passed to the texture store as each frame opens.
 */
#include "gui/vulkan_frames.h"

#include <algorithm>

namespace gui {

std::expected<VulkanFrames, std::string> VulkanFrames::make(VkDevice device, std::uint32_t family, VkQueue queue) {
    VulkanFrames frames;
    frames.device_ = device;
    frames.queue_ = queue;
    for (Slot& slot : frames.slots_) {
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pool.queueFamilyIndex = family;
        auto made_pool = vk_make<UniqueCommandPool>(vkCreateCommandPool, device, pool);
        if (!made_pool) return std::unexpected(vk_failure("creating a command pool", made_pool.error()));
        slot.pool = std::move(*made_pool);
        VkCommandBufferAllocateInfo buffer{};
        buffer.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer.commandPool = slot.pool.get();
        buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer.commandBufferCount = 1;
        if (VkResult r = vkAllocateCommandBuffers(device, &buffer, &slot.commands); r != VK_SUCCESS) {
            return std::unexpected(vk_failure("allocating a command buffer", r));
        }
        VkFenceCreateInfo fence{};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // The fence starts unsignalled, so waiting on it before a first submission would never
        // end; serial 0 marks that state.
        auto made_fence = vk_make<UniqueFence>(vkCreateFence, device, fence);
        if (!made_fence) return std::unexpected(vk_failure("creating a fence", made_fence.error()));
        slot.fence = std::move(*made_fence);
    }
    return frames;
}

std::expected<void, std::string> VulkanFrames::wait(const Slot& slot) {
    // One queue takes the submissions in order, so a fence also vouches for earlier frames: after
    // waiting for serial 2, a slot with serial 1 returns here without a fence call.
    if (slot.serial == 0 || slot.serial <= completed_) return {};
    if (VkResult r = vkWaitForFences(device_, 1, slot.fence.address(), VK_TRUE, UINT64_MAX); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("waiting for a frame", r));
    }
    completed_ = std::max(completed_, slot.serial);
    return {};
}

std::expected<void, std::string> VulkanFrames::open(VulkanTextures& textures) {
    if (textures.frame_open()) return {};
    if (auto done = wait(slots_[current_]); !done) return done;
    textures.begin_frame(current_, completed_);
    return {};
}

std::expected<VkCommandBuffer, std::string> VulkanFrames::record() {
    Slot& slot = slots_[current_];
    // Resetting the pool recycles its command buffer, which the GPU must no longer be executing;
    // the wait in open() ensures that.
    if (VkResult r = vkResetCommandPool(device_, slot.pool.get(), 0); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("resetting the frame's commands", r));
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (VkResult r = vkBeginCommandBuffer(slot.commands, &begin); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("recording the frame", r));
    }
    return slot.commands;
}

std::expected<void, std::string> VulkanFrames::submit(VulkanTextures& textures, VkSemaphore wait, VkSemaphore signal,
                                                      std::string_view what) {
    Slot& slot = slots_[current_];
    if (VkResult r = vkEndCommandBuffer(slot.commands); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("recording the frame", r));
    }
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = wait != VK_NULL_HANDLE ? 1 : 0;
    submit.pWaitSemaphores = &wait;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.commands;
    submit.signalSemaphoreCount = signal != VK_NULL_HANDLE ? 1 : 0;
    submit.pSignalSemaphores = signal != VK_NULL_HANDLE ? &signal : nullptr;
    // A fence must be unsignalled when submitted. It is reset only once the commands have ended
    // successfully.
    if (VkResult r = vkResetFences(device_, 1, slot.fence.address()); r != VK_SUCCESS) {
        return std::unexpected(vk_failure("resetting a fence", r));
    }
    if (VkResult r = vkQueueSubmit(queue_, 1, &submit, slot.fence.get()); r != VK_SUCCESS) {
        return std::unexpected(vk_failure(what, r));
    }
    // Reached only after a successful submission; a failure leaves the slot current and its serial
    // unchanged.
    slot.serial = textures.end_frame();
    current_ = (current_ + 1) % count;
    return {};
}

std::expected<void, std::string> VulkanFrames::wait_submitted() {
    // Adding count before subtracting keeps the unsigned index from wrapping: with current_ 0, (0
    // + 2 - 1) % 2 gives slot 1. Before any submission that slot's serial is 0, so this returns at
    // once.
    return wait(slots_[(current_ + count - 1) % count]);
}

}  // namespace gui
