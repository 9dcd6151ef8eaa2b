// The OpenGL 3.3 renderer: an SDL OpenGL context and the toolkit's OpenGL 3 back-end, plus
// textures made from RGB pictures. The back-end draws lists of our own making over the frame's
// vertices: each command cut to the pixels it must draw (nothing under an opaque picture), opaque
// pictures without blending.
//
// Which failures stop drawing: making the context and setting up the toolkit's drawing fail the
// start (the window then has no renderer left to try). Once started nothing does: OpenGL tells of
// no lost device here, and a swap gives no result.
#include <map>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SDL.h>
#include <SDL_opengl.h>
#include <fmt/format.h>
#include <imgui_impl_opengl3.h>

#include "gui/draw_plan.h"
#include "gui/fonts.h"
#include "gui/pixels.h"
#include "gui/renderer.h"

namespace gui {

namespace {

// The few OpenGL calls the textures need, looked up through SDL (the program doesn't link libGL).
struct GlTextureCalls {
    void(APIENTRY* gen_textures)(GLsizei, GLuint*) = nullptr;
    void(APIENTRY* delete_textures)(GLsizei, const GLuint*) = nullptr;
    void(APIENTRY* bind_texture)(GLenum, GLuint) = nullptr;
    void(APIENTRY* tex_parameteri)(GLenum, GLenum, GLint) = nullptr;
    void(APIENTRY* pixel_storei)(GLenum, GLint) = nullptr;
    void(APIENTRY* tex_image_2d)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
    void(APIENTRY* tex_sub_image_2d)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*) = nullptr;
    void(APIENTRY* viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void(APIENTRY* clear_color)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void(APIENTRY* clear)(GLbitfield) = nullptr;
    void(APIENTRY* finish)() = nullptr;
    void(APIENTRY* enable)(GLenum) = nullptr;
    void(APIENTRY* disable)(GLenum) = nullptr;
    void(APIENTRY* scissor)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    const GLubyte*(APIENTRY* get_string)(GLenum) = nullptr;
    void(APIENTRY* get_integerv)(GLenum, GLint*) = nullptr;
    // For pictures copied into the window (a software driver's).
    void(APIENTRY* gen_framebuffers)(GLsizei, GLuint*) = nullptr;
    void(APIENTRY* delete_framebuffers)(GLsizei, const GLuint*) = nullptr;
    void(APIENTRY* bind_framebuffer)(GLenum, GLuint) = nullptr;
    void(APIENTRY* framebuffer_texture_2d)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
    void(APIENTRY* blit_framebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum) = nullptr;

    bool load() {
        auto get = [](auto& slot, const char* name) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(SDL_GL_GetProcAddress(name));
            return slot != nullptr;
        };
        return get(gen_textures, "glGenTextures") && get(delete_textures, "glDeleteTextures") &&
               get(bind_texture, "glBindTexture") && get(tex_parameteri, "glTexParameteri") &&
               get(pixel_storei, "glPixelStorei") && get(tex_image_2d, "glTexImage2D") &&
               get(tex_sub_image_2d, "glTexSubImage2D") && get(viewport, "glViewport") &&
               get(clear_color, "glClearColor") && get(clear, "glClear") && get(finish, "glFinish") &&
               get(enable, "glEnable") && get(disable, "glDisable") && get(scissor, "glScissor") &&
               get(get_string, "glGetString") && get(get_integerv, "glGetIntegerv") &&
               get(gen_framebuffers, "glGenFramebuffers") && get(delete_framebuffers, "glDeleteFramebuffers") &&
               get(bind_framebuffer, "glBindFramebuffer") && get(framebuffer_texture_2d, "glFramebufferTexture2D") &&
               get(blit_framebuffer, "glBlitFramebuffer");
    }
};

// The context, deleted when it goes.
class GlContext {
public:
    GlContext() = default;
    explicit GlContext(SDL_GLContext context) : context_(context) {}
    GlContext(GlContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    GlContext& operator=(GlContext&& other) noexcept {
        std::swap(context_, other.context_);
        return *this;
    }
    ~GlContext() {
        if (context_) SDL_GL_DeleteContext(context_);
    }
    SDL_GLContext get() const { return context_; }

private:
    SDL_GLContext context_ = nullptr;
};

// A texture name, deleted when it goes (with the context current).
class GlTexture {
public:
    GlTexture() = default;
    explicit GlTexture(const GlTextureCalls& gl) : gl_(&gl) { gl.gen_textures(1, &id_); }
    GlTexture(GlTexture&& other) noexcept : gl_(other.gl_), id_(std::exchange(other.id_, 0)) {}
    GlTexture& operator=(GlTexture&& other) noexcept {
        std::swap(gl_, other.gl_);
        std::swap(id_, other.id_);
        return *this;
    }
    ~GlTexture() {
        if (id_ != 0) gl_->delete_textures(1, &id_);
    }
    GLuint id() const { return id_; }

private:
    const GlTextureCalls* gl_ = nullptr;
    GLuint id_ = 0;
};

// The toolkit's OpenGL back-end, shut down when it goes (with the context current).
struct GlBackend {
    bool started = false;
    GlBackend() = default;
    GlBackend(const GlBackend&) = delete;
    GlBackend& operator=(const GlBackend&) = delete;
    ~GlBackend() {
        if (started) ImGui_ImplOpenGL3_Shutdown();
    }
};

class OpenGlRenderer final : public Renderer {
public:
    // The textures and the back-end go with the context current, then the context (members go in
    // reverse order).
    ~OpenGlRenderer() override {
        // A context that can't be made current leaves its names to the driver, which frees them
        // with the context.
        if (context_.get() && SDL_GL_MakeCurrent(window_, context_.get()) == 0 && read_framebuffer_ != 0) {
            gl_.delete_framebuffers(1, &read_framebuffer_);
        }
    }

