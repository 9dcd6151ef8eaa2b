// The Vulkan renderer, made of its parts: the instance, adapter and device (vulkan_setup), where
// its frames go (a VulkanPresenter: the driver's swap chain, or images shared with the X server),
// the texture store, the drawing of the toolkit's lists (vulkan_drawing), the frames in flight
// (vulkan_frames) and the warm-up draws (vulkan_warm_up). This file ties them into frames: which
// pixels of which window image a frame draws, and whether it is presented at all.
//
// Which failures stop drawing:
// - Making the renderer (instance, adapter, device, the presenter, passes and pipelines, the
//   frames' objects, the first warm-up, the first window images) and setting up the toolkit's
//   drawing (start_toolkit) fail the start: the error goes back to the window, which tries other
//   drivers or the next renderer. Nothing is latched: the renderer is dropped.
// - Once started, every failure of a Vulkan call, of the X server's connection or of a window
//   image on the way of a frame (waiting for a frame, making window images, acquiring, recording,
//   submitting, presenting, the warm-up's frames among them) means the device can't be trusted to
//   draw any more: drawing stops for good. Every entry point passes its result through checked(),
//   the one path into the latch, which logs "Vulkan drawing stopped: …" once; every later render()
//   returns that text, and the window closes with it.
// - Not failures: window images that are out of date (they are made again) and a window without
//   size (nothing is drawn until it has one); what only saves time: a warm-up that can't be
//   prepared (the driver compiles while a frame draws instead), and vertex buffers that can't grow
//   (that frame's lists are not drawn, warned once). A picture that can't be made gives no texture
//   (the texture store's rule).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <SDL.h>
#include <SDL_vulkan.h>
#include <vulkan/vulkan.h>

#include "applog.h"
#include "gui/fonts.h"
#include "gui/renderer.h"
#include "gui/vulkan.h"
#include "gui/vulkan_drawing.h"
#include "gui/vulkan_frames.h"
#include "gui/vulkan_handles.h"
#include "gui/vulkan_presenter.h"
#include "gui/vulkan_setup.h"
#include "gui/vulkan_shared_images.h"
#include "gui/vulkan_swap_chain.h"
#include "gui/vulkan_warm_up.h"

namespace gui {

namespace {

class VulkanRenderer final : public Renderer {
public:
    ~VulkanRenderer() override;

    std::expected<void, std::string> init(SDL_Window* window, const AdapterChooser& choose);
    // A failure is latched by checked(): the frame's render() returns it.
    void new_frame() override { checked(prepare_frame()); }
    std::expected<void, std::string> render(ImDrawData* data) override {
        if (failed_) return std::unexpected(*failed_);
        return checked(draw_frame(data));
    }
    void present_again() override { present_again_ = true; }
    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb) override {
        if (!open_frame()) return nullptr;
        return textures_->set_rgb(name, width, height, rgb);
    }
    void remove(std::string_view name) override {
        if (textures_) textures_->remove(name);
    }
    std::optional<PixelOrder> shown_pixels() const override {
        // On a CPU adapter, a picture in the window images' own format is copied into them.
        if (!textures_ || !presenter_ || !presenter_->takes_copies()) return std::nullopt;
        for (PixelOrder order : {PixelOrder::Bgra, PixelOrder::Rgba}) {
            if (presenter_->format() == format_of(order) && textures_->direct_order(order)) return order;
        }
        return std::nullopt;
    }
    ImTextureID set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::span<const std::uint8_t> pixels, std::size_t pitch) override {
        if (!open_frame()) return nullptr;
        return textures_->set_pixels(name, width, height, order, pixels, pitch);
    }
    ImTextureID set_font_atlas(std::size_t index, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> alpha) override {
        if (!open_frame()) return nullptr;
        return textures_->set_font(index, width, height, alpha);
    }
    std::expected<void, std::string> start_toolkit() override;

private:
    // A window image's view and framebuffer.
    struct Target {
        VkImage image = VK_NULL_HANDLE;  // the presenter's
        UniqueImageView view;
        UniqueFramebuffer framebuffer;
    };

    // The one path into the latch: a failure stops drawing for good (see the top of the file).
    std::expected<void, std::string> checked(std::expected<void, std::string> result);
    // Opens the frame being prepared, for the textures; false once drawing has stopped.
    bool open_frame();
    VulkanWarmUp::Parts parts() { return {drawing_, frames_, *textures_}; }
    VkExtent2D drawable() const;
    // The window images are to be made (again) before the next frame draws.
    bool images_stale() const { return presenter_->out_of_date() || targets_.empty(); }
    // (Re)makes the window images for the window's drawable size; nothing while it has none.
    std::expected<void, std::string> make_window_images();
    std::expected<void, std::string> prepare_frame();
    std::expected<void, std::string> draw_frame(ImDrawData* data);

