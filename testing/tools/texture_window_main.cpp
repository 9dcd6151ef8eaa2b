// varnholt-texture-window: opens the viewer's window on one renderer and draws known RGB pictures
// through its textures, for tests that check the window's pixels. The picture set ("stage") is read
// from a file every frame, so that a test can take a screenshot of one stage before asking for the
// next:
//   first    "quads" (2×2: red, green / blue, white) and "photo" (1920×1080 pattern)
//   same     both replaced with pictures of the same size (yellow, cyan / magenta, black; inverted)
//   resized  both replaced with pictures of another size (3×1: red, green, blue; 1280×720 pattern)
//   removed  "quads" removed (on Vulkan its old id is still drawn, which must show nothing)
//   again    "quads" made again (as in first)
//   shown-a, shown-b, shown-c  "shown" set at the size it is drawn at (set_pixels, in the order the
//            window's pixels have; 333×187, 517×291, 3×2 patterns) and drawn one texel per pixel at
//            (40, 380), under a cyan 20×20 square drawn after it at its top-left corner and over a
//            magenta one drawn before it at (70, 410) (not the 3×2 one); in shown-c also drawn 40
//            times its size at (700, 40)
// The photo is set again on every frame, as a video picture is. Every stage also draws an orange
// rectangle and a grid of 20000 one-pixel rectangles (more than 65536 vertices in one list).
// Lines on standard output report what the textures returned.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "gui/window.h"

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

std::vector<std::uint8_t> blocks(std::initializer_list<Rgb> colours) {
    std::vector<std::uint8_t> rgb;
    for (const Rgb& c : colours) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    return rgb;
}

// r = x mod 256, g = y mod 256, b = 32·(x div 256) + 4·(y div 256) (mod 256); inverted: 255 minus each.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, bool inverted) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    std::uint8_t* out = rgb.data();
    const std::uint8_t flip = inverted ? 255 : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *out++ = static_cast<std::uint8_t>(x & 255) ^ flip;
            *out++ = static_cast<std::uint8_t>(y & 255) ^ flip;
            *out++ = static_cast<std::uint8_t>(((x >> 8) * 32 + (y >> 8) * 4) & 255) ^ flip;
        }
    }
    return rgb;
}

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class TextureWindow final : public gui::Application {
public:
    TextureWindow(gui::ContextHandle context, std::string stage_file, bool draw_stale)
        : context_(std::move(context)), stage_file_(std::move(stage_file)), draw_stale_(draw_stale) {
        ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(0.2f, 0.4f, 0.6f, 1.0f);
    }

    void update(gui::Frame& frame) override {
        // Poll the stage file while the window is open.
        context_->request_repaint_after(std::chrono::milliseconds(20));
        std::string stage = read_stage();
        if (stage != stage_) enter(stage, frame.textures);

        if (!photo_.rgb.empty()) {
            ImTextureID id = frame.textures.set_rgb("photo", photo_.width, photo_.height, photo_.rgb);
            if (!id) say("photo: set_rgb failed");
            if (id && photo_id_ && id != photo_id_ && photo_width_ == photo_.width && photo_height_ == photo_.height) {
                say("photo: the id changed without a size change");
            }
            photo_id_ = id;
            photo_width_ = photo_.width;
            photo_height_ = photo_.height;
        }

        ImDrawList* list = ImGui::GetBackgroundDrawList();
        if (shown_.width != 0) draw_shown(*list, frame.textures);
        if (quads_) list->AddImage(quads_, ImVec2(40, 40), ImVec2(240, 240));
        // The Vulkan renderer checks every id against its live textures: a removed one draws nothing.
        if (stale_ && draw_stale_) list->AddImage(stale_, ImVec2(40, 40), ImVec2(240, 240));
        if (photo_id_) {
            // The photo's bottom-right 320×180 texels, one texel per pixel.
            const float w = float(photo_.width), h = float(photo_.height);
            list->AddImage(photo_id_, ImVec2(300, 40), ImVec2(620, 220), ImVec2((w - 320) / w, (h - 180) / h),
                           ImVec2(1, 1));
        }
        list->AddRectFilled(ImVec2(40, 300), ImVec2(140, 340), IM_COL32(255, 128, 0, 255));
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 200; ++x) {
                const ImU32 colour = (x + y) % 2 ? IM_COL32(200, 10, 220, 255) : IM_COL32(10, 200, 30, 255);
                list->AddRectFilled(ImVec2(300.0f + x, 260.0f + y), ImVec2(301.0f + x, 261.0f + y), colour);
            }
        }
    }

