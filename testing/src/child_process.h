// Runs a program as a child process for tests: with a changed environment, its standard output
// and error collected, and a time bound after which it is killed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testing_support {

struct ChildResult {
    int exit_code = -1;      // 128 + signal when it was killed by a signal
    bool timed_out = false;  // killed because it ran past the bound
    std::string output;      // standard output and error, interleaved
};

struct ChildEnvironment {
    std::vector<std::string> unset;                  // variables removed from the inherited environment
    std::map<std::string, std::string> set;          // variables added or replaced
};

// Starts `args[0]` (a path) with `args` and waits for it at most `limit`.
ChildResult run_child(const std::vector<std::string>& args, const ChildEnvironment& environment,
                      std::chrono::milliseconds limit);

// A child left running: its output goes to a file (or, with an empty file name, through a pipe
// into memory: for a child whose files are limited in size); stop() ends it (SIGTERM, then SIGKILL
// after `grace`) and returns its result.
class RunningChild {
public:
    RunningChild(const std::vector<std::string>& args, const ChildEnvironment& environment,
                 const std::string& output_file);
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while it runs.
    bool running();
    ChildResult stop(std::chrono::milliseconds grace);
    std::string output() const;

private:
    struct Piped;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_file_;
    std::shared_ptr<Piped> piped_;  // the output read from the pipe so far
    std::thread reader_;
};

// A private X server (Xvfb) on a free display, found with -displayfd.
class VirtualDisplay {
public:
    // `options`: more of the server's own (such as "-extension", "MIT-SHM" to go without one).
    explicit VirtualDisplay(std::string size = "1280x800x24", std::vector<std::string> options = {});
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":<n>", empty when the server didn't start.
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The path of a program found on the PATH, empty when there is none.
std::string find_program(const std::string& name);

}  // namespace testing_support
