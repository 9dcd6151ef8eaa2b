// Byte strings written as hexadecimal text in tests ("0a 1b ff", blanks ignored).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace testing_support
