#include "crash.h"

// libstdc++'s <regex> trips a false -Wmaybe-uninitialized in optimised sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_folder.h"

extern char** environ;

namespace {

using testing_support::read_bytes;
using testing_support::TempFolder;

struct ChildRun {
    int signal = 0;  // the signal that ended the child, 0 when it exited
    int exit_code = -1;
    std::string log;        // viewer.log without its two start lines
    std::string error;      // the child's standard error
    std::string callback;   // what the panic callback received
    std::string function;   // where the crashing function starts, as the child saw it
    std::string failure;    // what a worker's failure handler received
};

// Runs the crash child in a folder of its own. Sanitizer runtimes are told to leave the fatal
// signals to the program's own handlers.
// With `closed_error_pipe` its standard error is a pipe that nobody reads.
ChildRun run_child(const std::string& mode, bool closed_error_pipe = false) {
    TempFolder folder;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        if (text.starts_with("VARNHOLT_DATA_DIR=") || text.starts_with("ASAN_OPTIONS=") ||
            text.starts_with("UBSAN_OPTIONS="))
            continue;
        environment.emplace_back(text);
    }
    environment.push_back("VARNHOLT_DATA_DIR=" + folder.path().string());
    environment.push_back(
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
        "detect_leaks=0:allow_user_segv_handler=1");
    environment.push_back("UBSAN_OPTIONS=halt_on_error=1");
    std::vector<char*> envp;
    for (auto& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    const std::string program = VARNHOLT_CRASH_CHILD;
    const std::string error_file = (folder / "stderr.txt").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (closed_error_pipe) {
        EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        ::close(pipe_ends[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    EXPECT_EQ(spawned, 0);
    ChildRun run;
    if (spawned != 0) return run;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);

    std::string log = read_bytes(folder / "viewer.log").value_or("");
    for (int skip = 0; skip < 2 && !log.empty(); ++skip) log.erase(0, log.find('\n') + 1);
    run.log = log;
    run.error = read_bytes(folder / "stderr.txt").value_or("");
    run.callback = read_bytes(folder / "callback.txt").value_or("");
    run.function = read_bytes(folder / "function.txt").value_or("");
    run.failure = read_bytes(folder / "failure.txt").value_or("");
    return run;
}

const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC\] )";

TEST(CrashReport, PanicsWriteTheCrashLineWithABacktraceAndCallTheCallback) {
    struct Case {
        std::string mode;
        std::string bracket;   // the thread name in the line's brackets
        std::string text;      // the panic text, a regular expression
        bool ends_process;     // else only the thread ends, and the program goes on
        std::string failure;   // what the worker's failure handler got
    };
    const std::string child = R"(protocol/tests/helpers/crash_child\.cpp:\d+:\d+:)";
    const std::string threads = R"(protocol/src/threads\.cpp:\d+:\d+:)";
    const Case cases[] = {
        // A failure on a worker thread ends that thread: its failure handler gets the message.
        {"panic-unnamed", "-", "CRASH in thread 'unnamed': panicked at " + child + "\nboom", false, "boom"},
        {"panic-named", "sender", "CRASH in thread 'sender': panicked at " + child + "\nline one\nline two", false,
         "line one\nline two"},
        {"throw-text", "-", "CRASH in thread 'unnamed': panicked at " + threads + "\nworker failed", false, "worker failed"},
        {"throw-other", "audio-in", "CRASH in thread 'audio-in': panicked at " + threads, false, ""},
        {"throw-bad-alloc", "-", "CRASH in thread 'unnamed': panicked at " + threads + "\nstd::bad_alloc", false,
         "out of memory"},
        {"throw-unhandled", "-", "CRASH in thread 'unnamed': panicked at " + threads + "\nnobody handles it", false, ""},
        // On the main thread, and where a panic can't unwind, the process ends.
        {"panic-main", "main", "CRASH in thread 'main': panicked at " + child + "\nmain failed", true, ""},
        {"panic-noexcept", "-", "CRASH in thread 'unnamed': panicked at " + child + "\ninside noexcept", true, ""},
        {"terminate", "-", R"(CRASH in thread 'unnamed': panicked at protocol/src/crash\.cpp:\d+:\d+:)" "\nescaped", true, ""},
        {"spawn-fail", "main", "CRASH in thread 'main': panicked at " + child + "\nfailed to spawn thread", true, ""},
        // The sender thread is no exception: a session whose sender can't start is not left mute.
        {"sender-spawn-fail", "main",
         R"(CRASH in thread 'main': panicked at protocol/src/outbox\.cpp:\d+:\d+:)" "\nfailed to spawn thread", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildRun run = run_child(c.mode);
        EXPECT_EQ(run.signal, c.ends_process ? SIGABRT : 0);
        if (!c.ends_process) {
            EXPECT_EQ(run.exit_code, 0);
        }
        EXPECT_TRUE(std::regex_match(run.callback, std::regex(c.text))) << run.callback;
        EXPECT_EQ(run.failure, c.failure);
        // The line, then the backtrace frames, and nothing else: the abort that ends the process
        // is not reported a second time; a program that goes on logs that it did.
        const std::string after = c.ends_process ? "" : stamp + "INFO  \\[main\\] went on\n";
        std::smatch match;
        const std::regex line("^" + stamp + "CRASH \\[" + c.bracket + "\\] (" + c.text + ")\n((   ?\\d+: .*\n)+)" + after + "$");
        EXPECT_TRUE(std::regex_match(run.log, match, line)) << run.log;
        const std::string crash_part = c.ends_process ? run.log : run.log.substr(0, run.log.rfind("\n[") + 1);
        EXPECT_NE(run.error.find(crash_part), std::string::npos);
    }
}

TEST(CrashReport, NativeFaultsWriteTheNativeCrashLine) {
    struct Case {
        std::string mode;
        int signal;
        std::string code_and_name;
        std::string module;  // a regular expression; "" for the function the child noted
        std::string thread;
    };
    const Case cases[] = {
        {"null-main", SIGSEGV, "0xc0000005 (access violation)", "", "main"},
        {"null-unnamed", SIGSEGV, "0xc0000005 (access violation)", "", "unnamed"},
        {"overflow-main", SIGSEGV, "0xc00000fd (stack overflow)", "", "main"},
        {"overflow-named", SIGSEGV, "0xc00000fd (stack overflow)", "", "ai-voice"},
        {"illegal", SIGILL, "0xc000001d (illegal instruction)", R"(varnholt_crash_child\+0x[0-9a-f]+)", "main"},
#if defined(__x86_64__)
        {"divide", SIGFPE, "0xc0000094 (integer division by zero)", "", "main"},
        {"breakpoint", SIGTRAP, "0x80000003 (breakpoint)", "", "main"},
#endif
        {"bus", SIGBUS, "0xc0000005 (access violation)", R"(varnholt_crash_child\+0x[0-9a-f]+)", "main"},
        {"abort", SIGABRT, "0xc0000409 (stack buffer overrun / fast fail)", R"(libc\.so\.6\+0x[0-9a-f]+)", "main"},
        {"null-while-locked", SIGSEGV, "0xc0000005 (access violation)", "", "main"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ChildRun run = run_child(c.mode);
        EXPECT_EQ(run.signal, c.signal);
        std::string log = run.log;
        if (c.mode == "null-while-locked") {
            const std::string blocking = "INFO  [-] blocking\n";
            ASSERT_NE(log.find(blocking), std::string::npos) << log;
            log.erase(0, log.find(blocking) + blocking.size());
        }
        std::smatch match;
        const std::regex line("^" + stamp + "CRASH native crash: exception " + std::regex_replace(c.code_and_name, std::regex(R"([()/])"), R"(\$&)") +
                              " in ([^ ]+), thread '" + c.thread + "'\n$");
        ASSERT_TRUE(std::regex_match(log, match, line)) << log;
        const std::string location = match[1];
        if (c.module.empty()) {
            // Inside the function that faulted: the same module, a little past its start.
            const std::regex form(R"(varnholt_crash_child\+0x([0-9a-f]+))");
            std::smatch at, start;
            ASSERT_TRUE(std::regex_match(location, at, form)) << location;
            ASSERT_TRUE(std::regex_match(run.function, start, form)) << run.function;
            auto offset = std::stoull(at[1], nullptr, 16), begin = std::stoull(start[1], nullptr, 16);
            EXPECT_GE(offset, begin);
            EXPECT_LT(offset, begin + 256);
        } else {
            EXPECT_TRUE(std::regex_match(location, std::regex(c.module))) << location;
        }
        EXPECT_NE(run.error.find(log), std::string::npos);
        EXPECT_EQ(run.callback, "");  // the native path calls no callback
    }
}

TEST(CrashReport, TheBacktraceNamesFunctionsThatArentExported) {
    // The child exports none of its functions (neither the panic's, built hidden, nor its main).
    ChildRun run = run_child("panic-main");
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_TRUE(std::regex_search(run.log, std::regex(R"(\n +\d+: applog::panic\(std::basic_string_view<)"))) << run.log;
    EXPECT_TRUE(std::regex_search(run.log, std::regex(R"(\n +\d+: main \(varnholt_crash_child\+0x[0-9a-f]+\)\n)")))
        << run.log;
}

TEST(CrashReport, AClosedPipeAsStandardErrorDoesNotLoseTheCrashLine) {
    // A panic: logged through the ordinary line writer, then the callback; it ends its worker
    // thread only.
    ChildRun panic = run_child("panic-unnamed", true);
    EXPECT_EQ(panic.signal, 0);
    EXPECT_EQ(panic.exit_code, 0);
    EXPECT_TRUE(panic.log.find("CRASH [-] CRASH in thread 'unnamed': panicked at ") != std::string::npos) << panic.log;
    EXPECT_TRUE(panic.callback.starts_with("CRASH in thread 'unnamed': ")) << panic.callback;
    // A native fault: the crash line from the signal handler.
    ChildRun fault = run_child("null-main", true);
    EXPECT_EQ(fault.signal, SIGSEGV);
    EXPECT_TRUE(std::regex_match(fault.log, std::regex("^" + stamp +
                                                       R"(CRASH native crash: exception 0xc0000005 \(access )"
                                                       R"(violation\) in varnholt_crash_child\+0x[0-9a-f]+, )"
                                                       "thread 'main'\n$")))
        << fault.log;
}

TEST(CrashReport, Texts) {
    EXPECT_EQ(applog::native_crash_message(0xc0000005, "varnholt+0x1a2b", "main"),
              "native crash: exception 0xc0000005 (access violation) in varnholt+0x1a2b, thread 'main'");
    EXPECT_EQ(applog::native_crash_message(0xe0434352, "unknown module", ""),
              "native crash: exception 0xe0434352 (unknown) in unknown module, thread 'unnamed'");
    EXPECT_EQ(applog::native_crash_message(0x5, "m+0x0", "sender"),
              "native crash: exception 0x00000005 (unknown) in m+0x0, thread 'sender'");
    struct Name {
        std::uint32_t code;
        std::string_view name;
    };
    for (Name n : {Name{0x80000003, "breakpoint"}, Name{0xC0000005, "access violation"},
                   Name{0xC000001D, "illegal instruction"}, Name{0xC0000094, "integer division by zero"},
                   Name{0xC00000FD, "stack overflow"}, Name{0xC0000374, "heap corruption"},
                   Name{0xC0000409, "stack buffer overrun / fast fail"}, Name{0xE06D7363, "C++ exception"},
                   Name{0, "unknown"}})
        EXPECT_EQ(applog::exception_name(n.code), n.name);
    EXPECT_EQ(applog::crash_location(nullptr), "unknown module");
    EXPECT_EQ(applog::crash_location(reinterpret_cast<const void*>(std::uintptr_t{16})), "unknown module");
    EXPECT_TRUE(std::regex_match(applog::crash_location(reinterpret_cast<const void*>(&::getpid)),
                                 std::regex(R"(libc\.so\.6\+0x[0-9a-f]+)")));

    std::source_location here = std::source_location::current();
    EXPECT_EQ(applog::panic_description("oops", here),
              fmt::format("panicked at protocol/tests/crash_test.cpp:{}:{}:\noops", here.line(), here.column()));
    EXPECT_EQ(applog::panic_description(std::nullopt, here),
              fmt::format("panicked at protocol/tests/crash_test.cpp:{}:{}:", here.line(), here.column()));
}

}  // namespace
