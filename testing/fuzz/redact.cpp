// Redacts arbitrary bytes with the rules' scanners and with the regular-expression engine, which
// must give the same text. Inputs are kept short: the engine backtracks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/redact_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ai::redact::redact(text) != testing_support::engine_redact(text)) std::abort();
    return 0;
}
