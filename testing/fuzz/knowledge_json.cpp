// Reads arbitrary bytes as knowledge.json. A store that reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/knowledge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ai::knowledge::Knowledge;
    auto store = Knowledge::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!store) return 0;
    auto text = store->to_json();
    if (!text) std::abort();
    auto again = Knowledge::read_json(*text);
    if (!again || !(*again == *store)) std::abort();
    return 0;
}
