/*
 * Runs two outside programs in different ways. pick_files turns a request into arguments, spawns
 * the dialog with its output on a pipe, reads until the pipe ends, and gives paths only if the
 * exit status is 0. open_with_default_handler looks its program up first, forks twice and leaves
 * the handler to itself. Both build their argument strings first and then a pointer array that
 * borrows from them.
 */
#include "desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace platform::desktop {

namespace {

// The program's path: `program` itself when it holds a slash, else the first executable of that
// name in PATH. Resolved before forking, where only async-signal-safe calls are allowed.
std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        // An empty PATH entry means the current folder: with PATH "/a::/b" the name x is tried as
        // /a/x, ./x and /b/x.
        std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

// The pointers lead into the strings of `args`, so `args` must outlive the result and stay
// unchanged while it is used. The closing null marks the end of the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// A signal can interrupt waitpid before the child has ended; EINTR therefore starts the wait
// again, or the child would be left unreaped.
pid_t wait_for(pid_t pid, int* status) {
    pid_t done;
    do {
        done = waitpid(pid, status, 0);
    } while (done < 0 && errno == EINTR);
    return done;
}

}  // namespace

std::vector<std::string> picker_arguments(const PickerRequest& request) {
    // The newline separator gives one path per line, the form split_picked takes apart.
    std::vector<std::string> args{"--file-selection", "--multiple", "--separator=\n", "--title=" + request.title};
    for (const FileFilter& filter : request.filters) {
        // The dialog matches patterns case-sensitively; "report.PDF" is as much a PDF as "report.pdf".
        std::string patterns;
        for (const std::string& extension : filter.extensions) {
            std::string upper = extension;
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            patterns += " *." + extension;
            if (upper != extension) patterns += " *." + upper;
        }
        // `patterns` starts with a blank, so "Documents" with {"pdf"} gives
        // "--file-filter=Documents | *.pdf *.PDF".
        args.push_back("--file-filter=" + filter.name + " |" + patterns);
    }
    return args;
}

std::vector<std::filesystem::path> split_picked(const std::string& output) {
    std::vector<std::filesystem::path> paths;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (end > start) paths.emplace_back(output.substr(start, end - start));
        // Steps over the newline, or past the end after the last line, which stops the loop:
        // "/a\n\n/b" gives /a and /b.
        start = end + 1;
    }
    return paths;
}

std::optional<std::vector<std::filesystem::path>> pick_files(const PickerRequest& request, const std::string& program) {
    std::vector<std::string> args{program};
    for (std::string& arg : picker_arguments(request)) args.push_back(std::move(arg));
    std::vector<char*> argv = argv_of(args);

    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the dialog; the copy that dup2 makes as its
    // standard output doesn't inherit the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The dialog's toolkit warnings are of no use to the user of this program.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go before the reading starts: while it is open, read would never
    // report the end of the output.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }

    std::string output;
    char buffer[4096];
    // The output is read to its end before the wait. The other way round, a long selection could
    // fill the pipe and leave both processes waiting for each other.
    while (true) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(pipe_fds[0]);
    int status = 0;
    // A cancelled dialog ends with a nonzero status, and so does a child that couldn't run the
    // program (127).
    if (wait_for(pid, &status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::filesystem::path> paths = split_picked(output);
    if (paths.empty()) return std::nullopt;
    return paths;
}

void open_with_default_handler(const std::filesystem::path& path, const std::string& program) {
    std::optional<std::string> executable = find_program(program);
    if (!executable) return;
    std::vector<std::string> args{program, path.string()};
    std::vector<char*> argv = argv_of(args);
    // Two forks: the first child starts the handler and ends at once, so the handler belongs to
    // init and nobody has to wait for it. Between fork and exec only async-signal-safe calls.
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        pid_t handler = fork();
        if (handler == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                dup2(null_fd, STDIN_FILENO);
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
                // With a standard stream closed in the parent, open can return 0, 1 or 2 itself;
                // that descriptor is then in use and must stay open.
                if (null_fd > STDERR_FILENO) close(null_fd);
            }
            setsid();
            execve(executable->c_str(), argv.data(), environ);
            // Reached only when execve failed. _exit skips the exit handlers and buffered output
            // copied from the parent.
            _exit(127);
        }
        _exit(handler < 0 ? 1 : 0);
    }
    int status = 0;
    // Reaps the first child, which ends right after its fork, so this wait is short and leaves no
    // zombie.
    wait_for(child, &status);
}

}  // namespace platform::desktop
