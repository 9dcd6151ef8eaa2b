/*
 * Maps a code address to a function name through a sorted list of functions kept for each module
 * path. The lookup asks the dynamic linker which module holds the address, takes that module's
 * list, and searches it by the address's offset from the load address. A path not seen before has
 * its list built from the ELF section headers, symbol table and string table of the file. The
 * lists stay for the life of the process and are shared by all threads under one mutex.
 */
#include "file_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace applog {

namespace {

struct Function {
    std::uint64_t start = 0, size = 0;  // as the file's symbol table has them
    std::string name;
};

// Reads `size` bytes at `offset`; false when the file is shorter.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped; zero
        // means the file ended early.
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The functions of the file's symbol table, by start; none when it can't be read.
std::vector<Function> functions_of(const char* path) {
    std::vector<Function> functions;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return functions;
    ElfW(Ehdr) header{};
    std::vector<ElfW(Shdr)> sections;
    // The entry size must match because the section headers are read straight into an array of
    // that struct.
    if (read_at(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shnum > 0) {
        sections.resize(header.e_shnum);
        if (!read_at(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), header.e_shoff)) sections.clear();
    }
    for (const ElfW(Shdr)& table : sections) {
        // For a symbol table, sh_link is the index of the section with its names, so it is checked
        // before it is used as an index.
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size()) continue;
        const ElfW(Shdr)& names_section = sections[table.sh_link];
        std::vector<ElfW(Sym)> symbols(table.sh_size / sizeof(ElfW(Sym)));
        std::string names(names_section.sh_size, '\0');
        if (!read_at(fd, symbols.data(), symbols.size() * sizeof(ElfW(Sym)), table.sh_offset) ||
            !read_at(fd, names.data(), names.size(), names_section.sh_offset)) {
            break;
        }
        for (const ElfW(Sym)& symbol : symbols) {
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_name >= names.size()) continue;
            // The name runs to its NUL; the string's own terminator ends the last one even if the
            // table lacks it.
            functions.push_back({symbol.st_value, symbol.st_size, std::string(names.c_str() + symbol.st_name)});
        }
        break;
    }
    ::close(fd);
    // The binary search in file_symbol_name needs this order.
    std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
    return functions;
}

}  // namespace

std::optional<std::string> file_symbol_name(const void* address) {
    Dl_info info{};
    link_map* module = nullptr;
    if (address == nullptr || ::dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
        module == nullptr) {
        return std::nullopt;
    }
    // The main program's entry has no name.
    const std::string path = module->l_name && *module->l_name ? module->l_name : "/proc/self/exe";
    static std::mutex lock;
    static std::map<std::string, std::vector<Function>> read;
    std::lock_guard guard(lock);
    auto [entry, fresh] = read.try_emplace(path);
    // An empty list is kept too, so a file that gave no functions isn't read again.
    if (fresh) entry->second = functions_of(path.c_str());
    const std::vector<Function>& functions = entry->second;
    // Symbol values are relative to the module's load address (zero for a program linked at a
    // fixed address).
    const std::uint64_t offset = reinterpret_cast<std::uintptr_t>(address) - module->l_addr;
    // Finds the first function starting past the offset; the one before it is the only candidate.
    // With functions at 0x100 (size 0x20) and 0x140, offset 0x110 gives the first, while 0x130
    // lies in the gap and gives nothing.
    auto after = std::upper_bound(functions.begin(), functions.end(), offset,
                                  [](std::uint64_t value, const Function& function) { return value < function.start; });
    if (after == functions.begin()) return std::nullopt;
    const Function& function = *std::prev(after);
    if (offset >= function.start + function.size) return std::nullopt;
    return function.name;
}

}  // namespace applog
