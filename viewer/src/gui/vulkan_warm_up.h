// Draws that have the driver compile the Vulkan renderer's pipelines before the frames that need
// them: a driver that compiles its shaders for the state of their first draw (the software adapter
// does) compiles them for a draw of one triangle into a small image of the window's format, on its
// own thread while the window's start goes on, instead of while the first frame (or the first
// picture) is drawn. Each is a frame of its own, submitted and not waited for.
#pragma once

#include <expected>
#include <string>

#include <imgui.h>
#include <vulkan/vulkan.h>

#include "gui/vulkan.h"
#include "gui/vulkan_drawing.h"
#include "gui/vulkan_frames.h"
#include "gui/vulkan_handles.h"

namespace gui {

class VulkanWarmUp {
public:
    // What of the renderer a warm-up draws with.
    struct Parts {
        VulkanDrawing& drawing;
        VulkanFrames& frames;
        VulkanTextures& textures;
    };

    // Makes the image the warm-ups draw into and draws the first one, for the toolkit's frames.
    // Without the image (it couldn't be made) nothing is warmed up and the first frames compile.
    // An error only when the device failed.
    std::expected<void, std::string> start(const VulkanDevice& device, VkFormat format, const Parts& parts);
    // The warm-up for pictures, once; done() from then on. An error only when the device failed.
    std::expected<void, std::string> pictures(const Parts& parts);
    bool done() const { return pictures_done_; }

private:
    // Draws one triangle with `pipeline` sampling `texture`: false when it couldn't be prepared.
    std::expected<bool, std::string> draw(const Parts& parts, VulkanDrawing::Pipeline pipeline, ImTextureID texture);

    // The image, 8 pixels square, kept until the end.
    UniqueMemory memory_;
    UniqueImage image_;
    UniqueImageView view_;
    UniqueFramebuffer framebuffer_;
    bool pictures_done_ = false;
};

}  // namespace gui
