// The PDF reader: a program of its own beside the companion library, which the knowledge import
// starts for each PDF. The PDF library can take minutes or all the memory it gets on a small
// crafted document and offers no way to stop it, so it runs here, in a process the import can
// end at its time limit, held to a memory and a processor-time limit of its own.
//
// Arguments: the largest document in bytes, the address space it may use in bytes, the processor
// time it may use in seconds. The document comes on standard input; its text goes to standard
// output with exit code 0, or why it can't be read with exit code 1.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "ai_io.h"

namespace {

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int fail(std::string_view text) {
    (void)write_all(text);
    return 1;
}

void limit(int resource, std::uint64_t value) {
    const rlimit bound{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    (void)::setrlimit(resource, &bound);
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// The PDF library ends the process when an allocation fails, after it writes "Out of memory" to
// standard error, which is a pipe of this process's own; on that abort the pipe is read and the
// failure said as one of memory. The handler only reads and writes what was set up before the
// limits.
int errors_written = -1;
char out_of_memory[128] = "";

void on_abort(int signal) {
    char text[512];
    const ssize_t got = ::read(errors_written, text, sizeof text);
    if (got > 0 && ::memmem(text, static_cast<std::size_t>(got), "Out of memory", 13) != nullptr) {
        (void)write_all(out_of_memory);
        ::_exit(1);
    }
    std::signal(signal, SIG_DFL);
    ::raise(signal);
}

void say_memory_failures_as_such(const std::string& text) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) return;
    errors_written = ends[0];
    std::strncpy(out_of_memory, text.c_str(), sizeof out_of_memory - 1);
    std::signal(SIGABRT, &on_abort);
}

}  // namespace

int main(int argc, char** argv) {
    // Ends with the thread that started it, should the program go first.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 4) return fail("the PDF reader was started wrongly");
    const std::uint64_t max_bytes = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t memory = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t seconds = std::strtoull(argv[3], nullptr, 10);
    const std::string memory_text = "reading its text needs more than " + mib(memory) + " of memory";
    say_memory_failures_as_such(memory_text);
    // Past the processor time the kernel ends the process even if nobody waits for it any more.
    limit(RLIMIT_CPU, seconds);
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer reserves far more address space than any limit would allow.)
    limit(RLIMIT_AS, memory);
#endif
    try {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail("the document couldn't be read");
            if (got == 0) break;
            if (bytes.size() + static_cast<std::uint64_t>(got) > max_bytes) return fail("larger than " + mib(max_bytes));
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        const std::expected<std::string, std::string> text = varnholt_ai_io_table()->pdf_text(bytes);
        if (!text) return fail(text.error());
        return write_all(*text) ? 0 : 1;
    } catch (const std::bad_alloc&) {
        return fail(memory_text);
    }
}
