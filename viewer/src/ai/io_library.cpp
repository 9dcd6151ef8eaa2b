#include "ai/io_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "applog.h"

namespace ai::io {

namespace {

using Entry = const Table* (*)();

std::expected<const Table*, std::string> checked(Entry entry, const std::string& shown) {
    const Table* table = entry();
    if (!table || table->version != table_version) {
        return std::unexpected(fmt::format("couldn't load {}: its entry points are of another build (version {}, {} needed)",
                                           shown, table ? table->version : 0, table_version));
    }
    return table;
}

// The running program's folder, where the build and an installation put the library beside it.
// Without /proc the bare name is tried, which the dynamic loader looks for on its own paths.
std::filesystem::path beside_program() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || program.empty()) return library_file();
    return program.parent_path() / library_file();
}

std::expected<const Table*, std::string> find_or_load() {
    // A program that links the library has its entry among the loaded symbols already.
    if (void* linked = dlsym(RTLD_DEFAULT, entry_name)) {
        return checked(reinterpret_cast<Entry>(linked), std::string(library_file()));
    }
    return load(beside_program());
}

}  // namespace

std::string_view library_file() { return VARNHOLT_AI_IO_FILE; }

std::expected<const Table*, std::string> load(const std::filesystem::path& file) {
    const std::string shown = file.string();
    // RTLD_NOW: a library that misses a symbol fails here, not later in the middle of a feature.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        std::string_view reason = error ? error : "unknown reason";
        // The loader's text starts with the path when the file itself is at fault; a missing
        // dependency is named by its own file name instead, which stays.
        const std::string prefix = shown + ": ";
        if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
        return std::unexpected(fmt::format("couldn't load {}: {}", shown, reason));
    }
    void* entry = dlsym(handle, entry_name);
    if (!entry) {
        dlclose(handle);
        return std::unexpected(fmt::format("couldn't load {}: it has no function {}", shown, entry_name));
    }
    std::expected<const Table*, std::string> table = checked(reinterpret_cast<Entry>(entry), shown);
    if (!table) dlclose(handle);
    return table;
}

std::expected<const Table*, std::string> library() {
    // Worker threads may ask first at the same time; the library is looked for once.
    static std::once_flag once;
    static std::expected<const Table*, std::string> found;
    std::call_once(once, [] {
        found = find_or_load();
        if (!found) applog::warn("{} (HTTP requests, PDF and Word imports and screen snapshots can't work)", found.error());
    });
    return found;
}

std::expected<std::filesystem::path, std::string> beside_library(std::string_view file) {
    const std::expected<const Table*, std::string> table = library();
    if (!table) return std::unexpected(table.error());
    Dl_info info{};
    if (dladdr(*table, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return std::unexpected(fmt::format("couldn't find the folder of {}", library_file()));
    return std::filesystem::path(info.dli_fname).parent_path() / file;
}

}  // namespace ai::io
