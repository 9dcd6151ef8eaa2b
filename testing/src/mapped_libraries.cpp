#include "mapped_libraries.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace testing_support {

std::vector<std::string> mapped_libraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        // "address perms offset dev inode path": a mapped file's path is the line's last field,
        // the only one that starts with a slash.
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string name = std::filesystem::path(line.substr(slash)).filename().string();
        // "libfoo.so" and "libfoo.so.1.2"; a deleted file's path ends in " (deleted)".
        if (name.find(".so") != std::string::npos) names.insert(std::move(name));
    }
    return {names.begin(), names.end()};
}

std::vector<std::string> mapped_libraries_named(pid_t pid, const std::vector<std::string_view>& prefixes) {
    std::vector<std::string> named;
    for (std::string& name : mapped_libraries(pid)) {
        if (std::ranges::any_of(prefixes, [&](std::string_view prefix) { return name.starts_with(prefix); }))
            named.push_back(std::move(name));
    }
    return named;
}

}  // namespace testing_support
