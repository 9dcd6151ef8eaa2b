// Reading documents into passages: the cutting rules, the file types and their readers, and the
// import operations of the store that combine them with add_source.
#include "ai/knowledge_import.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/html_text.h"
#include "ai/http.h"
#include "ai/io_library.h"
#include "applog.h"
#include "storage.h"
#include "unicode.h"
#include "viewer.h"

namespace ai::knowledge {

namespace {

// How a file's text is read, by its extension.
enum class Reading { Pdf, Word, Html, Plain };

// One row of the table below. The extension is compared byte for byte with what file_extension
// gives, so a row with a capital letter would never match.
struct FileType {
    std::string_view extension;  // lower case
    Reading reading;
};
// The array's size must equal the number of rows: a row left over would have an empty extension
// and Reading::Pdf, and so match files without an extension.
constexpr std::array<FileType, 10> file_types{{
    {"pdf", Reading::Pdf},
    {"docx", Reading::Word},
    {"html", Reading::Html},
    {"htm", Reading::Html},
    {"txt", Reading::Plain},
    {"md", Reading::Plain},
    {"markdown", Reading::Plain},
    {"csv", Reading::Plain},
    {"log", Reading::Plain},
    {"json", Reading::Plain},
}};

// Gives nothing for an unknown extension and for the empty one of a file without any, which
// read_document turns into its error before it opens the file.
std::optional<Reading> reading_for(std::string_view extension) {
    for (const FileType& type : file_types) {
        if (type.extension == extension) return type.reading;
    }
    return std::nullopt;
}

// The current time in Unix seconds; 0 when the clock is before 1970.
std::uint64_t unix_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The last component of the path that names something, as bytes: trailing separators and "."
// don't name anything, and a path ending in ".." or made of a root alone has no name.
std::optional<std::string> last_component(const std::filesystem::path& path) {
    // Leaving out the root and skipping empty parts makes "/a/b/" give "b", while "/" leaves
    // nothing set. A ".." is recorded like a name and only refused if it is still the last one, so
    // "../a" gives "a".
    std::optional<std::string> last;
    for (const std::filesystem::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part.native();
    }
    if (last == "..") return std::nullopt;
    return last;
}

}  // namespace

// Text of white space alone cuts to no passages and fails here, which keeps the rule that a
// Document holds at least one.
std::expected<Document, std::string> prepare_document(std::string name, std::string kind, std::string_view text) {
    // Set by cut_passages from the text before cleaning: "a  b" with two blanks counts 4, though
    // its passage "a b" has 3 characters.
    std::uint64_t chars = 0;
    std::vector<std::string> passages = cut_passages(text, chars);
    if (passages.empty()) return std::unexpected(fmt::format("No text could be read from {} (is it a scanned image?).", name));
    return Document{std::move(name), std::move(kind), std::move(passages), chars};
}

Source add_prepared(Knowledge& store, Document document) {
    // The document's strings are moved into the store, so the log line below reads the returned
    // copy.
    Source source = store.add_source(std::move(document.name), std::move(document.kind), std::move(document.passages),
                                     document.chars, unix_now());
    applog::info("knowledge base: added {} ({} passages)", source.name, source.chunks);
    return source;
}

// The folder is dropped, and add_source replaces by name: importing a second "notes.txt" from
// another folder takes the place of the first.
std::string file_source_name(const std::filesystem::path& path) {
    const std::optional<std::string> last = last_component(path);
    return last ? unicode::lossy(*last) : std::string("document");
}

std::string file_extension(const std::filesystem::path& path) {
    const std::optional<std::string> last = last_component(path);
    if (!last) return {};
    const std::size_t dot = last->rfind('.');
    // A leading dot marks no extension: ".profile" gives none, "a.tar.gz" gives "gz", and "notes."
    // gives an empty one as well.
    if (dot == std::string::npos || dot == 0) return {};
    return viewer::lower_case(unicode::lossy(std::string_view(*last).substr(dot + 1)));
}

std::expected<std::string, std::string> read_word_text(const std::filesystem::path& path, std::string_view shown,
                                                       const ReadLimits& limits) {
    protocol::Result<std::string> bytes = protocol::read_file(path, limits.file_bytes);
    if (!bytes) return std::unexpected(fmt::format("Couldn't open {}: {}", shown, bytes.error().text));
    const std::expected<const io::Table*, std::string> io = io::library();
    if (!io) return std::unexpected(fmt::format("Couldn't read {}: {}", shown, io.error()));
    std::expected<std::string, std::string> xml = (*io)->word_document_xml(*bytes, shown, limits.word_text_bytes);
    // Passed on without a prefix, unlike the loader's error above, because the reader was given
    // `shown` for its own error texts.
    if (!xml) return std::unexpected(std::move(xml.error()));
    // Ill-formed UTF-8 fails the import here, whereas read_document repairs it in plain text and
    // HTML.
    if (!unicode::is_valid(*xml)) return std::unexpected(fmt::format("Couldn't read {}: stream did not contain valid UTF-8", shown));

    *xml = replace_all(*xml, "</w:p>", "\n");
    *xml = replace_all(*xml, "<w:tab/>", " ");
    *xml = replace_all(*xml, "<w:br/>", "\n");
    // Tags go before entities are decoded, so that a "&lt;b&gt;" typed in the document stays as
    // the text "<b>". The replacements above come earlier still, while the paragraph and break
    // tags are there to be found.
    return decode_entities(strip_tags(*xml));
}

std::expected<Document, std::string> read_link(std::string_view address, std::chrono::milliseconds timeout) {
    const std::string url(unicode::trim(address));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(std::string("Enter a full address starting with https://"));
    http::Request request;
    request.url = url;
    request.timeout = timeout;
    // Connecting may not outlast the whole fetch: a caller passing a shorter timeout than the
    // default connect timeout lowers both.
    request.connect_timeout = std::min(request.connect_timeout, timeout);
    request.max_redirects = link_redirects;
    request.max_body = link_max_body;
    request.login_in_url = false;
    protocol::Result<http::Response> response = http::send(request);
    if (!response) return std::unexpected(fmt::format("Couldn't open {}: {}", url, response.error().text));
    // Checked before the body, so the text of an error page never becomes a source.
    if (response->status >= 400)
        return std::unexpected(fmt::format("Couldn't open {}: the server answered with status {}", url, response->status));
    // A response can arrive with its status and still fail while its body is read; a partial page
    // is refused, not cut.
    if (response->body_error) return std::unexpected(fmt::format("Couldn't read {}: {}", url, response->body_error->text));
    std::string text = unicode::is_valid(response->body) ? std::move(response->body) : unicode::lossy(response->body);
    return prepare_document(url, "WEB", html_to_text(std::move(text)));
}

// Each branch of the switch only fills `text`; cutting, naming and the check for empty text are
// then shared through prepare_document.
std::expected<Document, std::string> read_document(const std::filesystem::path& path, const ReadLimits& limits) {
    const std::string shown = unicode::lossy(path.native());
    const std::string extension = file_extension(path);
    const std::optional<Reading> reading = reading_for(extension);
    if (!reading) {
        return std::unexpected(
            fmt::format("{}: this file type isn't supported. Use PDF, Word (.docx), text, Markdown, HTML or CSV.", shown));
    }
    std::string text;
    switch (*reading) {
    case Reading::Pdf: {
        std::expected<std::string, std::string> read = read_pdf_text(path, limits);
        if (!read) return std::unexpected(fmt::format("Couldn't read the PDF {}: {}", shown, read.error()));
        text = std::move(*read);
        break;
    }
    case Reading::Word: {
        std::expected<std::string, std::string> read = read_word_text(path, shown, limits);
        // read_word_text already names the file in its errors, so nothing is put before them,
        // while the PDF reader's get the path added above.
        if (!read) return std::unexpected(std::move(read.error()));
        text = std::move(*read);
        break;
    }
    case Reading::Html:
    case Reading::Plain: {
        protocol::Result<std::string> bytes = protocol::read_file(path, limits.file_bytes);
        if (!bytes) return std::unexpected(fmt::format("Couldn't read {}: {}", shown, bytes.error().text));
        // Valid text is moved and only ill-formed text is rebuilt, which spares a second copy of a
        // large file.
        text = unicode::is_valid(*bytes) ? std::move(*bytes) : unicode::lossy(*bytes);
        if (*reading == Reading::Html) text = html_to_text(std::move(text));
        break;
    }
    }
    // The kind is the extension in capitals, so "report.md" becomes "MD".
    return prepare_document(file_source_name(path), viewer::upper_case(extension), text);
}

std::expected<Source, std::string> Knowledge::add_document(std::string name, std::string kind, std::string_view text) {
    std::expected<Document, std::string> document = prepare_document(std::move(name), std::move(kind), text);
    if (!document) return std::unexpected(std::move(document.error()));
    return add_prepared(*this, std::move(*document));
}

// Reads with the default limits, and touches the store only once the whole document has been read
// and cut.
std::expected<Source, std::string> Knowledge::add_file(const std::filesystem::path& path) {
    std::expected<Document, std::string> document = read_document(path);
    if (!document) return std::unexpected(std::move(document.error()));
    return add_prepared(*this, std::move(*document));
}

// The fetch runs inside this call and may take the full link_timeout. A caller holding a shared
// store's mutex would block the others that long; read_link followed by add_prepared avoids it.
std::expected<Source, std::string> Knowledge::add_link(std::string_view address) {
    std::expected<Document, std::string> document = read_link(address);
    if (!document) return std::unexpected(std::move(document.error()));
    return add_prepared(*this, std::move(*document));
}

}  // namespace ai::knowledge