    SDL_Window* window_ = nullptr;
    // In the order they are made: each goes before what it was made from.
    VulkanSetup setup_;
    std::unique_ptr<VulkanPresenter> presenter_;
    std::unique_ptr<VulkanTextures> textures_;
    VulkanDrawing drawing_;
    VulkanFrames frames_;
    VulkanWarmUp warm_up_;
    std::vector<Target> targets_;
    VkExtent2D extent_{};  // of the window images
    VkExtent2D built_{};   // the drawable size they were made for
    // What each window image holds (none: nothing known), and what the window shows: a frame that
    // draws what it shows already is not presented, one that changes a part of an image is drawn
    // there only.
    std::vector<std::optional<FrameContent>> held_;
    std::optional<FrameContent> shown_;
    bool present_again_ = true;
    std::optional<std::string> failed_;
    bool toolkit_ = false;  // the toolkit draws through this renderer
};

VulkanRenderer::~VulkanRenderer() {
    if (toolkit_ && ImGui::GetCurrentContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->SetTexID(nullptr);
        io.BackendRendererName = nullptr;
        io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    }
    // Nothing may be in use when the parts go. After a device loss this returns at once, and
    // everything may be destroyed then too: its result changes nothing.
    if (setup_.device.device != VK_NULL_HANDLE) (void)vkDeviceWaitIdle(setup_.device.device);
}

std::expected<void, std::string> VulkanRenderer::init(SDL_Window* window, const AdapterChooser& choose) {
    window_ = window;
    auto setup = set_up_vulkan(window, choose);
    if (!setup) return std::unexpected(setup.error());
    setup_ = std::move(*setup);

    // A CPU adapter whose driver would reach the window only through the X socket draws into
    // images shared with the X server instead of the swap chain.
    if (setup_.host_memory) {
        std::string why;
        presenter_ = VulkanSharedImages::open(setup_.instance.get(), setup_.device, window_, &why);
        if (presenter_) applog::info("the window's pictures go through memory shared with the X server");
        else applog::info("the window's pictures go through the graphics driver: {}", why);
    }
    if (!presenter_) {
        auto swap_chain = VulkanSwapChain::make(setup_, VulkanFrames::count);
        if (!swap_chain) return std::unexpected(swap_chain.error());
        presenter_ = std::move(*swap_chain);
    }

    textures_ = std::make_unique<VulkanTextures>(setup_.device, VulkanFrames::count);
    if (auto ready = textures_->init(); !ready) return ready;
    auto drawing = VulkanDrawing::make(setup_.device, presenter_->format(), presenter_->layout(),
                                       presenter_->read_by_host(), textures_->set_layout());
    if (!drawing) return std::unexpected(drawing.error());
    drawing_ = std::move(*drawing);
    auto frames = VulkanFrames::make(setup_.device.device, setup_.queue_family, setup_.queue);
    if (!frames) return std::unexpected(frames.error());
    frames_ = std::move(*frames);
    // The warm-up goes first, so that the driver compiles while the rest of the start goes on.
    if (auto warmed = warm_up_.start(setup_.device, presenter_->format(), parts()); !warmed) return warmed;
    if (auto made = make_window_images(); !made) return made;
    if (targets_.empty()) return std::unexpected(std::string("creating the swap chain failed: the window has no size"));
    return {};
}

std::expected<void, std::string> VulkanRenderer::start_toolkit() {
    ImGuiIO& io = ImGui::GetIO();
    if (auto opened = frames_.open(*textures_); !opened) return opened;
    // Staged now, copied with the first frame's commands.
    auto upload = [this](std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha) {
        return textures_->set_font(index, width, height, alpha);
    };
    if (!upload_atlas(*io.Fonts, 0, upload)) return std::unexpected(std::string("uploading the fonts failed"));
    io.BackendRendererName = "varnholt-vulkan";
    // Draw commands may start at a vertex offset, so lists of more than 64K vertices keep 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    toolkit_ = true;
    return {};
}

std::expected<void, std::string> VulkanRenderer::checked(std::expected<void, std::string> result) {
    if (result) return result;
    if (!failed_) {
        applog::warn("Vulkan drawing stopped: {}", result.error());
        failed_ = result.error();
    }
    return std::unexpected(*failed_);
}

bool VulkanRenderer::open_frame() {
    if (failed_ || !textures_) return false;
    return checked(frames_.open(*textures_)).has_value();
}

VkExtent2D VulkanRenderer::drawable() const {
    int width = 0, height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    if (width <= 0 || height <= 0) return {};
    return {std::uint32_t(width), std::uint32_t(height)};
}

