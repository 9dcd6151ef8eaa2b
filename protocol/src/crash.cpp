#include "crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "applog.h"
#include "file_symbols.h"

namespace applog {

namespace {

std::function<void(const std::string&)>* panic_callback = nullptr;  // set once at start-up
std::mutex panic_serial;                                            // one report at a time
thread_local bool panicking = false;
thread_local int panic_ends_thread = 0;  // PanicEndsThread objects alive on this thread

// The program's own file name, for addresses whose module reports no name (the main program).
char program_name[256] = "";

// A fixed buffer that text is appended to without allocating; what doesn't fit is cut.
struct Buffer {
    char data[1024];
    std::size_t length = 0;

    void add(std::string_view text) noexcept {
        std::size_t room = sizeof data - length;
        if (text.size() > room) text = text.substr(0, room);
        std::memcpy(data + length, text.data(), text.size());
        length += text.size();
    }
    void add_hex(std::uint64_t value, int min_digits) noexcept {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (count < min_digits) digits[count++] = '0';
        while (count > 0) add(std::string_view(&digits[--count], 1));
    }
    std::string_view view() const noexcept { return {data, length}; }
};

std::string_view base_name(const char* path) noexcept {
    std::string_view name(path);
    std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "<module>+0x<offset>" or "unknown module". dladdr reads the loader's tables without allocating.
void add_location(Buffer& out, const void* address) noexcept {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        out.add("unknown module");
        return;
    }
    std::string_view module = info.dli_fname != nullptr ? base_name(info.dli_fname) : std::string_view();
    if (module.empty()) module = program_name;
    if (module.empty()) module = "unknown module";
    out.add(module);
    out.add("+0x");
    out.add_hex(reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase), 1);
}

void add_native_crash_message(Buffer& out, std::uint32_t code, std::string_view location,
                              std::string_view thread) noexcept {
    out.add("native crash: exception 0x");
    out.add_hex(code, 8);
    out.add(" (");
    out.add(exception_name(code));
    out.add(") in ");
    out.add(location);
    out.add(", thread '");
    out.add(thread.empty() ? std::string_view("unnamed") : thread);
    out.add("'");
}

// The interrupted thread's instruction and stack pointers.
void registers(const void* context, const void*& instruction, const void*& stack) noexcept {
    instruction = nullptr;
    stack = nullptr;
    if (context == nullptr) return;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    instruction = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
    stack = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    instruction = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
    stack = reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
    (void)uc;
#endif
}

// A fault while running on the alternate stack at an address right by the interrupted stack
// pointer is the thread running out of stack.
bool is_stack_overflow(const siginfo_t* info, const void* stack_pointer) noexcept {
    if (info == nullptr || stack_pointer == nullptr) return false;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK) == 0) return false;
    auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    auto sp = reinterpret_cast<std::uintptr_t>(stack_pointer);
    constexpr std::uintptr_t reach = 64 * 1024;
    return fault + reach >= sp && fault <= sp + reach;
}

void native_crash_handler(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const void* instruction;
    const void* stack;
    registers(context, instruction, stack);
    if (instruction == nullptr && info != nullptr) instruction = info->si_addr;
    bool overflow = (signal == SIGSEGV || signal == SIGBUS) && is_stack_overflow(info, stack);
    Buffer location;
    add_location(location, instruction);
    Buffer message;
    add_native_crash_message(message, exception_code(signal, overflow), location.view(), thread_name_signal_safe());
    write_crash_line(message.view());
    errno = saved_errno;
    // The handler was reset to the default action on entry: raising again ends the process the
    // way the signal would have without us once this handler returns.
    ::raise(signal);
}

void install_native_handlers() {
    ssize_t length = ::readlink("/proc/self/exe", program_name, sizeof program_name - 1);
    if (length > 0) {
        program_name[length] = '\0';
        std::string_view name = base_name(program_name);
        std::memmove(program_name, name.data(), name.size());
        program_name[name.size()] = '\0';
    }
    static AltSignalStack main_stack;  // for the thread that installs the handlers: the main thread
    struct sigaction action {};
    action.sa_sigaction = &native_crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) ::sigaction(signal, &action, nullptr);
}

std::string backtrace_text() {
    void* frames[64];
    int count = ::backtrace(frames, 64);
    std::string text;
    for (int i = 1; i < count; ++i) {  // from the caller of this function on
        Dl_info info{};
        std::string symbol = "?";
        // A return address: the call before it may be a function's last instruction (a call that
        // never returns), so the function is the one holding the byte before. The program's own
        // functions aren't exported: their names come from its file.
        const void* call = static_cast<const char*>(frames[i]) - 1;
        std::optional<std::string> name;
        if (::dladdr(call, &info) != 0 && info.dli_sname != nullptr) name = info.dli_sname;
        if (!name) name = file_symbol_name(call);
        if (name) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(name->c_str(), nullptr, nullptr, &status);
            symbol = status == 0 && demangled != nullptr ? demangled : *name;
            std::free(demangled);
        }
        Buffer location;
        add_location(location, frames[i]);
        text += fmt::format("{}{:>4}: {} ({})", i == 1 ? "" : "\n", i - 1, symbol, location.view());
    }
    return text;
}

