// Reads arbitrary bytes as ai.json. Settings that read must write and read back the same, except
// that a key in the clear is never written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/provider_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ai::provider::AiConfig;
    auto config = AiConfig::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    auto text = config->to_json();
    if (!text) std::abort();
    auto again = AiConfig::read_json(*text);
    if (!again) std::abort();
    AiConfig expected = config->clone();
    if (!ai::provider::is_protected_form(expected.api_key)) expected.api_key.clear();
    if (!(*again == expected)) std::abort();
    return 0;
}