    std::expected<void, std::string> init(SDL_Window* window) {
        window_ = window;
        context_ = GlContext(SDL_GL_CreateContext(window));
        if (!context_.get()) return std::unexpected(fmt::format("creating the OpenGL context failed: {}", SDL_GetError()));
        if (SDL_GL_MakeCurrent(window, context_.get()) != 0) {
            return std::unexpected(fmt::format("using the OpenGL context failed: {}", SDL_GetError()));
        }
        // Swaps wait for the display where the driver can; where it can't, the window's loop still
        // spaces the frames by the display's refresh.
        (void)SDL_GL_SetSwapInterval(1);
        if (!gl_.load()) return std::unexpected(std::string("the OpenGL driver lacks basic functions"));
        // A driver that draws on the processor gets pictures at the size they are shown at.
        const auto* name = reinterpret_cast<const char*>(gl_.get_string(GL_RENDERER));
        const std::string_view renderer = name ? name : "";
        for (std::string_view software : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
            if (renderer.find(software) != std::string_view::npos) software_ = true;
        }
        if (software_) gl_.gen_framebuffers(1, &read_framebuffer_);
        return {};
    }

    std::expected<void, std::string> start_toolkit() override {
        if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
            return std::unexpected(std::string("starting the OpenGL drawing failed"));
        }
        backend_.started = true;
        // The back-end would make the atlas's texture at its first frame, from RGBA pixels; it is
        // made here from the alpha pixels instead, which the atlas then lets go of.
        if (!ImGui_ImplOpenGL3_CreateDeviceObjects()) return std::unexpected(std::string("starting the OpenGL drawing failed"));
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        auto upload = [this](std::size_t index, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> alpha) {
            return set_font_atlas(index, width, height, alpha);
        };
        if (!upload_atlas(*ImGui::GetIO().Fonts, 0, upload)) return std::unexpected(std::string("uploading the fonts failed"));
        return {};
    }

    void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }

