// Reads arbitrary bytes as a recording's header line. A header that reads must write and read
// back the same, on one line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto header = recording::Header::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!header) return 0;
    const std::string line = header->write_json();
    if (line.find('\n') != std::string::npos) std::abort();
    auto again = recording::Header::read_json(line);
    if (!again || !(*again == *header)) std::abort();
    return 0;
}
