// The real program and its data folder: one program per folder (a second start on the same folder
// says "Varnholt is already running." and writes nothing, one on another folder runs beside it, a
// relaunch with another renderer keeps the folder's lock), and the folders that hold the stores
// and the user key made private at the start.
#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "program_window.h"
#include "screenshot.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildEnvironment;
using testing_support::ChildResult;
using testing_support::RunningChild;
using testing_support::TempFolder;

const std::string program = VARNHOLT_BINARY_DIR "/viewer/varnholt";
constexpr std::string_view already_running_line = "Varnholt: Varnholt is already running.\n";

ChildEnvironment without_display(const fs::path& data) {
    ChildEnvironment environment;
    environment.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "VARNHOLT_RENDERER"};
    environment.set["VARNHOLT_DATA_DIR"] = data.string();
    environment.set["LSAN_OPTIONS"] = "suppressions=" VARNHOLT_SOURCE_DIR "/testing/lsan-graphics.supp:print_suppressions=0";
    return environment;
}

ChildEnvironment on_display(const std::string& display, const fs::path& data) {
    ChildEnvironment environment = testing_support::graphics_environment(display);
    environment.set["VARNHOLT_DATA_DIR"] = data.string();
    environment.set["VARNHOLT_RENDERER"] = "software";
    return environment;
}

std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Every file of a folder with its bytes and time of change: what "nothing written" compares.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        files[entry.path().filename().string()] =
            fmt::format("{}.{} ", info.st_mtim.tv_sec, info.st_mtim.tv_nsec) + testing_support::read_bytes(entry.path()).value_or("");
    }
    return files;
}

// The shown windows titled "Varnholt", each with the process that made it.
std::vector<std::pair<std::string, std::string>> windows(const testing_support::ProgramWindow& on) {
    std::vector<std::pair<std::string, std::string>> found;
    const ChildResult search = on.xdotool({"search", "--onlyvisible", "--name", "^Varnholt$"});
    std::istringstream lines(search.output);
    for (std::string id; std::getline(lines, id);) {
        if (id.empty()) continue;
        std::string pid = on.xdotool({"getwindowpid", id}).output;
        while (!pid.empty() && pid.back() == '\n') pid.pop_back();
        found.emplace_back(id, pid);
    }
    return found;
}

// Waits until `done` holds for the windows shown, at most `limit`.
bool until_windows(const testing_support::ProgramWindow& on,
                   const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& done,
                   std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done(windows(on))) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

bool has_window_of(const std::vector<std::pair<std::string, std::string>>& shown, pid_t pid) {
    return std::ranges::any_of(shown, [&](const auto& w) { return w.second == std::to_string(pid); });
}

TEST(OneProgram, ASecondStartOnTheSameFolderSaysSoAndWritesNothing) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    TempFolder data, out;
    RunningChild first({program}, on_display(display.name(), data.path()), (out / "first.txt").string());
    ASSERT_TRUE(first.started());
    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = out / "shot.ppm", .process = &first};
    shown.window = shown.until_window("^Varnholt$", 120s);
    ASSERT_FALSE(shown.window.empty()) << first.output();
    ASSERT_TRUE(testing_support::wait_output(first, "using graphics adapter: ", 60s)) << first.output();
    const std::map<std::string, std::string> before = contents(data.path());
    ASSERT_TRUE(before.contains("viewer.lock"));

    // With a display: the message box, and nothing else until it is closed.
    RunningChild second({program}, on_display(display.name(), data.path()), (out / "second.txt").string());
    ASSERT_TRUE(second.started());
    std::string box;
    ASSERT_TRUE(until_windows(
        shown,
        [&](const auto& seen) {
            for (const auto& [id, pid] : seen) {
                if (id != shown.window) box = id;
            }
            return !box.empty();
        },
        60s))
        << second.output();
    testing_support::ProgramWindow box_window{.display = display.name(), .shot_file = out / "box.ppm", .window = box};
    const std::optional<testing_support::Picture> box_picture = box_window.shot();
    ASSERT_TRUE(box_picture);
    EXPECT_LT(box_picture->width, 600);  // the message box, not a second main window
    EXPECT_LT(box_picture->height, 300);
    EXPECT_TRUE(second.running());
    // Its OK button, at the box's lower right.
    box_window.click(ImVec2(static_cast<float>(box_picture->width - 50), static_cast<float>(box_picture->height - 24)));
    for (auto end = std::chrono::steady_clock::now() + 30s; second.running() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
    }
    const ChildResult refused = second.stop(5s);
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_EQ(refused.output, "");  // not even a log line on standard error

    // Without a display: the same words on standard error.
    const ChildResult headless = testing_support::run_child({program}, without_display(data.path()), 60s);
    EXPECT_EQ(headless.exit_code, 1);
    EXPECT_EQ(headless.output, already_running_line);

    // Neither touched a store or the log; one window is left.
    EXPECT_EQ(contents(data.path()), before);
    EXPECT_EQ(count(testing_support::read_bytes(data / "viewer.log").value_or(""), "======== started: "), 1u);
    const auto left = windows(shown);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, std::to_string(first.pid()));
    EXPECT_TRUE(first.running());
    const ChildResult ended = first.stop(30s);
    EXPECT_EQ(ended.exit_code, 0) << ended.output;

    // Once the first has ended, the folder is free again.
    const ChildResult after = testing_support::run_child({program}, without_display(data.path()), 60s);
    EXPECT_EQ(after.output.find(already_running_line), std::string::npos) << after.output;
    EXPECT_NE(after.output.find("window failed to open: "), std::string::npos) << after.output;
}