std::expected<void, std::string> VulkanRenderer::make_window_images() {
    const VkExtent2D size = drawable();
    if (size.width == 0 || size.height == 0) return {};
    auto extent = presenter_->extent(size);
    if (!extent) return std::unexpected(extent.error());
    if (!*extent) return {};
    // Nothing may still draw into the old images (the first ones have none: the warm-up may still
    // be compiling, and isn't waited for).
    if (!targets_.empty()) {
        if (VkResult r = vkDeviceWaitIdle(setup_.device.device); r != VK_SUCCESS) {
            return std::unexpected(vk_failure("waiting for the graphics device", r));
        }
    }
    targets_.clear();
    auto images = presenter_->build(**extent);
    if (!images) return std::unexpected(images.error());
    extent_ = **extent;
    built_ = size;
    // New images hold nothing yet, and the window's pixels are to be presented anew.
    held_.assign(images->size(), std::nullopt);
    present_again_ = true;
    const VkDevice device = setup_.device.device;
    for (VkImage image : *images) {
        auto view = vk_make<UniqueImageView>(vkCreateImageView, device, colour_view_info(image, presenter_->format()));
        if (!view) return std::unexpected(vk_failure("creating a window image view", view.error()));
        auto framebuffer = vk_make<UniqueFramebuffer>(
            vkCreateFramebuffer, device, framebuffer_info(drawing_.pass(VulkanDrawing::Pass::Whole), *view->address(), extent_));
        if (!framebuffer) return std::unexpected(vk_failure("creating a framebuffer", framebuffer.error()));
        targets_.push_back(Target{image, std::move(*view), std::move(*framebuffer)});
    }
    return {};
}

std::expected<void, std::string> VulkanRenderer::prepare_frame() {
    if (failed_) return {};
    const VkExtent2D size = drawable();
    if (images_stale() || size.width != built_.width || size.height != built_.height) {
        if (auto made = make_window_images(); !made) return made;
    }
    return frames_.open(*textures_);
}

std::expected<void, std::string> VulkanRenderer::draw_frame(ImDrawData* data) {
    if (auto opened = frames_.open(*textures_); !opened) return opened;
    if (images_stale()) {
        if (auto made = make_window_images(); !made) return made;
    }
    // Without window images (an empty window) nothing is drawn; staged pictures wait for the next frame.
    if (targets_.empty() || data == nullptr || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) return {};
    FrameContent content = describe(*data, int(extent_.width), int(extent_.height),
                                    [this](ImTextureID id) { return textures_->state(id); });
    // The window shows this frame already: nothing is drawn (staged pictures wait for a frame that
    // draws them).
    if (!present_again_ && !show_pending() && shown_) {
        if (auto changed = changes(*shown_, content); changed && changed->empty()) return {};
    }

    auto acquired = presenter_->acquire(frames_.index());
    if (!acquired) return std::unexpected(acquired.error());
    if (!*acquired) return {};
    const WindowImage image = **acquired;
    // Only the pixels that differ from what the image holds are drawn, unless they are nearly all.
    std::optional<std::vector<PixelRect>> changed;
    if (image.index < held_.size() && held_[image.index]) changed = changes(*held_[image.index], content);
    if (changed) {
        long long area = 0;
        for (const PixelRect& rect : *changed) area += rect.area();
        if (area * 10 > static_cast<long long>(extent_.width) * extent_.height * 9) changed.reset();
    }
    // Until the frame is drawn, the image holds nothing known.
    if (image.index < held_.size()) held_[image.index].reset();

    auto commands = frames_.record();
    if (!commands) return std::unexpected(commands.error());
    textures_->record_uploads(*commands);
    VulkanFrames::Slot& slot = frames_.slot();
    const Target& target = targets_.at(image.index);
    drawing_.record(*commands, target.framebuffer.get(), target.image, presenter_->takes_copies(), extent_, *data, content,
                    changed ? &*changed : nullptr, slot.vertices, slot.indices, *textures_);
    if (auto submitted = frames_.submit(*textures_, image.wait, image.signal, "drawing the frame"); !submitted) {
        return submitted;
    }
    const bool first_shown = show_pending();
    if (first_shown || presenter_->read_by_host()) {
        // The window appears once its picture is complete, so that the picture is presented into
        // a shown window and nobody sees it empty in between.
        if (auto completed = frames_.wait_submitted(); !completed) return completed;
        run_show();
    }
    // The rectangles that differ from the frame on screen (those drawn may be more: the image held
    // an older one).
    std::optional<std::vector<PixelRect>> news;
    if (shown_ && !present_again_ && !first_shown) news = changes(*shown_, content);
    if (auto presented = presenter_->present(image.index, news ? &*news : nullptr); !presented) return presented;
    if (image.index < held_.size()) held_[image.index] = content;
    shown_ = std::move(content);
    // A driver may have drawn the first picture while the window was still hidden, which isn't
    // kept (nor is a put into a window being shown): the next frame is presented again.
    present_again_ = first_shown;
    if (!warm_up_.done()) return warm_up_.pictures(parts());
    return {};
}

}  // namespace

std::expected<std::unique_ptr<Renderer>, std::string> make_vulkan_renderer(SDL_Window* window,
                                                                           const AdapterChooser& choose) {
    auto renderer = std::make_unique<VulkanRenderer>();
    if (auto ready = renderer->init(window, choose); !ready) return std::unexpected(ready.error());
    return renderer;
}

}  // namespace gui
