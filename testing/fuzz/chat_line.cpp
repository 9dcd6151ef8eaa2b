// Reads arbitrary bytes as a chat record's JSON. A line that reads must write and read back the
// same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto line = protocol::ChatLine::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!line) return 0;
    auto again = protocol::ChatLine::read_json(line->write_json());
    if (!again || !(*again == *line)) std::abort();
    return 0;
}
