// The names of functions that their module doesn't export. The program's own code is built with
// hidden symbols, so that starting it binds none of them, and dladdr (which reads only the dynamic
// symbol table) names none of its functions; a crash report finds them in the symbol table of the
// module's file instead.
#pragma once

#include <optional>
#include <string>

namespace applog {

// The (mangled) name of the function whose code holds `address`, from the symbol table of the
// file of the module it is in; absent when the address is in no module, the file has no symbol
// table (it was stripped) or no function there holds it. Reads the file the first time a module
// is asked about: for reports, not for signal handlers. Any thread.
std::optional<std::string> file_symbol_name(const void* address);

}  // namespace applog
