// Crash reporting: internal failures (panics) and native faults are written to the log before
// the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace applog {

// Reports an internal failure on the calling thread: logs at CRASH
// "CRASH in thread '<name>': panicked at <file>:<line>:<column>:\n<message>" followed by a
// backtrace and hands the text without the backtrace to the installed callback. Then it ends the
// thread, when the thread runs its body through protocol::run_guarded (every thread started with
// protocol::spawn does), by throwing ThreadPanic up to it; else it ends the process (abort).
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// The same for a failure that carries no text: the description ends with the location and a colon.
[[noreturn]] void panic_without_message(std::source_location where = std::source_location::current());

// What panic throws to end a thread that runs under PanicEndsThread, once the panic is reported.
// Not a std::exception, so code that handles those lets it pass.
struct ThreadPanic {
    std::string message;  // the panic's message, empty when it had none
};

// While one lives, a panic on this thread throws ThreadPanic instead of ending the process.
class PanicEndsThread {
public:
    PanicEndsThread();
    ~PanicEndsThread();
    PanicEndsThread(const PanicEndsThread&) = delete;
    PanicEndsThread& operator=(const PanicEndsThread&) = delete;
};

// Reports a failure of the calling thread as panic does (the CRASH line with its backtrace, then
// the callback) and returns: for an exception that ended a thread's body. When even the report
// runs out of memory, a short crash line is written in its place.
void report_failure(std::optional<std::string_view> message,
                    std::source_location where = std::source_location::current()) noexcept;

// "panicked at <file>:<line>:<column>:" and, when there is a message, a line feed and the message.
std::string panic_description(std::optional<std::string_view> message, const std::source_location& where);

// Logs the panic of the calling thread ("CRASH in thread '{}': {}" with "unnamed" for an unnamed
// thread, a line feed and the backtrace) and calls the callback with the text alone. Returns.
void report_panic(std::string_view description);

// Installs, in this order, the native fault handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP on an alternate stack) and the panic callback (`on_panic` gets the panic text, e.g. for
// a message box), and routes std::terminate to the panic path. Call once, right after init.
void install_crash_handler(std::function<void(const std::string&)> on_panic);
inline void install_crash_handlers(std::function<void(const std::string&)> on_panic) {
    install_crash_handler(std::move(on_panic));
}

// Gives the calling thread an alternate signal stack for as long as the object lives, so a stack
// overflow can still be reported; the previous one comes back at the end. Every thread started
// through protocol::spawn has one.
class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    bool installed_ = false;
    void* old_sp_ = nullptr;
    int old_flags_ = 0;
    std::size_t old_size_ = 0;
};

// The exception codes the native handler reports, by the fault that raised them.
inline constexpr std::uint32_t code_breakpoint = 0x80000003;
inline constexpr std::uint32_t code_access_violation = 0xc0000005;
inline constexpr std::uint32_t code_illegal_instruction = 0xc000001d;
inline constexpr std::uint32_t code_integer_divide_by_zero = 0xc0000094;
inline constexpr std::uint32_t code_stack_overflow = 0xc00000fd;
inline constexpr std::uint32_t code_heap_corruption = 0xc0000374;
inline constexpr std::uint32_t code_fast_fail = 0xc0000409;
inline constexpr std::uint32_t code_cpp_exception = 0xe06d7363;

// The name of an exception code ("access violation", ..., "unknown" for any other code).
std::string_view exception_name(std::uint32_t code) noexcept;
// The code a fatal signal is reported as; 0 for a signal the handler doesn't catch.
std::uint32_t exception_code(int signal, bool stack_overflow) noexcept;
// "native crash: exception 0x{:08x} ({}) in {}, thread '{}'" ("unnamed" for an empty name).
std::string native_crash_message(std::uint32_t code, std::string_view location, std::string_view thread);
// "<module file name>+0x<offset>" for the module holding the address, else "unknown module".
std::string crash_location(const void* address);

// Writes "[<utc time>] CRASH <message>" to standard error and the log file, only trying the log
// lock and calling no sink. Async-signal-safe.
void write_crash_line(std::string_view message) noexcept;

}  // namespace applog