    std::expected<void, std::string> render(ImDrawData* data) override {
        int width = 0, height = 0;
        SDL_GL_GetDrawableSize(window_, &width, &height);
        FrameContent content = data ? describe(*data, width, height, [this](ImTextureID id) { return state(id); })
                                    : FrameContent{width, height, {}};
        // The window shows this frame already.
        if (!present_again_ && !show_pending() && shown_) {
            if (auto changed = changes(*shown_, content); changed && changed->empty()) return {};
        }
        gl_.viewport(0, 0, width, height);
        // The clear colour goes where no opaque picture will be.
        const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        gl_.clear_color(clear.x, clear.y, clear.z, 1.0f);
        gl_.enable(GL_SCISSOR_TEST);
        for (const PixelRect& rect : uncovered(content, {})) {
            gl_.scissor(rect.x0, height - rect.y1, rect.x1 - rect.x0, rect.y1 - rect.y0);
            gl_.clear(GL_COLOR_BUFFER_BIT);
        }
        gl_.disable(GL_SCISSOR_TEST);
        if (data) draw_planned(*data, content);
        const bool first_shown = show_pending();
        if (first_shown) {
            // The window appears once its picture is complete, just before the swap shows it.
            gl_.finish();
            run_show();
        }
        SDL_GL_SwapWindow(window_);
        shown_ = std::move(content);
        // A driver may have drawn the first picture while the window was still hidden, which isn't
        // kept: the next frame is presented again.
        present_again_ = first_shown;
        return {};
    }

    void present_again() override { present_again_ = true; }

    ImTextureID set_rgb(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> rgb) override {
        if (!valid_rgb(width, height, rgb)) return nullptr;
        Texture& texture = texture_named(name);
        // The picture goes up as RGBA, expanded here with the vector kernels: a driver's own
        // conversion of RGB rows is slower than the copy of rows already in the texture's layout.
        const std::size_t pixels = std::size_t(width) * height;
        if (rgba_capacity_ < pixels) {
            rgba_ = std::make_unique_for_overwrite<std::uint8_t[]>(pixels * 4);
            rgba_capacity_ = pixels;
        }
        expand_rgb(rgb.data(), rgba_.get(), pixels);
        gl_.bind_texture(GL_TEXTURE_2D, texture.name.id());
        gl_.pixel_storei(GL_UNPACK_ALIGNMENT, 1);
        gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
        if (texture.width != width || texture.height != height || texture.order) {
            filter_linear_clamped();
            gl_.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                             rgba_.get());
            texture.width = width;
            texture.height = height;
            texture.order = std::nullopt;
        } else {
            gl_.tex_sub_image_2d(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE,
                                 rgba_.get());
        }
        states_[texture.name.id()] = TextureState{true, ++changes_};
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.name.id()));
    }

    std::optional<PixelOrder> shown_pixels() const override {
        // The window's pixels on Mesa's software drivers are blue, green, red.
        if (software_) return PixelOrder::Bgra;
        return std::nullopt;
    }

    ImTextureID set_pixels(std::string_view name, std::uint32_t width, std::uint32_t height, PixelOrder order,
                           std::span<const std::uint8_t> pixels, std::size_t pitch) override {
        if (!valid_pixels(width, height, pixels, pitch) || pitch % 4 != 0) return nullptr;
        Texture& texture = texture_named(name);
        gl_.bind_texture(GL_TEXTURE_2D, texture.name.id());
        gl_.pixel_storei(GL_UNPACK_ALIGNMENT, 4);
        gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, GLint(pitch / 4));
        const GLenum format = order == PixelOrder::Bgra ? GL_BGRA : GL_RGBA;
        if (texture.width != width || texture.height != height || texture.order != order) {
            filter_linear_clamped();
            // An unsized format lets the driver keep the pixels in the order given (its window's
            // own), so that the copy into the window is one of memory.
            gl_.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(width), GLsizei(height), 0, format, GL_UNSIGNED_BYTE,
                             pixels.data());
            texture.width = width;
            texture.height = height;
            texture.order = order;
        } else {
            gl_.tex_sub_image_2d(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE,
                                 pixels.data());
        }
        gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
        states_[texture.name.id()] = TextureState{true, ++changes_, width, height};
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.name.id()));
    }

    ImTextureID set_font_atlas(std::size_t index, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> alpha) override {
        if (width == 0 || height == 0 || std::size_t(width) * height != alpha.size()) return nullptr;
        if (fonts_.size() <= index) fonts_.resize(index + 1);
        Texture& texture = fonts_[index];
        if (texture.name.id() == 0) texture.name = GlTexture(gl_);
        gl_.bind_texture(GL_TEXTURE_2D, texture.name.id());
        gl_.pixel_storei(GL_UNPACK_ALIGNMENT, 1);
        gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
        filter_linear_clamped();
        // The one byte is the alpha of white, as in the toolkit's RGBA atlas.
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_ONE);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_ONE);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_ONE);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_RED);
        gl_.tex_image_2d(GL_TEXTURE_2D, 0, GL_R8, GLsizei(width), GLsizei(height), 0, GL_RED, GL_UNSIGNED_BYTE,
                         alpha.data());
        texture.width = width;
        texture.height = height;
        states_[texture.name.id()] = TextureState{false, ++changes_};
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.name.id()));
    }

    void remove(std::string_view name) override {
        auto it = textures_.find(name);
        if (it == textures_.end()) return;
        states_.erase(it->second.name.id());
        textures_.erase(it);
    }

