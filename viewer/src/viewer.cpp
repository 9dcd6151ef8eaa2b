#include "viewer.h"

#include "unicode.h"

namespace viewer {

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t taken = 0; taken < count && end < text.size(); ++taken) (void)unicode::decode_at(text, end);
    return std::string(text.substr(0, end));
}

}  // namespace viewer
