// Names of functions that their module doesn't export, from the symbol table of its file.
#include "file_symbols.h"

#include <cxxabi.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Neither exported nor known outside this file: only the symbol table has its name.
[[gnu::noinline]] int probe(int x) { return x * 3 + 1; }

std::optional<std::string> demangled(const void* address) {
    std::optional<std::string> name = applog::file_symbol_name(address);
    if (!name) return name;
    int status = 0;
    char* text = abi::__cxa_demangle(name->c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text ? text : *name;
    std::free(text);
    return result;
}

TEST(FileSymbols, NamesTheFunctionThatHoldsTheAddress) {
    const int on_the_stack = probe(1);
    const char* start = reinterpret_cast<const char*>(&probe);
    struct Case {
        const char* what;
        const void* address;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"a function's first byte", start, "(anonymous namespace)::probe(int)"},
        {"inside it", start + 1, "(anonymous namespace)::probe(int)"},
        {"a hidden function of a library linked in", reinterpret_cast<const void*>(&applog::file_symbol_name),
         "applog::file_symbol_name[abi:cxx11](void const*)"},
        {"data on the stack, in no module", &on_the_stack, std::nullopt},
        {"no address", nullptr, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(demangled(c.address), c.name) << c.what;
}

}  // namespace
