/*
 * Starts children through one posix_spawn wrapper and turns their wait statuses into exit codes. A
 * bounded run polls a pipe in the calling thread, while a background child writes to a file or to
 * a pipe drained by a reader thread. That thread and its owner share a mutex-guarded buffer and a
 * stop flag. A child is reaped once and its status remembered, because its pid may be reused
 * afterwards. The X server child reports its display number over descriptor 3.
 */
#include "child_process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Inherited entries named in `set` are dropped before the new values are appended, so each name
// has one value: PATH=/bin with PATH=/x set yields only PATH=/x. A name in both `unset` and `set`
// ends up set.
std::vector<std::string> build_environment(const ChildEnvironment& environment) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool drop = environment.set.count(name) > 0;
        for (const std::string& unset : environment.unset) drop = drop || unset == name;
        if (!drop) out.push_back(std::move(text));
    }
    for (const auto& [name, value] : environment.set) out.push_back(name + "=" + value);
    return out;
}

// The pointers borrow from `strings`, which must stay alive and unchanged while they are used. The
// closing null ends the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// An exit with 3 gives 3, and death by SIGKILL (9) gives 137, the same number as a plain exit with
// 137.
int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Returns -1 when the spawn fails. posix_spawn does no PATH search, so `args[0]` must be a path;
// an empty `args` throws from at(0).
pid_t spawn(const std::vector<std::string>& args, const ChildEnvironment& environment,
            posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argv_storage(args);
    std::vector<std::string> env_storage = build_environment(environment);
    std::vector<char*> argv = pointers(argv_storage);
    std::vector<char*> envp = pointers(env_storage);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv_storage.at(0).c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& args, const ChildEnvironment& environment,
                      std::chrono::milliseconds limit) {
    ChildResult result;
    int pipe_fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 1 and 2
    // don't carry the flag and survive.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = spawn(args, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the read loop would never see end of file.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return result;
    }
    auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{pipe_fds[0], POLLIN, 0};
        // Each wait is capped at one second and the time left is recomputed: a silent child with a
        // 2500 ms limit is polled for about 1000, 1000 and 500 ms, then killed.
        int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // End of file comes once every copy of the write end is closed, including those held by
        // the child's descendants.
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = decode(status);
    return result;
}

// Held by shared_ptr from both the object and the reader thread. `text` is accessed under `mutex`;
// `stop` is atomic so the reader can check it without locking.
struct RunningChild::Piped {
    std::mutex mutex;
    std::string text;
    std::atomic<bool> stop{false};
};

RunningChild::RunningChild(const std::vector<std::string>& args, const ChildEnvironment& environment,
                           const std::string& output_file)
    : output_file_(output_file) {
    int pipe_fds[2] = {-1, -1};
    // With an output file no pipe is made and both descriptors stay -1, which later tells the two
    // modes apart.
    if (output_file.empty() && pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_file.empty()) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // File actions run in order, so descriptor 1 must be set up first. Sharing one open file also
    // shares its offset, so output and errors don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_ = spawn(args, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] < 0) return;
    // If the spawn failed, this closes the last writer and the reader thread ends at once on end
    // of file.
    close(pipe_fds[1]);
    piped_ = std::make_shared<Piped>();
    // Reads until every writer is gone, or until told to stop (a descendant may keep the pipe).
    reader_ = std::thread([piped = piped_, fd = pipe_fds[0]] {
        char buffer[4096];
        while (!piped->stop) {
            pollfd entry{fd, POLLIN, 0};
            // The 100 ms timeout bounds how long a silent pipe can delay noticing `stop`, and so
            // the join.
            const int ready = poll(&entry, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            std::lock_guard lock(piped->mutex);
            piped->text.append(buffer, static_cast<std::size_t>(got));
        }
        close(fd);
    });
}

// A thread destroyed while joinable terminates the program, so the reader is joined even when the
// child has already been reaped.
RunningChild::~RunningChild() {
    if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(2000));
    if (reader_.joinable()) {
        piped_->stop = true;
        reader_.join();
    }
}

// A successful waitpid also reaps the child, so the status is stored here and later calls answer
// from it without touching the pid.
bool RunningChild::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

// `timed_out` here means that SIGTERM was not enough within `grace`. For a child already reaped,
// no signal is sent and the stored status is used.
ChildResult RunningChild::stop(std::chrono::milliseconds grace) {
    ChildResult result;
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + grace;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!status_) {
            result.timed_out = true;
            kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
    }
    result.exit_code = status_ ? decode(*status_) : -1;
    if (reader_.joinable()) {
        // What the child wrote last is read before the reader is told to stop.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        // Two equal sizes 150 ms apart count as the end of output. A descendant that keeps writing
        // is cut off after about two seconds.
        while (Clock::now() < deadline) {
            const std::size_t before = output().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (output().size() == before) break;
        }
        piped_->stop = true;
        reader_.join();
    }
    result.output = output();
    return result;
}

std::string RunningChild::output() const {
    if (piped_) {
        std::lock_guard lock(piped_->mutex);
        return piped_->text;
    }
    std::ifstream in(output_file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

VirtualDisplay::VirtualDisplay(std::string size, std::vector<std::string> options) {
    std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) return;
    int raw[2];
    if (pipe(raw) != 0) return;
    // Both ends above 3 and closed on exec; the child's fd 3 is a fresh duplicate of the write end.
    int pipe_fds[2] = {fcntl(raw[0], F_DUPFD_CLOEXEC, 10), fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
    // The raw ends lack close-on-exec and would otherwise be inherited by the server.
    close(raw[0]);
    close(raw[1]);
    if (pipe_fds[0] < 0 || pipe_fds[1] < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments = {xvfb, "-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    pid_ = spawn(arguments, {}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (pid_ < 0) {
        close(pipe_fds[0]);
        return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    // When the wait runs out, `name_` stays empty but `pid_` is kept, so the destructor still ends
    // the server.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd fd{pipe_fds[0], POLLIN, 0};
        if (poll(&fd, 1, 500) <= 0) continue;
        char c;
        // Reading byte by byte stops exactly at the newline: "99\n" becomes ":99". End of file, as
        // when the server exits early, also ends the wait.
        ssize_t got = read(pipe_fds[0], &c, 1);
        if (got <= 0 || c == '\n') break;
        number += c;
    }
    close(pipe_fds[0]);
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes paths.size() and a missing colon counts as the end, so the last directory
    // is searched too: "/a:/b" tries starts 0 and 3, then stops at 6. The first match wins.
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace testing_support
