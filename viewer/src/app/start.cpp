#include "app/start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <SDL.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/instance_lock.h"
#include "applog.h"
#include "config.h"
#include "crash.h"
#include "error.h"
#include "gui/quit_signals.h"
#include "storage.h"
#include "unicode.h"
#include "user_key.h"

extern char** environ;

namespace app {

namespace {

constexpr std::string_view renderer_variable_name = "VARNHOLT_RENDERER";

int type_rank(gui::DeviceType type) {
    switch (type) {
    case gui::DeviceType::DiscreteGpu: return 0;
    case gui::DeviceType::IntegratedGpu: return 1;
    case gui::DeviceType::VirtualGpu: return 2;
    case gui::DeviceType::Cpu: return 3;
    case gui::DeviceType::Other: return 4;
    }
    return 4;
}

int backend_rank(const gui::Adapter& adapter) { return adapter.backend == "Dx12" ? 0 : 1; }

// The path of the running program; absent when it can't be read.
std::optional<std::string> executable_path() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof path) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string_view> renderer_variable(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    std::string_view value(raw);
    if (!unicode::is_valid(value)) return std::nullopt;
    return value;
}

RendererFlags renderer_flags(std::optional<std::string_view> value) {
    RendererFlags flags;
    if (value == "opengl") flags.opengl = true;
    else if (value == "software") flags.software = true;
    return flags;
}

std::optional<std::string> next_renderer(const RendererFlags& flags) {
    if (flags.opengl) return std::nullopt;
    if (flags.software) return "opengl";
    return "software";
}

std::expected<gui::Adapter, std::string> pick_adapter(const std::vector<gui::Adapter>& adapters,
                                                      const gui::SurfaceSupport* surface, bool software) {
    for (const gui::Adapter& adapter : adapters) {
        applog::info("graphics adapter found: {} ({}, {})", adapter.name, gui::device_type_name(adapter.type),
                     adapter.backend);
    }
    const gui::Adapter* best = nullptr;
    for (const gui::Adapter& adapter : adapters) {
        bool eligible = (surface == nullptr || (*surface)(adapter)) && (!software || adapter.type == gui::DeviceType::Cpu);
        if (!eligible) continue;
        if (best == nullptr || std::make_tuple(type_rank(adapter.type), backend_rank(adapter)) <
                                   std::make_tuple(type_rank(best->type), backend_rank(*best))) {
            best = &adapter;
        }
    }
    if (best == nullptr) return std::unexpected(std::string(no_adapter_text));
    applog::info("using graphics adapter: {} ({}, {})", best->name, gui::device_type_name(best->type), best->backend);
    return *best;
}

gui::AdapterChooser adapter_chooser(bool software) {
    return [software](const std::vector<gui::Adapter>& adapters, const gui::SurfaceSupport* surface) {
        return pick_adapter(adapters, surface, software);
    };
}

std::string crash_box_text(std::string_view crash_text, const std::optional<std::filesystem::path>& log_file) {
    return fmt::format("{}\n\nDetails were saved to:\n{}", crash_text, log_file ? log_file->string() : std::string());
}

std::string could_not_open_text(std::string_view error) {
    return fmt::format(
        "Varnholt could not open its window:\n\n{}\n\nNeither Vulkan nor OpenGL worked on this computer. Please "
        "update the graphics driver. Details are in viewer.log.",
        error);
}

void show_error_box(const std::string& title, const std::string& text) {
    // Without a display SDL may hand the box to a helper program that fails unseen, so the box is
    // only tried when a display is named.
    auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if ((named("DISPLAY") || named("WAYLAND_DISPLAY")) &&
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr) == 0) {
        return;
    }
    std::string line = fmt::format("{}: {}\n", title, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::filesystem::path> private_folders() {
    // The data folder holds the stores and viewer.json's device secret, the key's folder the key
    // that opens every stored password and API key.
    std::vector<std::filesystem::path> folders{protocol::data_path(lock_file_name).parent_path()};
    if (const std::filesystem::path key = platform::user_key_path(); !key.empty()) folders.push_back(key.parent_path());
    return folders;
}

std::optional<std::string> make_folders_private(const std::vector<std::filesystem::path>& folders) {
    std::vector<protocol::Loosened> changed;
    for (const std::filesystem::path& folder : folders) {
        for (protocol::Loosened& item : protocol::make_private(folder)) changed.push_back(std::move(item));
    }
    if (changed.empty()) return std::nullopt;
    return fmt::format("other users could open these; made them private: {}", protocol::describe(changed));
}

void panic_hook(const std::string& crash_text) { show_error_box("Varnholt crashed", crash_box_text(crash_text, applog::log_path())); }

std::expected<int, std::string> relaunch(std::span<const std::string> args, std::string_view renderer,
                                         const std::string& executable, int lock_fd) {
    // Everything the child needs is built before fork: after it only exec and _exit run.
    std::vector<std::string> storage(args.begin(), args.end());
    if (storage.empty()) storage.emplace_back("varnholt");
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string prefix = fmt::format("{}=", renderer_variable_name);
    const std::string lock_prefix = fmt::format("{}=", lock_fd_variable);
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0 &&
            std::strncmp(*entry, lock_prefix.c_str(), lock_prefix.size()) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back(prefix + std::string(renderer));
    if (lock_fd >= 0) environment.push_back(fmt::format("{}{}", lock_prefix, lock_fd));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A close-on-exec pipe tells the parent whether exec worked: it reads EOF on success, the errno
    // of the failed exec otherwise.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(protocol::IoError::os(errno).text);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        return std::unexpected(protocol::IoError::os(error).text);
    }
    if (child == 0) {
        close(report[0]);
        // The lock alone outlives the exec, so that the child goes on holding it.
        if (lock_fd >= 0) fcntl(lock_fd, F_SETFD, 0);
        execve(executable.c_str(), argv.data(), envp.data());
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) return std::unexpected(protocol::IoError::os(exec_error).text);
    if (waited < 0) return std::unexpected(protocol::IoError::os(errno).text);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::expected<void, std::string> run(std::span<const std::string> args, const gui::AppCreator& create,
                                     std::vector<gui::FrameHook> hooks, std::function<void()> with_window) {
    applog::set_thread_name("main");
    // A write over the file-size limit then fails with EFBIG (the old file stays, the error path
    // reports it) instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before anything is written: a second program on this data folder writes nothing at all,
    // not even a log line, and ends.
    InstanceLock lock = InstanceLock::take(protocol::data_path(lock_file_name));
    if (lock.state() == InstanceLock::State::HeldByOther) {
        show_error_box("Varnholt", std::string(already_running_text));
        std::exit(1);
    }
    applog::init("viewer.log");
    if (lock.state() == InstanceLock::State::Unavailable) {
        applog::warn("couldn't lock {}: {}; another copy of Varnholt could use the same data folder",
                     protocol::data_path(lock_file_name).string(), lock.error());
    }
    applog::install_crash_handlers(panic_hook);
    if (std::optional<std::string> tightened = make_folders_private(private_folders())) applog::log_warn(*tightened);

    RendererFlags flags = renderer_flags(renderer_variable(std::getenv(renderer_variable_name.data())));
    gui::WindowOptions options;
    options.with_window = std::move(with_window);
    if (flags.opengl) {
        options.renderer = gui::RendererKind::OpenGL;
        applog::info("renderer: OpenGL");
    } else {
        options.renderer = gui::RendererKind::Vulkan;
        options.choose_adapter = adapter_chooser(flags.software);
        // Only the CPU adapter is wanted: the loader loads Mesa's CPU driver alone, not the GPU
        // drivers (each costs time and memory to load) that the choice would pass over.
        if (flags.software) options.vulkan_drivers = std::string(software_vulkan_drivers);
        applog::log_info(flags.software ? "renderer: Vulkan, software only" : "renderer: Vulkan");
    }

    // Once the window is closed and the App gone (an open recording closed with it), nothing is
    // left to save: stores are saved as they change and the log line by line. Taking the graphics
    // down would only wait, for frames still on their way among others.
    options.closed = [] {
        std::fflush(nullptr);
        _exit(0);
    };
    // A quit signal while the window starts ends the program at once; the event loop, once it
    // runs, takes it as a close.
    gui::install_quit_signals();
    hooks.emplace_back(gui::quit_signals_reach_the_loop);
    auto opened = gui::run_window(options, create, std::move(hooks));
    gui::quit_signals_end_the_process();
    if (opened) return {};
    const std::string& error = opened.error();

    if (auto next = next_renderer(flags)) {
        applog::info("window failed ({}); restarting with renderer '{}'", error, *next);
        if (const std::optional<std::string> self = executable_path()) {
            auto code = relaunch(args, *next, *self, lock.fd());
            if (code) std::exit(*code);
        }
    }
    applog::info("window failed to open: {}", error);
    show_error_box("Varnholt", could_not_open_text(error));
    return std::unexpected(error);
}

}  // namespace app
