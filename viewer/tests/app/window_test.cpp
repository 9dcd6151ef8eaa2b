// The real program: the relaunch chain without a display, and its window under a private X server
// with the libraries it has loaded at the idle home window.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ai/io_library.h"
#include "child_process.h"
#include "mapped_libraries.h"
#include "program_window.h"
#include "screenshot.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::ChildResult;
using testing_support::Picture;

const std::string program = VARNHOLT_BINARY_DIR "/viewer/varnholt";
const std::vector<std::string> display_variables = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "VARNHOLT_RENDERER"};

std::string temp_folder() {
    std::string pattern = ::testing::TempDir() + "varnholt-window-XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

ChildEnvironment headless(const std::string& data, std::optional<std::string> renderer) {
    ChildEnvironment environment;
    environment.unset = display_variables;
    environment.set["VARNHOLT_DATA_DIR"] = data;
    // Memory the graphics libraries keep until exit is not the program's to free.
    environment.set["LSAN_OPTIONS"] = "suppressions=" VARNHOLT_SOURCE_DIR "/testing/lsan-graphics.supp:print_suppressions=0";
    if (renderer) environment.set["VARNHOLT_RENDERER"] = *renderer;
    return environment;
}

TEST(RelaunchChain, WithoutADisplayEveryRendererIsTriedOnce) {
    struct Case {
        std::optional<std::string> renderer;
        std::vector<std::string> renderer_lines;  // one per process, in order
        std::vector<std::string> restarts;        // the renderers restarted with
    };
    const Case cases[] = {
        {std::nullopt, {"renderer: Vulkan\n", "renderer: Vulkan, software only\n", "renderer: OpenGL\n"}, {"software", "opengl"}},
        {"Software", {"renderer: Vulkan\n", "renderer: Vulkan, software only\n", "renderer: OpenGL\n"}, {"software", "opengl"}},
        {" software", {"renderer: Vulkan\n", "renderer: Vulkan, software only\n", "renderer: OpenGL\n"}, {"software", "opengl"}},
        {"", {"renderer: Vulkan\n", "renderer: Vulkan, software only\n", "renderer: OpenGL\n"}, {"software", "opengl"}},
        {"software", {"renderer: Vulkan, software only\n", "renderer: OpenGL\n"}, {"opengl"}},
        {"opengl", {"renderer: OpenGL\n"}, {}},
    };
    for (const Case& c : cases) {
        std::string what = c.renderer ? "'" + *c.renderer + "'" : "unset";
        std::string data = temp_folder();
        ChildResult result = testing_support::run_child({program, "first", "second arg"}, headless(data, c.renderer), 120s);
        ASSERT_FALSE(result.timed_out) << what << "\n" << result.output;
        EXPECT_EQ(result.exit_code, 1) << what << "\n" << result.output;
        const std::string& log = result.output;
        // The processes of the chain, in order.
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.renderer_lines.size(); ++i) {
            std::size_t found = log.find(c.renderer_lines[i], at);
            ASSERT_NE(found, std::string::npos) << what << ": " << c.renderer_lines[i] << "\n" << log;
            at = found;
            if (i < c.restarts.size()) {
                std::string restart = "); restarting with renderer '" + c.restarts[i] + "'\n";
                found = log.find(restart, at);
                ASSERT_NE(found, std::string::npos) << what << ": " << restart << "\n" << log;
                EXPECT_NE(log.rfind("window failed (", found), std::string::npos);
                at = found;
            }
        }
        EXPECT_EQ(count(log, "] INFO  [main] renderer: "), c.renderer_lines.size()) << what << "\n" << log;
        EXPECT_EQ(count(log, "restarting with renderer"), c.restarts.size()) << what << "\n" << log;
        // Only the last process reports the failure, shows the box (on standard error here) and
        // writes the error line.
        EXPECT_EQ(count(log, "window failed to open: "), 1u) << what << "\n" << log;
        EXPECT_GT(log.find("window failed to open: "), at) << what;
        EXPECT_EQ(count(log, "Varnholt could not open its window:\n\n"), 1u) << what << "\n" << log;
        EXPECT_NE(log.find("Neither Vulkan nor OpenGL worked on this computer. Please update the graphics driver. "
                           "Details are in viewer.log."),
                  std::string::npos)
            << what;
        EXPECT_EQ(count(log, "\nError: "), 1u) << what << "\n" << log;
        EXPECT_GT(log.find("\nError: "), log.find("window failed to open: ")) << what;
    }
}

