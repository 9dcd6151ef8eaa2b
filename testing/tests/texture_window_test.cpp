// The window's textures for real: varnholt-texture-window under a private X server draws known RGB
// pictures on the Vulkan renderer (the software adapter, with the Vulkan validation layer watching
// every call) and on OpenGL, and screenshots are checked pixel by pixel through a sequence of
// stages: first pictures, same-size replacements after a window resize, new sizes, removal, and
// making a removed texture again, and pictures made at the size they are drawn at, put into the
// window as they are (on Vulkan both through images shared with the X server and through the
// driver's swap chain).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "program_window.h"
#include "screenshot.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::Pixel;

const std::string program = VARNHOLT_BINARY_DIR "/testing/varnholt-texture-window";
const std::string validation_layer = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

struct Check {
    const char* what;
    int x, y;
    Pixel colour;
    int tolerance = 2;
};

struct Stage {
    const char* name;
    int width, height;   // the window's size; a change is made before the stage starts
    std::vector<Check> checks;
};

const Pixel red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255};
const Pixel background{51, 102, 153};

// Drawn in every stage: a rectangle on the font atlas' white texel, the far corner of a grid of
// 20000 one-pixel rectangles (past 65536 vertices), and the clear colour.
std::vector<Check> with_fixed(std::vector<Check> checks) {
    checks.push_back({"orange rectangle", 90, 320, {255, 128, 0}, 0});
    checks.push_back({"grid, first rectangle", 300, 260, {10, 200, 30}, 0});
    checks.push_back({"grid, last rectangle", 499, 359, {10, 200, 30}, 0});
    checks.push_back({"grid, one before the last", 498, 359, {200, 10, 220}, 0});
    checks.push_back({"background", 700, 500, background, 1});
    return checks;
}

// The photo's bottom-right 320×180 texels are drawn one per pixel from (300, 40).
const std::vector<Check> photo_1080 = {
    {"photo texel (1600, 900)", 300, 40, {64, 132, 204}},
    {"photo texel (1760, 990)", 460, 130, {224, 222, 204}},
    {"photo texel (1919, 1079)", 619, 219, {127, 55, 240}},
};
const std::vector<Check> photo_1080_inverted = {
    {"inverted photo texel (1600, 900)", 300, 40, {191, 123, 51}},
    {"inverted photo texel (1760, 990)", 460, 130, {31, 33, 51}},
    {"inverted photo texel (1919, 1079)", 619, 219, {128, 200, 15}},
};
const std::vector<Check> photo_720 = {
    {"720p photo texel (960, 540)", 300, 40, {192, 28, 104}},
    {"720p photo texel (1279, 719)", 619, 219, {255, 207, 136}},
};

// The quads picture is drawn into (40, 40)-(240, 240); its outer quarters show a texel unmixed.
const std::vector<Check> first_quads = {
    {"quads, top left", 45, 45, red},
    {"quads, top right", 235, 45, green},
    {"quads, bottom left", 45, 235, blue},
    {"quads, bottom right", 235, 235, white},
    // Linear filtering: half red, half green between the two top texels.
    {"quads, top middle (filtered)", 140, 45, {126, 129, 0}, 8},
};

std::vector<Check> join(std::initializer_list<std::vector<Check>> parts) {
    std::vector<Check> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return with_fixed(all);
}

// The pattern's colour at texel (x, y), as the tool makes it.
Pixel pattern_at(int x, int y) {
    return {std::uint8_t(x & 255), std::uint8_t(y & 255), std::uint8_t(((x >> 8) * 32 + (y >> 8) * 4) & 255)};
}

// A picture at its shown size of w × h drawn one texel per pixel from (40, 380): its corners and
// middle exactly (the top-left corner under the cyan square drawn after it), nothing of the
// magenta square drawn before it, and the background just past its edges.
std::vector<Check> shown_exactly(int w, int h) {
    const int x = 40, y = 380;
    std::vector<Check> checks = {
        {"cyan square over the picture", x + 5, y + 5, {0, 255, 255}, 0},
        {"picture texel right of the square", x + 25, y + 5, pattern_at(25, 5), 0},
        {"picture texel over the magenta square", x + 35, y + 35, pattern_at(35, 35), 0},
        {"picture top right texel", x + w - 1, y, pattern_at(w - 1, 0), 0},
        {"picture bottom left texel", x, y + h - 1, pattern_at(0, h - 1), 0},
        {"picture bottom right texel", x + w - 1, y + h - 1, pattern_at(w - 1, h - 1), 0},
        {"picture middle texel", x + w / 2, y + h / 2, pattern_at(w / 2, h / 2), 0},
        {"background right of the picture", x + w, y + h / 2, background, 1},
        {"background below the picture", x + w / 2, y + h, background, 1},
    };
    return checks;
}