TEST(OneProgram, TwoDataFoldersRunTwoPrograms) {
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    TempFolder one, two, out;
    RunningChild first({program}, on_display(display.name(), one.path()), (out / "first.txt").string());
    RunningChild second({program}, on_display(display.name(), two.path()), (out / "second.txt").string());
    ASSERT_TRUE(first.started() && second.started());
    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = out / "shot.ppm"};
    EXPECT_TRUE(until_windows(
        shown, [&](const auto& seen) { return has_window_of(seen, first.pid()) && has_window_of(seen, second.pid()); },
        120s))
        << first.output() << "\n----\n" << second.output();
    EXPECT_EQ(first.stop(30s).exit_code, 0);
    EXPECT_EQ(second.stop(30s).exit_code, 0);
}

// Neither Vulkan renderer can start (no driver), so the program starts itself again twice; the
// last one, on OpenGL, must hold the folder's lock its parents handed down, and show its window.
TEST(OneProgram, AProgramStartedAgainWithAnotherRendererKeepsTheFoldersLock) {
    {
        // Without a display every renderer fails: each child took the lock over (none says the
        // folder is taken), and only the last one reports the failure.
        TempFolder data;
        const ChildResult chain = testing_support::run_child({program}, without_display(data.path()), 120s);
        EXPECT_EQ(chain.exit_code, 1);
        EXPECT_EQ(count(chain.output, "restarting with renderer"), 2u) << chain.output;
        EXPECT_EQ(count(chain.output, "window failed to open: "), 1u) << chain.output;
        EXPECT_EQ(chain.output.find("already running"), std::string::npos) << chain.output;
    }
    testing_support::VirtualDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    TempFolder data, out;
    ChildEnvironment environment = on_display(display.name(), data.path());
    environment.set.erase("VARNHOLT_RENDERER");
    environment.set["VK_ICD_FILENAMES"] = (out / "no-such-driver.json").string();
    RunningChild first({program}, environment, (out / "first.txt").string());
    ASSERT_TRUE(first.started());
    testing_support::ProgramWindow shown{.display = display.name(), .shot_file = out / "shot.ppm", .process = &first};
    shown.window = shown.until_window("^Varnholt$", 120s);
    ASSERT_FALSE(shown.window.empty()) << first.output();
    const std::string output = first.output();
    EXPECT_NE(output.find("restarting with renderer 'opengl'"), std::string::npos) << output;
    EXPECT_NE(output.find("renderer: OpenGL"), std::string::npos) << output;
    // The window is the last child's; the folder is still taken for a second start.
    const std::vector<std::pair<std::string, std::string>> shown_windows = windows(shown);
    ASSERT_EQ(shown_windows.size(), 1u);
    const std::string last_child = shown_windows[0].second;
    EXPECT_NE(last_child, std::to_string(first.pid()));
    const ChildResult second = testing_support::run_child({program}, without_display(data.path()), 60s);
    EXPECT_EQ(second.output, already_running_line);
    // A quit signal to the first process ends it at once; its last child is ended by its id.
    first.stop(30s);
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(last_child)), SIGTERM), 0);
}

// A data folder and a key folder that other users could open, with such files in them: made
// private at the start, named in one WARN line; a later start finds nothing to change.
TEST(PrivateFolders, WhatOthersCouldOpenIsMadePrivateAtTheStart) {
    TempFolder data, xdg;
    const fs::path keys = xdg / "varnholt";
    testing_support::write_bytes(data / "ai.json", "{}");
    testing_support::write_bytes(data / "viewer.json", "{}");
    testing_support::write_bytes(data / "connections.json", R"({"entries":[]})");
    testing_support::write_bytes(keys / "user.key", std::string(32, 'k'));
    for (const fs::path& file : {data / "ai.json", data / "viewer.json", data / "connections.json", keys / "user.key"}) {
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    }
    ASSERT_EQ(::chmod(data.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(keys.c_str(), 0755), 0);
    ChildEnvironment environment = without_display(data.path());
    environment.set["XDG_DATA_HOME"] = xdg.path().string();

    const ChildResult started = testing_support::run_child({program}, environment, 120s);
    const std::string warning = fmt::format(
        "WARN  [main] other users could open these; made them private: {0} (0755, now 0700), {0}/ai.json (0644, now "
        "0600), {0}/connections.json (0644, now 0600), {0}/viewer.json (0644, now 0600), {1} (0755, now 0700), "
        "{1}/user.key (0644, now 0600)\n",
        data.path().string(), keys.string());
    EXPECT_EQ(count(started.output, warning), 1u) << started.output;
    EXPECT_EQ(count(started.output, "made them private"), 1u);
    // The program went on: the renderers were tried as always.
    EXPECT_NE(started.output.find("window failed to open: "), std::string::npos) << started.output;
    for (const fs::path& path : {data.path(), keys}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
        for (const auto& entry : fs::directory_iterator(path)) {
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
        }
    }

    const ChildResult again = testing_support::run_child({program}, environment, 120s);
    EXPECT_EQ(count(again.output, "made them private"), 0u) << again.output;
}

}  // namespace
