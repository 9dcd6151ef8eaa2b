// The shared libraries a running process has mapped, read from /proc/<pid>/maps: for the tests
// that check which libraries a program has loaded, and when.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The file names (without their folders) of the shared libraries the process has mapped, each
// once and sorted; empty when its maps can't be read.
std::vector<std::string> mapped_libraries(pid_t pid);

// Those of them whose name starts with any of `prefixes` ("libcurl.so", "libpoppler").
std::vector<std::string> mapped_libraries_named(pid_t pid, const std::vector<std::string_view>& prefixes);

}  // namespace testing_support