private:
    TextureState state(ImTextureID id) const {
        auto it = states_.find(static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)));
        return it == states_.end() ? TextureState{} : it->second;
    }

    // What a command that switches blending on or off for the commands after it carries.
    struct BlendSwitch {
        const GlTextureCalls* gl;
        bool blend;
    };
    static void switch_blending(const ImDrawList*, const ImDrawCmd* command) {
        const auto* to = static_cast<const BlendSwitch*>(command->UserCallbackData);
        if (to->blend) to->gl->enable(GL_BLEND);
        else to->gl->disable(GL_BLEND);
    }

    // Has the back-end draw the planned draws: lists of commands of our own, each cut to its
    // pixels, over the frame's own vertices and indices (lent to them while they are drawn).
    void draw_planned(ImDrawData& data, const FrameContent& content) {
        while (shadows_.size() < std::size_t(data.CmdListsCount)) shadows_.push_back(std::make_unique<ImDrawList>(nullptr));
        std::vector<ImDrawList*> lists;
        for (int n = 0; n < data.CmdListsCount; ++n) {
            ImDrawList& shadow = *shadows_[std::size_t(n)];
            shadow.CmdBuffer.resize(0);
            shadow.VtxBuffer.swap(data.CmdLists[n]->VtxBuffer);
            shadow.IdxBuffer.swap(data.CmdLists[n]->IdxBuffer);
            lists.push_back(&shadow);
        }
        const ImVec2 origin = data.DisplayPos;
        const ImVec2 scale(data.FramebufferScale.x > 0 ? data.FramebufferScale.x : 1.0f,
                           data.FramebufferScale.y > 0 ? data.FramebufferScale.y : 1.0f);
        bool blending = true;  // as the back-end starts each frame
        const std::vector<PlannedDraw> planned_draws = plan(content, {});
        blits_.clear();
        blits_.reserve(planned_draws.size());  // the commands point into it
        for (const PlannedDraw& planned : planned_draws) {
            const DrawItem& item = content.items[planned.item];
            ImDrawCmd command = data.CmdLists[item.list]->CmdBuffer[item.command];
            ImDrawList& shadow = *lists[std::size_t(item.list)];
            if (!command.UserCallback && item.exact && read_framebuffer_ != 0) {
                // A picture at its own size is copied into the window where it is planned.
                const PixelRect to = intersect(planned.scissor, *item.exact);
                if (to.empty()) continue;
                const PixelRect from{to.x0 - item.exact->x0, to.y0 - item.exact->y0, to.x1 - item.exact->x0,
                                     to.y1 - item.exact->y0};
                blits_.push_back(Blit{this, GLuint(reinterpret_cast<std::uintptr_t>(item.texture)), from, to});
                ImDrawCmd copy{};
                copy.UserCallback = blit;
                copy.UserCallbackData = &blits_.back();
                shadow.CmdBuffer.push_back(copy);
                continue;
            }
            if (!command.UserCallback) {
                if (item.opaque == blending) {
                    blending = !item.opaque;
                    ImDrawCmd toggle{};
                    toggle.UserCallback = switch_blending;
                    toggle.UserCallbackData = const_cast<BlendSwitch*>(blending ? &blend_on_ : &blend_off_);
                    shadow.CmdBuffer.push_back(toggle);
                }
                const PixelRect& cut = planned.scissor;
                command.ClipRect = ImVec4(float(cut.x0) / scale.x + origin.x, float(cut.y0) / scale.y + origin.y,
                                          float(cut.x1) / scale.x + origin.x, float(cut.y1) / scale.y + origin.y);
            } else if (command.UserCallback == ImDrawCallback_ResetRenderState) {
                blending = true;
            }
            shadow.CmdBuffer.push_back(command);
        }
        ImDrawData shadow_data = data;
        shadow_data.CmdLists = lists.data();
        height_ = content.height;
        ImGui_ImplOpenGL3_RenderDrawData(&shadow_data);
        for (int n = 0; n < data.CmdListsCount; ++n) {
            shadows_[std::size_t(n)]->VtxBuffer.swap(data.CmdLists[n]->VtxBuffer);
            shadows_[std::size_t(n)]->IdxBuffer.swap(data.CmdLists[n]->IdxBuffer);
        }
    }

    struct Texture {
        GlTexture name;
        std::uint32_t width = 0, height = 0;
        std::optional<PixelOrder> order;  // of a picture set at its shown size
    };
    Texture& texture_named(std::string_view name) {
        auto it = textures_.find(name);
        if (it == textures_.end()) it = textures_.emplace(std::string(name), Texture{GlTexture(gl_), 0, 0, std::nullopt}).first;
        return it->second;
    }
    // Sampled between texels, edges repeated: the bound texture's filter for the window's draws.
    void filter_linear_clamped() const {
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // One exact picture's piece put into the window by a copy, run in its place among the draws.
    struct Blit {
        OpenGlRenderer* renderer;
        GLuint texture;
        PixelRect from, to;  // in the picture and in the window, rows from the top
    };
    static void blit(const ImDrawList*, const ImDrawCmd* command) {
        const auto* job = static_cast<const Blit*>(command->UserCallbackData);
        const GlTextureCalls& gl = job->renderer->gl_;
        GLint read = 0;
        gl.get_integerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        gl.bind_framebuffer(GL_READ_FRAMEBUFFER, job->renderer->read_framebuffer_);
        gl.framebuffer_texture_2d(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, job->texture, 0);
        // The window's rows count from its bottom: the copy turns the picture's over, as the
        // window's memory holds its rows from the top like the picture's.
        const int height = job->renderer->height_;
        gl.disable(GL_SCISSOR_TEST);
        gl.blit_framebuffer(job->from.x0, job->from.y0, job->from.x1, job->from.y1, job->to.x0, height - job->to.y0,
                            job->to.x1, height - job->to.y1, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.enable(GL_SCISSOR_TEST);
        gl.bind_framebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
    }
    SDL_Window* window_ = nullptr;
    // Declared before what is made in it, so that it goes after it.
    GlContext context_;
    GlTextureCalls gl_;
    GlBackend backend_;
    std::map<std::string, Texture, std::less<>> textures_;
    std::vector<Texture> fonts_;  // the font atlases' textures, by atlas number
    // The expanded picture, kept for the next one of at most the same size.
    std::unique_ptr<std::uint8_t[]> rgba_;
    std::size_t rgba_capacity_ = 0;
    std::unordered_map<GLuint, TextureState> states_;  // by texture name
    std::uint64_t changes_ = 0;                        // pictures and atlases set so far
    std::optional<FrameContent> shown_;                // what the window shows
    bool present_again_ = true;
    std::vector<std::unique_ptr<ImDrawList>> shadows_;  // the lists drawn, kept for their commands' room
    bool software_ = false;        // the driver draws on the processor
    GLuint read_framebuffer_ = 0;  // a software driver's: the pictures copied into the window are read through it
    std::vector<Blit> blits_;      // this frame's copies
    int height_ = 0;               // of the window's pixels, this frame
    const BlendSwitch blend_on_{&gl_, true}, blend_off_{&gl_, false};
};

}  // namespace

std::expected<std::unique_ptr<Renderer>, std::string> make_opengl_renderer(SDL_Window* window) {
    auto renderer = std::make_unique<OpenGlRenderer>();
    if (auto ready = renderer->init(window); !ready) return std::unexpected(ready.error());
    return renderer;
}

}  // namespace gui