// What the home window shows, checked at a few points of the window (in window coordinates).
const testing_support::PixelCheck home_pixels[] = {
    {"side panel", 100, 420, {255, 255, 255}},
    {"central panel", 700, 420, {244, 246, 249}},
    {"header badge", 16, 30, {37, 99, 235}},
    {"selected Home row", 190, 98, {239, 244, 255}},
    {"foot card of the side panel", 200, 660, {244, 246, 249}},
};

// The libraries that only the assistant's HTTP client, the document import and the screen
// snapshot use, and the companion library whose code calls them: loaded on first use only.
const std::vector<std::string_view> on_demand_libraries = {
    ai::io::library_file(), "libcurl.so", "libpoppler", "libzip.so", "libturbojpeg.so"};

void expect_home_window(const std::optional<std::string>& renderer, const std::string& adapter_line) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_FALSE(testing_support::find_program("xdotool").empty());
    ASSERT_FALSE(testing_support::find_program("import").empty());

    std::string data = temp_folder();
    ChildEnvironment environment = headless(data, renderer);
    environment.set["DISPLAY"] = display.name();
    environment.set["ASAN_OPTIONS"] = testing_support::asan_options_for_graphics();
    testing_support::RunningChild child({program}, environment, data + "/output.txt");
    ASSERT_TRUE(child.started());

    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = data + "/shot.ppm", .process = &child};
    shown.window = shown.until_window("^Varnholt$", 120s, 250ms);
    std::optional<Picture> picture;
    std::string failures;
    if (!shown.window.empty()) {
        shown.until_seen(
            [&](const Picture& seen) {
                picture = seen;
                failures = testing_support::pixel_failures(seen, home_pixels);
                return failures.empty();
            },
            120s);
    }
    ASSERT_FALSE(shown.window.empty()) << "no window appeared\n" << child.output();
    ASSERT_TRUE(picture.has_value()) << child.output();
    EXPECT_EQ(picture->width, 1120);
    EXPECT_EQ(picture->height, 720);
    EXPECT_EQ(failures, "") << child.output();
    // The idle home window has loaded none of them (while its maps do list what it loaded).
    EXPECT_FALSE(testing_support::mapped_libraries_named(child.pid(), {"libSDL2"}).empty());
    EXPECT_EQ(testing_support::mapped_libraries_named(child.pid(), on_demand_libraries), std::vector<std::string>{});

    // SIGTERM reaches the event loop as a quit request: the window closes normally.
    ChildResult ended = child.stop(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    EXPECT_NE(ended.output.find(adapter_line), std::string::npos) << ended.output;
    EXPECT_EQ(ended.output.find("restarting with renderer"), std::string::npos) << ended.output;
}

TEST(Window, VulkanOnTheSoftwareAdapterShowsTheHomeWindow) {
    expect_home_window(std::nullopt, "using graphics adapter: ");
}

TEST(Window, SoftwareOnlyShowsTheHomeWindow) {
    expect_home_window("software", "(Cpu, Vulkan)");
}

TEST(Window, OpenGlShowsTheHomeWindow) { expect_home_window("opengl", "renderer: OpenGL"); }

TEST(Window, AQuitSignalWhileTheWindowStartsEndsTheProgramAtOnce) {
    // A sound server that takes connections and never answers holds the start where the App lists
    // the audio devices (SDL waits 20 s or more for it). A SIGTERM then must not wait for the rest
    // of the start: the program ends at once, normally.
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    const std::string data = temp_folder();
    const std::string socket_path = data + "/deaf-sound-server";
    const int deaf = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(deaf, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(deaf, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(deaf, 16), 0);
    testing_support::write_bytes(data + "/client.conf", "autospawn = no\n");

    ChildEnvironment environment = headless(data, "software");
    environment.set["DISPLAY"] = display.name();
    environment.set["ASAN_OPTIONS"] = testing_support::asan_options_for_graphics();
    environment.set["SDL_AUDIODRIVER"] = "pulseaudio";
    environment.set["PULSE_SERVER"] = "unix:" + socket_path;
    environment.set["PULSE_CLIENTCONFIG"] = data + "/client.conf";
    testing_support::RunningChild child({program}, environment, data + "/output.txt");
    ASSERT_TRUE(child.started());
    // The renderer is made (the window exists, still hidden), then the App, which waits for the
    // sound server.
    ASSERT_TRUE(testing_support::wait_output(child, "using graphics adapter: ", 120s)) << child.output();
    const auto sent = std::chrono::steady_clock::now();
    const ChildResult ended = child.stop(10s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    ::close(deaf);
    std::printf("[ figures ] SIGTERM while the window starts: the program ended after %.3f s\n", took);
    EXPECT_FALSE(ended.timed_out) << ended.output;
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    EXPECT_LT(took, 5.0);  // not after the sound server's 20 s
}

}  // namespace
