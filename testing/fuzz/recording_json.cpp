// Reads arbitrary bytes as recording.json. A setting that reads must write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recording/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = recording::RecordSettings::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!settings) return 0;
    auto again = recording::RecordSettings::read_json(settings->to_json());
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}
