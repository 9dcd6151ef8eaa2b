// Reads arbitrary bytes as connections.json. A book that reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/book.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto book = app::Book::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!book) return 0;
    auto text = book->to_json();
    if (!text) std::abort();
    auto again = app::Book::read_json(*text);
    if (!again || again->entries != book->entries) std::abort();
    return 0;
}
