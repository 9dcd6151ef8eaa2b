// A small program that crashes on purpose, for the crash-reporting tests: it opens the log in
// $VARNHOLT_DATA_DIR, installs the crash handlers (the panic callback writes its text to
// callback.txt there) and then fails the way its one argument says. A failure on a worker thread
// ends that thread only: its failure handler writes the message to failure.txt, and the program
// logs "went on" and ends normally.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "applog.h"
#include "config.h"
#include "crash.h"
#include "outbox.h"
#include "threads.h"

namespace {

[[gnu::noinline]] void dereference_null() {
    const int* volatile pointer = nullptr;
#if defined(__x86_64__)
    int value;
    asm volatile("movl (%1), %0" : "=r"(value) : "r"(pointer) : "memory");
    (void)value;
#else
    (void)*pointer;
#endif
}

[[gnu::noinline]] int recurse(int depth) {
    if (depth < 0) return 0;  // never: keeps the compiler from calling the recursion endless
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

[[gnu::noinline]] void divide_by_zero() {
#if defined(__x86_64__)
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#else
    ::raise(SIGFPE);
#endif
}

[[gnu::noinline]] void breakpoint() {
#if defined(__x86_64__)
    asm volatile("int3");
#else
    ::raise(SIGTRAP);
#endif
}

// Reads past the end of a mapped file: the page has no file behind it.
void bus_error(const std::filesystem::path& folder) {
    auto path = folder / "short.bin";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    (void)page[0];
}

// Notes where a function starts, so the test can check the reported location lies inside it.
void note_location(const void* function) {
    std::ofstream(protocol::data_path("function.txt"), std::ios::binary) << applog::crash_location(function);
}

void in_thread(const char* name, void (*body)()) {
    protocol::spawn(name, body).join();
}

// The worker's failure ends it alone: the program goes on.
[[noreturn]] void worker_fails(const char* name, void (*body)()) {
    protocol::spawn(name, protocol::with_failure(body, [](const std::string& message) {
        std::ofstream(protocol::data_path("failure.txt"), std::ios::binary) << message;
    })).join();
    applog::log_info("went on");
    std::exit(0);
}

[[gnu::noinline]] void panic_in_noexcept() noexcept { applog::panic("inside noexcept"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view mode = argv[1];
    ::alarm(30);  // a child that hangs instead of crashing ends all the same
    applog::set_thread_name("main");
    applog::init("viewer.log");
    applog::install_crash_handler([](const std::string& text) {
        std::ofstream(protocol::data_path("callback.txt"), std::ios::binary) << text;
    });

    if (mode == "panic-unnamed") worker_fails("", [] { applog::panic("boom"); });
    if (mode == "panic-named") worker_fails("sender", [] { applog::panic("line one\nline two"); });
    if (mode == "throw-text") worker_fails("", [] { throw std::runtime_error("worker failed"); });
    if (mode == "throw-other") worker_fails("audio-in", [] { throw 42; });
    if (mode == "throw-bad-alloc") worker_fails("", [] { throw std::bad_alloc(); });
    if (mode == "throw-unhandled") {
        // No failure handler: the thread ends all the same.
        in_thread("", [] { throw std::runtime_error("nobody handles it"); });
        applog::log_info("went on");
        return 0;
    }
    // A panic that can't unwind (a function that may not throw) still ends the process.
    if (mode == "panic-noexcept") in_thread("", [] { panic_in_noexcept(); });
    if (mode == "panic-main") applog::panic("main failed");
    if (mode == "terminate") {
        std::thread([] {
            applog::set_thread_name("");
            throw std::logic_error("escaped");
        }).join();
    }
    if (mode == "spawn-fail" || mode == "sender-spawn-fail") {
        // No new thread can be started: its stack can't be had.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, std::size_t{1} << 47);
        pthread_setattr_default_np(&attributes);
        if (mode == "spawn-fail") protocol::spawn("", [] {}).join();
        (void)protocol::start_session_threads(protocol::ChannelHalf{});
    }
    if (mode.starts_with("null")) note_location(reinterpret_cast<const void*>(&dereference_null));
    if (mode.starts_with("overflow")) note_location(reinterpret_cast<const void*>(&recurse));
    if (mode == "divide") note_location(reinterpret_cast<const void*>(&divide_by_zero));
    if (mode == "breakpoint") note_location(reinterpret_cast<const void*>(&breakpoint));
    if (mode == "null-main") dereference_null();
    if (mode == "null-unnamed") in_thread("", dereference_null);
    if (mode == "overflow-named") in_thread("ai-voice", [] { std::exit(recurse(0)); });
    if (mode == "overflow-main") std::exit(recurse(0));
    if (mode == "illegal") __builtin_trap();
    if (mode == "divide") divide_by_zero();
    if (mode == "breakpoint") breakpoint();
    if (mode == "bus") bus_error(protocol::data_path(""));
    if (mode == "abort") std::abort();
    if (mode == "null-while-locked") {
        // Another thread holds the log lock for good (its sink never returns) when the fault comes.
        static std::atomic<bool> entered{false};
        applog::set_sink([](std::string_view, std::string_view, std::string_view) {
            entered = true;
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        protocol::spawn_detached("", [] { applog::log_info("blocking"); });
        while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dereference_null();
    }
    return 3;  // no such mode, or the failure didn't happen
}