[[noreturn]] void end_after_panic() {
    // The panic is reported; the abort must not be reported again as a native crash.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGABRT, &action, nullptr);
    std::abort();
}

// Reports the panic, one report at a time; false when it came while this thread was reporting one.
bool report_once(std::optional<std::string_view> message, const std::source_location& where) noexcept {
    if (panicking) return false;
    panicking = true;
    std::lock_guard serial(panic_serial);
    try {
        report_panic(panic_description(message, where));
    } catch (...) {
        // Out of memory while building the report: what can be said without allocating.
        Buffer line;
        line.add("CRASH in thread '");
        const std::string_view name = thread_name_signal_safe();
        line.add(name.empty() ? std::string_view("unnamed") : name);
        line.add("': a failure whose report ran out of memory");
        write_crash_line(line.view());
    }
    panicking = false;
    return true;
}

[[noreturn]] void panic_with(std::optional<std::string_view> message, const std::source_location& where) {
    if (!report_once(message, where)) end_after_panic();  // a panic while reporting one
    if (panic_ends_thread > 0) throw ThreadPanic{std::string(message.value_or(""))};
    // The report is in the log; nothing else of the process may run on after it (the lock stays
    // taken, so a panic on another thread now waits for the end).
    panic_serial.lock();
    end_after_panic();
}

void on_terminate() {
    // Whatever comes here ends the process, on any thread.
    panic_ends_thread = 0;
    std::optional<std::string> message;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const ThreadPanic&) {
            end_after_panic();  // reported already, then thrown where it couldn't pass
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    } else {
        message = "terminate called without an active exception";
    }
    panic_with(message, std::source_location::current());
}

}  // namespace

std::string panic_description(std::optional<std::string_view> message, const std::source_location& where) {
    std::string text = fmt::format("panicked at {}:{}:{}:", where.file_name(), where.line(), where.column());
    if (message) text += fmt::format("\n{}", *message);
    return text;
}

void report_panic(std::string_view description) {
    const std::string_view name = thread_name();
    std::string text = fmt::format("CRASH in thread '{}': {}", name.empty() ? std::string_view("unnamed") : name, description);
    write_line(level_crash, fmt::format("{}\n{}", text, backtrace_text()));
    if (panic_callback != nullptr && *panic_callback) {
        try {
            (*panic_callback)(text);
        } catch (...) {
            // The report is in the log; a failing callback changes nothing.
        }
    }
}

void panic(std::string_view message, std::source_location where) { panic_with(message, where); }

PanicEndsThread::PanicEndsThread() { ++panic_ends_thread; }
PanicEndsThread::~PanicEndsThread() { --panic_ends_thread; }

void report_failure(std::optional<std::string_view> message, std::source_location where) noexcept {
    (void)report_once(message, where);
}

void panic_without_message(std::source_location where) { panic_with(std::nullopt, where); }

void install_crash_handler(std::function<void(const std::string&)> on_panic) {
    install_native_handlers();
    if (panic_callback == nullptr) panic_callback = new std::function<void(const std::string&)>(std::move(on_panic));
    std::set_terminate(&on_terminate);
}

AltSignalStack::AltSignalStack() {
    long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    size_ = std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
    memory_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED) {
        memory_ = nullptr;
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = size_;
    stack_t old{};
    if (::sigaltstack(&stack, &old) != 0) return;
    installed_ = true;
    old_sp_ = old.ss_sp;
    old_flags_ = old.ss_flags;
    old_size_ = old.ss_size;
}

AltSignalStack::~AltSignalStack() {
    if (installed_) {
        stack_t old{};
        if ((old_flags_ & SS_DISABLE) != 0) {
            old.ss_flags = SS_DISABLE;
        } else {
            old.ss_sp = old_sp_;
            old.ss_size = old_size_;
        }
        ::sigaltstack(&old, nullptr);
    }
    if (memory_ != nullptr) ::munmap(memory_, size_);
}

std::string_view exception_name(std::uint32_t code) noexcept {
    switch (code) {
    case code_breakpoint: return "breakpoint";
    case code_access_violation: return "access violation";
    case code_illegal_instruction: return "illegal instruction";
    case code_integer_divide_by_zero: return "integer division by zero";
    case code_stack_overflow: return "stack overflow";
    case code_heap_corruption: return "heap corruption";
    case code_fast_fail: return "stack buffer overrun / fast fail";
    case code_cpp_exception: return "C++ exception";
    default: return "unknown";
    }
}

std::uint32_t exception_code(int signal, bool stack_overflow) noexcept {
    switch (signal) {
    case SIGSEGV:
    case SIGBUS: return stack_overflow ? code_stack_overflow : code_access_violation;
    case SIGILL: return code_illegal_instruction;
    case SIGFPE: return code_integer_divide_by_zero;
    case SIGTRAP: return code_breakpoint;
    case SIGABRT: return code_fast_fail;  // how an abort of the runtime is reported
    default: return 0;
    }
}

std::string native_crash_message(std::uint32_t code, std::string_view location, std::string_view thread) {
    Buffer out;
    add_native_crash_message(out, code, location, thread);
    return std::string(out.view());
}

std::string crash_location(const void* address) {
    Buffer out;
    add_location(out, address);
    return std::string(out.view());
}

void write_crash_line(std::string_view message) noexcept { global().write_crash_line(message); }

}  // namespace applog