private:
    // The pattern in the window's pixel order, set again every frame like a video picture.
    void draw_shown(ImDrawList& list, gui::Textures& textures) {
        const auto order = textures.shown_pixels();
        if (!order) {
            if (!said_no_shown_) say("shown: the renderer takes no pictures at their shown size");
            said_no_shown_ = true;
            return;
        }
        const std::uint32_t w = shown_.width, h = shown_.height;
        std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
            const std::uint8_t* rgb = &shown_.rgb[i * 3];
            std::uint8_t* out = &pixels[i * 4];
            out[0] = *order == gui::PixelOrder::Rgba ? rgb[0] : rgb[2];
            out[1] = rgb[1];
            out[2] = *order == gui::PixelOrder::Rgba ? rgb[2] : rgb[0];
            out[3] = 255;
        }
        ImTextureID id = textures.set_pixels("shown", w, h, *order, pixels, std::size_t(w) * 4);
        if (!id) {
            say("shown: set_pixels failed");
            return;
        }
        const ImVec2 at(40, 380);
        // Under the picture: drawn before it, covered by it; over it: drawn after it (pictures
        // large enough for them).
        const bool squares = w >= 40 && h >= 40;
        if (squares) list.AddRectFilled(ImVec2(at.x + 30, at.y + 30), ImVec2(at.x + 40, at.y + 40), IM_COL32(255, 0, 255, 255));
        list.AddImage(id, at, ImVec2(at.x + float(w), at.y + float(h)));
        if (squares) list.AddRectFilled(at, ImVec2(at.x + 20, at.y + 20), IM_COL32(0, 255, 255, 255));
        if (scaled_shown_) list.AddImage(id, ImVec2(700, 40), ImVec2(700 + 40.0f * float(w), 40 + 40.0f * float(h)));
    }

    std::string read_stage() const {
        std::ifstream in(stage_file_);
        std::string stage;
        in >> stage;
        return stage.empty() ? "first" : stage;
    }

    void set_quads(gui::Textures& textures, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgb) {
        ImTextureID before = quads_;
        quads_ = textures.set_rgb("quads", width, height, rgb);
        if (!quads_) say("quads: set_rgb failed");
        if (before) say(quads_ == before ? "quads: id kept" : "quads: id changed");
    }

    void enter(const std::string& stage, gui::Textures& textures) {
        stage_ = stage;
        if (stage == "first" || stage == "again") {
            stale_ = nullptr;
            set_quads(textures, 2, 2, blocks({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}));
            if (stage == "first") photo_ = {1920, 1080, pattern(1920, 1080, false)};
        } else if (stage == "same") {
            set_quads(textures, 2, 2, blocks({{255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {0, 0, 0}}));
            photo_ = {1920, 1080, pattern(1920, 1080, true)};
        } else if (stage == "resized") {
            set_quads(textures, 3, 1, blocks({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));
            photo_ = {1280, 720, pattern(1280, 720, false)};
        } else if (stage == "removed") {
            textures.remove("quads");
            stale_ = quads_;
            quads_ = nullptr;
        } else if (stage == "shown-a") {
            shown_ = {333, 187, pattern(333, 187, false)};
        } else if (stage == "shown-b") {
            shown_ = {517, 291, pattern(517, 291, false)};
        } else if (stage == "shown-c") {
            shown_ = {3, 2, blocks({{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 255, 255}})};
            scaled_shown_ = true;
        }
        say("stage " + stage);
    }

    gui::ContextHandle context_;
    std::string stage_file_;
    bool draw_stale_;
    std::string stage_;
    ImTextureID quads_ = nullptr;
    ImTextureID stale_ = nullptr;
    Picture photo_;
    Picture shown_;
    bool scaled_shown_ = false;
    bool said_no_shown_ = false;
    ImTextureID photo_id_ = nullptr;
    std::uint32_t photo_width_ = 0, photo_height_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "vulkan" && std::string_view(argv[1]) != "opengl")) {
        std::fputs("usage: varnholt-texture-window vulkan|opengl STAGE-FILE\n", stderr);
        return 2;
    }
    gui::WindowOptions options;
    options.title = "Varnholt textures";
    options.drop_files = false;
    if (std::string_view(argv[1]) == "opengl") {
        options.renderer = gui::RendererKind::OpenGL;
    } else {
        options.renderer = gui::RendererKind::Vulkan;
        // The software adapter, whatever else the machine has.
        options.choose_adapter = [](const std::vector<gui::Adapter>& adapters,
                                    const gui::SurfaceSupport* surface) -> std::expected<gui::Adapter, std::string> {
            for (const gui::Adapter& adapter : adapters) {
                if (adapter.type == gui::DeviceType::Cpu && (!surface || (*surface)(adapter))) return adapter;
            }
            return std::unexpected(std::string("no software adapter"));
        };
    }
    std::string stage_file = argv[2];
    auto done = gui::run_window(options, [&](const gui::CreationContext& creation) {
        return std::make_unique<TextureWindow>(creation.context, stage_file,
                                               options.renderer == gui::RendererKind::Vulkan);
    });
    if (!done) {
        std::fprintf(stderr, "window failed: %s\n", done.error().c_str());
        return 1;
    }
    say("closed");
    return 0;
}
