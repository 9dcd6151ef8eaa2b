// Turning documents into passages of the knowledge store: the cutting of a text into passages and
// the reading of PDF, Word, HTML and plain-text files. These steps are slow and touch no store;
// add_prepared puts their result into one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/knowledge.h"

namespace ai::knowledge {

// A document read and cut into passages, not yet in a store.
struct Document {
    std::string name;
    std::string kind;
    std::vector<std::string> passages;  // at least one
    std::uint64_t chars = 0;            // characters of the text before it was cut

    bool operator==(const Document&) const = default;
};

// The longest passage made from whole lines; a line longer than this is cut into pieces of it.
inline constexpr std::size_t passage_chars = 900;
// The most that word/document.xml of a Word file may inflate to.
inline constexpr std::uint64_t word_document_limit = 256ull << 20;

// What reading one document may take. A file is read into memory whole, so its size is bounded;
// a PDF's text is read by a program of its own (the PDF reader beside the companion library),
// which is stopped once it runs past its time or tries to use more memory.
struct ReadLimits {
    std::uint64_t file_bytes = 128ull << 20;              // the document file: "larger than 128 MiB"
    std::uint64_t word_text_bytes = word_document_limit;  // word/document.xml, inflated
    std::uint64_t pdf_text_bytes = 128ull << 20;          // the text of a PDF
    std::chrono::milliseconds pdf_time{60'000};           // reading the text of a PDF
    std::uint64_t pdf_memory = 2ull << 30;                // the PDF reader's address space
};

// Web pages: the time a fetch may take in all (redirects included), the redirects followed, and
// the largest page read.
inline constexpr std::chrono::milliseconds link_timeout{30'000};
inline constexpr int link_redirects = 5;
inline constexpr std::size_t link_max_body = 10 * 1024 * 1024;

// The text cut into passages: each line cleaned (white-space runs become one blank; empty lines
// are skipped), consecutive lines packed with line feeds while the passage's characters plus the
// next line's stay within 900 (so a passage holds at most 901 with its line feeds), and a line
// of more than 900 characters cut into passages of 900 of its own.
std::vector<std::string> cut_passages(std::string_view text);
// The same, with `chars` set to the text's number of characters before cleaning (each byte that
// isn't part of a well-formed UTF-8 sequence counted as one), counted in the same walk.
std::vector<std::string> cut_passages(std::string_view text, std::uint64_t& chars);

// The text cut into a document with its character count, or "No text could be read from {name}
// (is it a scanned image?)." when it gives no passage.
std::expected<Document, std::string> prepare_document(std::string name, std::string kind, std::string_view text);

// Adds the document to the store through add_source, dated now (0 before 1970), and logs
// "knowledge base: added {name} ({n} passages)". The caller holds the store's lock when it is
// shared; the store is not saved.
Source add_prepared(Knowledge& store, Document document);

// The name a file gets as a source: its last path component as text (invalid bytes become
// U+FFFD), or "document" when the path has none.
std::string file_source_name(const std::filesystem::path& path);
// The file's extension (after the last dot of its name, none for a name whose only dot leads),
// lower-cased with the full Unicode mapping; empty when there is none.
std::string file_extension(const std::filesystem::path& path);

// Reads a PDF, Word (.docx), HTML, Markdown, text, CSV, log or JSON file, chosen by its
// extension, and cuts its text; the error text of the failure otherwise. Only a regular file is
// read ("Couldn't read {path}: not a regular file" for a pipe or a device, which could never end),
// and only within the limits.
std::expected<Document, std::string> read_document(const std::filesystem::path& path, const ReadLimits& limits = {});

// The text of word/document.xml of a Word file: paragraph ends and line breaks as line feeds,
// tabs as blanks, tags stripped, entities decoded. `shown` is the path as error texts show it.
// The archive is read by the companion library (ai/io_library.h); when it can't be loaded, the
// error is "Couldn't read {shown}: {the loader's text}".
std::expected<std::string, std::string> read_word_text(const std::filesystem::path& path, std::string_view shown,
                                                       const ReadLimits& limits = {});

// Fetches a web page and cuts its text: the address trimmed of white space must start with
// "http://" or "https://"; up to five redirects are followed to http and https addresses; no
// login is ever sent (an address naming a user or password is refused); a status of 400 or more
// fails; at most 10 MiB are read, decoded as UTF-8 (ill-formed bytes become U+FFFD) whatever the
// page declares, and turned into text as HTML. The source is named by the trimmed address, kind
// "WEB". The error text of the failure otherwise.
std::expected<Document, std::string> read_link(std::string_view address, std::chrono::milliseconds timeout = link_timeout);

// The text of every page of a PDF file, pages joined by line feeds, read by the PDF reader
// (ai/pdf_reader.cpp) within the limits; else why not ("reading its text took longer than 60
// seconds", ...). When the companion library can't be loaded, the error is the loader's text.
std::expected<std::string, std::string> read_pdf_text(const std::filesystem::path& path, const ReadLimits& limits = {});

}  // namespace ai::knowledge
