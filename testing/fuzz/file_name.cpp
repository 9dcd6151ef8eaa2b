// Reads arbitrary bytes as the name a host announces for a file. The saved name must be a single,
// non-empty component that stays inside the receiving folder, holds no control or forbidden
// character, doesn't start or end with a blank or a dot, and is stable when cleaned again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files.h"
#include "unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view announced(reinterpret_cast<const char*>(data), size);
    const std::string name = files::safe_file_name(announced);
    if (name.empty() || name == "." || name == "..") std::abort();
    if (name.find_first_of(std::string_view("/\\<>:\"|?*\0", 10)) != std::string::npos) std::abort();
    if (!unicode::is_valid(name)) std::abort();
    std::size_t pos = 0;
    bool first = true;
    char32_t last = 0;
    while (pos < name.size()) {
        const char32_t c = *unicode::decode_at(name, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) std::abort();
        if (first && (c == '.' || unicode::is_white_space(c))) std::abort();
        first = false;
        last = c;
    }
    if (last == '.' || unicode::is_white_space(last)) std::abort();
    if (files::safe_file_name(name) != name) std::abort();
    return 0;
}
