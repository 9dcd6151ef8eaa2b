// A PDF document's text with poppler.
#include <climits>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "ai_io.h"

namespace ai::knowledge {

namespace {

// Poppler reports damaged files on standard error; the import says what failed itself.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::expected<std::string, std::string> pdf_text(std::span<const char> bytes) {
    quiet_poppler();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("the file is too large"));
    // The document reads from the bytes while it lives, which the caller keeps for the call.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return std::unexpected(std::string("the file is damaged or isn't a PDF document"));
    if (document->is_locked()) return std::unexpected(std::string("the document is protected by a password"));
    std::string text;
    for (int index = 0; index < document->pages(); ++index) {
        std::unique_ptr<poppler::page> page(document->create_page(index));
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        if (index > 0) text += '\n';
        text.append(utf8.data(), utf8.size());
    }
    return text;
}

}  // namespace ai::knowledge
