// Reads arbitrary bytes as a document for the knowledge base. The one-walk text rules of the
// import must give what the pass-per-step forms they replace give, byte for byte: the text of the
// bytes read as HTML, their tags stripped, their entities decoded, and the passages cut from the
// bytes and from the HTML's text, with the same character counts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/html_text.h"
#include "ai/knowledge_import.h"
#include "text_import_reference.h"

namespace {

void expect(bool same) {
    if (!same) std::abort();
}

void expect_same_cut(std::string_view text) {
    namespace reference = testing_support::reference;
    std::uint64_t chars = 0;
    expect(ai::knowledge::cut_passages(text, chars) == reference::cut_passages(text));
    expect(chars == reference::count_chars(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace reference = testing_support::reference;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string converted = reference::html_to_text(text);
    expect(ai::knowledge::html_to_text(text) == converted);
    expect(ai::knowledge::strip_tags(text) == reference::strip_tags(text));
    expect(ai::knowledge::decode_entities(text) == reference::decode_entities(text));
    expect_same_cut(text);
    expect_same_cut(converted);
    return 0;
}
