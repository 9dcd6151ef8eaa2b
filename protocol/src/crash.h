// Crash reporting: internal failures (panics) and native faults are written to the log before
// the process ends.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace applog {

// Reports an internal failure on the calling thread and ends the process.
[[noreturn]] void panic(std::string_view message);

// Installs the panic path (with `on_panic` receiving the report text, e.g. for a message box) and
// the native fault handlers.
void install_crash_handlers(std::function<void(const std::string&)> on_panic);

}  // namespace applog
