#include "crash.h"

#include <cstdlib>

#include "applog.h"

namespace applog {

void panic(std::string_view message) {
    const std::string& name = thread_name();
    write_line("CRASH", fmt::format("CRASH in thread '{}': {}", name.empty() ? "unnamed" : name, message));
    std::abort();
}

void install_crash_handlers(std::function<void(const std::string&)>) {}

}  // namespace applog
