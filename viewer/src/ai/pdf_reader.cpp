// A PDF's text, read by the PDF reader program in a process of its own (see
// ai_io/reader/pdf_text_main.cpp). The PDF library runs a crafted document of a few kilobytes for
// minutes, or until memory runs out, and can't be stopped from outside; a thread running it could
// only be left behind, still using the processor and memory and holding the document. A process
// is ended at the time limit and can't take the program's memory, nor the program with it when it
// fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/io_library.h"
#include "ai/knowledge_import.h"
#include "storage.h"

extern char** environ;

namespace ai::knowledge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view reader_file = "varnholt-pdf-text";

// A descriptor closed at the end of its scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string longer_than(std::chrono::milliseconds limit) {
    return fmt::format("reading its text took longer than {:g} seconds", static_cast<double>(limit.count()) / 1000.0);
}

// Starts the reader with the document as its standard input and a pipe as its standard output.
protocol::Result<pid_t> start_reader(const std::filesystem::path& reader, int document, int output,
                                     const ReadLimits& limits) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limits.pdf_time).count() + 1;
    std::vector<std::string> args = {reader.string(), std::to_string(limits.file_bytes), std::to_string(limits.pdf_memory),
                                     std::to_string(seconds)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, document, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of the program's goes with it (a descriptor some library opened without
    // close-on-exec included).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGXCPU}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return std::unexpected(protocol::IoError::os(started));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int end_reader(pid_t pid) {
    ::kill(pid, SIGKILL);
    return wait_for(pid);
}

// The reader's output until it closes it, within the limits; else the error text, the reader
// ended and waited for.
std::expected<std::string, std::string> collect(pid_t pid, int output, const ReadLimits& limits, Clock::time_point deadline) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{output, POLLIN, 0};
        const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60'000))) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0 && Clock::now() >= deadline) {
            end_reader(pid);
            return std::unexpected(longer_than(limits.pdf_time));
        }
        if (polled <= 0) continue;
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return text;
        if (text.size() + static_cast<std::uint64_t>(got) > limits.pdf_text_bytes) {
            end_reader(pid);
            return std::unexpected(fmt::format("its text is {}", protocol::too_large_error(limits.pdf_text_bytes).text));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The reader's exit status once it has closed its output, waiting no later than the deadline.
int exit_status(pid_t pid, Clock::time_point deadline, bool& late) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return 0;
        if (Clock::now() >= deadline) {
            late = true;
            return end_reader(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::expected<std::string, std::string> read_pdf_text(const std::filesystem::path& path, const ReadLimits& limits) {
    protocol::Result<int> opened = protocol::open_regular_file(path, limits.file_bytes);
    if (!opened) return std::unexpected(opened.error().text);
    const Descriptor document{*opened};
    const std::expected<std::filesystem::path, std::string> reader = io::beside_library(reader_file);
    if (!reader) return std::unexpected(reader.error());

    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(protocol::IoError::last_os().text);
    const Descriptor output{ends[0]};
    const Clock::time_point deadline = Clock::now() + limits.pdf_time;
    protocol::Result<pid_t> pid;
    {
        const Descriptor input{ends[1]};  // the reader's copy alone is left open
        pid = start_reader(*reader, document.fd, input.fd, limits);
    }
    if (!pid) return std::unexpected(fmt::format("couldn't start {}: {}", reader->string(), pid.error().text));

    std::expected<std::string, std::string> text = collect(*pid, output.fd, limits, deadline);
    if (!text) return text;
    bool late = false;
    const int status = exit_status(*pid, deadline, late);
    if (late || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) return std::unexpected(longer_than(limits.pdf_time));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1 && !text->empty()) return std::unexpected(std::move(*text));
    if (WIFSIGNALED(status)) return std::unexpected(fmt::format("the PDF reader stopped unexpectedly (signal {})", WTERMSIG(status)));
    return std::unexpected(fmt::format("the PDF reader stopped unexpectedly (exit code {})", WEXITSTATUS(status)));
}

}  // namespace ai::knowledge
