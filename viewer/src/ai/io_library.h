// Loading the companion library (see ai/io_table.h) on first use: the HTTP client, the PDF and
// Word import and the screen snapshot ask for its table here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/io_table.h"

namespace ai::io {

// The library's file name, as the build names it ("libvarnholt_ai_io.so").
std::string_view library_file();

// The library's table. The first call looks for it among what is loaded already (a test program
// or benchmark links the library), else loads the library from the folder of the running
// program; later calls give what the first one found, on any thread. When it can't be had, every
// call gives the text of load() and the first one logs it as a warning.
std::expected<const Table*, std::string> library();

// The path of `file` in the folder the library was found in, where the programs that come with
// it are (the PDF reader); else the text of library().
std::expected<std::filesystem::path, std::string> beside_library(std::string_view file);

// Loads the library at `file` and checks its table; else "couldn't load {file}: {reason}", the
// reason being the dynamic loader's ("cannot open shared object file: No such file or directory",
// a missing dependency named by its file), a missing entry or a table of another build. A loaded
// library stays loaded.
std::expected<const Table*, std::string> load(const std::filesystem::path& file);

}  // namespace ai::io