std::vector<Stage> stages() {
    return {
        {"first", 1120, 720, join({first_quads, photo_1080})},
        {"same", 900, 620,
         join({{{"quads, top left", 45, 45, {255, 255, 0}},
                {"quads, top right", 235, 45, {0, 255, 255}},
                {"quads, bottom left", 45, 235, {255, 0, 255}},
                {"quads, bottom right", 235, 235, {0, 0, 0}}},
               photo_1080_inverted})},
        {"resized", 900, 620,
         join({{{"3×1 quads, left", 45, 140, red},
                {"3×1 quads, middle", 140, 140, green, 5},
                {"3×1 quads, right", 235, 140, blue}},
               photo_720})},
        {"removed", 900, 620,
         join({{{"removed quads, top left", 45, 45, background, 1},
                {"removed quads, middle", 140, 140, background, 1},
                {"removed quads, bottom right", 235, 235, background, 1}},
               photo_720})},
        {"again", 900, 620, join({first_quads, photo_720})},
        {"shown-a", 1120, 720, join({first_quads, photo_720, shown_exactly(333, 187)})},
        {"shown-b", 1120, 720, join({first_quads, photo_720, shown_exactly(517, 291)})},
        {"shown-c", 1120, 720,
         join({first_quads, photo_720,
               {{"3×2 picture, top left texel", 40, 380, red, 0},
                {"3×2 picture, top right texel", 42, 380, blue, 0},
                {"3×2 picture, bottom left texel", 40, 381, {255, 255, 0}, 0},
                {"3×2 picture, bottom right texel", 42, 381, white, 0},
                {"background past the 3×2 picture", 43, 381, background, 1},
                {"background below the 3×2 picture", 41, 382, background, 1},
                // Scaled up by the adapter from the same texture: its texels' middles unmixed.
                {"3×2 picture scaled, top left", 720, 60, red, 8},
                {"3×2 picture scaled, top middle", 760, 60, green, 8},
                {"3×2 picture scaled, top right", 800, 60, blue, 8},
                {"3×2 picture scaled, bottom left", 720, 100, {255, 255, 0}, 8},
                {"3×2 picture scaled, bottom right", 800, 100, white, 8}}})},
    };
}

void write_stage(const std::filesystem::path& file, const std::string& stage) {
    std::filesystem::path part = file;
    part += ".part";
    std::ofstream(part) << stage << "\n";
    std::filesystem::rename(part, file);
}

std::string check_picture(const testing_support::Picture& picture, const Stage& stage) {
    std::ostringstream failures;
    if (picture.width != stage.width || picture.height != stage.height) {
        failures << "size " << picture.width << "x" << picture.height << "; ";
    }
    for (const Check& check : stage.checks) {
        Pixel seen = picture.at(check.x, check.y);
        if (!seen.near(check.colour, check.tolerance)) {
            failures << check.what << " at " << check.x << "," << check.y << " is " << seen << ", not " << check.colour
                     << "; ";
        }
    }
    return failures.str();
}

// `server_options`: the X server's (without MIT-SHM the Vulkan renderer presents through the
// driver's swap chain instead of images shared with the server).
void expect_stages(const std::string& renderer, std::vector<std::string> server_options = {}) {
    testing_support::VirtualDisplay display("1280x800x24", std::move(server_options));
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    ASSERT_FALSE(testing_support::find_program("import").empty());

    testing_support::TempFolder folder;
    const std::filesystem::path stage_file = folder / "stage";
    write_stage(stage_file, "first");
    // Leak checking is off for the graphics drivers' sake; the renderers' own objects are checked
    // by the validation layer instead.
    ChildEnvironment environment = testing_support::graphics_environment(display.name());
    environment.unset.insert(environment.unset.end(), {"VK_INSTANCE_LAYERS", "VK_LAYER_ENABLES"});
    environment.set["VARNHOLT_DATA_DIR"] = folder.path().string();
    if (renderer == "vulkan") {
        ASSERT_TRUE(std::filesystem::exists(validation_layer)) << "the Vulkan validation layer is not installed";
        environment.set["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation";
        environment.set["VK_LAYER_ENABLES"] = "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    }
    testing_support::RunningChild child({program, renderer, stage_file.string()}, environment,
                                        (folder / "output.txt").string());
    ASSERT_TRUE(child.started());

    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = folder / "shot.ppm", .process = &child};
    shown.window = shown.until_window("^Varnholt textures$", 90s, 100ms);
    ASSERT_FALSE(shown.window.empty()) << "no window appeared\n" << child.output();
    int width = 1120, height = 720;
    for (const Stage& stage : stages()) {
        if (stage.width != width || stage.height != height) {
            auto resized =
                shown.xdotool({"windowsize", shown.window, std::to_string(stage.width), std::to_string(stage.height)});
            ASSERT_EQ(resized.exit_code, 0) << resized.output;
            width = stage.width;
            height = stage.height;
        }
        write_stage(stage_file, stage.name);
        const std::string failures = shown.until_shown(
            [&](const testing_support::Picture& picture) { return check_picture(picture, stage); }, 90s, 100ms);
        ASSERT_EQ(failures, "") << "stage " << stage.name << "\n" << child.output().substr(0, 4000);
    }

    // SIGTERM closes the window normally.
    testing_support::ChildResult ended = child.stop(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.output.substr(0, 4000);
    const std::string& output = ended.output;
    EXPECT_NE(output.find("closed\n"), std::string::npos) << output.substr(0, 4000);
    // A same-size replacement keeps the texture and its id.
    EXPECT_NE(output.find("quads: id kept\nstage same\n"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("set_rgb failed"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("shown:"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("id changed without a size change"), std::string::npos) << output.substr(0, 4000);
    EXPECT_EQ(output.find("Validation Error"), std::string::npos) << output.substr(0, 4000);
}

TEST(TextureWindow, VulkanDrawsPicturesThroughItsTextures) { expect_stages("vulkan"); }

TEST(TextureWindow, VulkanOnTheDriversSwapChainDrawsPicturesThroughItsTextures) {
    expect_stages("vulkan", {"-extension", "MIT-SHM"});
}

TEST(TextureWindow, OpenGlDrawsPicturesThroughItsTextures) { expect_stages("opengl"); }

}  // namespace
