// What the program and its companion library libvarnholt_ai_io.so share: the table of the
// library's entry points and the types they take. The library holds the only code that calls
// libcurl, poppler, libzip and libturbojpeg; the program doesn't link it but loads it the first
// time the HTTP client, a PDF or Word import or a screen snapshot needs it (ai/io_library.h), so
// the dynamic loader resolves those libraries and their dozens of dependencies only then, not at
// every start. Only standard types and header-only types of ours cross this boundary: the library
// calls nothing of the program's and keeps none of its state (no log, no settings).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http.h"
#include "error.h"

namespace ai::io {

// Raised whenever the table or a type it uses changes, so that a library left from another build
// is refused instead of being called wrongly.
inline constexpr std::uint32_t table_version = 1;

// The name of the function the library exports, which gives its table.
inline constexpr const char* entry_name = "varnholt_ai_io_table";

// One exchange of an HTTP request: the first one, or the one that follows a redirect.
struct HttpHop {
    std::string url;
    std::string method;
    bool with_body = true;     // false once a redirect turned the request into a GET
    bool with_headers = true;  // the caller's headers go with the first exchange only
};

// What one exchange gave.
struct HttpHopResult {
    int status = 0;  // 0: no status line came
    // False when the transfer failed; `error` then holds its kind and the client's description
    // (it is filled either way).
    bool complete = false;
    protocol::IoError error;
    bool body_too_large = false;  // the transfer was stopped at the request's cap
    std::string body;
    std::string redirect_url;  // where a redirect answer points, resolved against the hop's address
};

// Sends the exchanges of one request, keeping the connection between them when it can; `left` is
// the time the whole request still has. Made by Table::http_client.
using HttpClient =
    std::function<HttpHopResult(const http::Request& request, const HttpHop& hop, std::chrono::milliseconds left)>;

struct Table {
    std::uint32_t version = table_version;  // first, so that any build can read it

    // A new client; empty when the client library couldn't set one up.
    HttpClient (*http_client)() = nullptr;
    // True when the address parses and its scheme is http or https.
    bool (*is_web_address)(const std::string& url) = nullptr;
    // True when the address names a user or a password ("http://user:secret@host/").
    bool (*has_login)(const std::string& url) = nullptr;

    // The text of every page of the PDF document in `bytes`, pages joined by line feeds; else why
    // it can't be read ("the document is protected by a password", ...).
    std::expected<std::string, std::string> (*pdf_text)(std::span<const char> bytes) = nullptr;
    // The bytes of word/document.xml of the Word file in `bytes`, refused once they inflate past
    // `limit`; else the whole error text, which names the file as `shown`.
    std::expected<std::string, std::string> (*word_document_xml)(std::span<const char> bytes, std::string_view shown,
                                                                 std::uint64_t limit) = nullptr;

    // The JPEG of the 8-bit RGB picture (rows without padding, at least width × height × 3 bytes)
    // with 4:2:0 chroma; else the encoder's description of the failure.
    std::expected<std::vector<std::uint8_t>, std::string> (*jpeg)(std::uint64_t width, std::uint64_t height,
                                                                  std::span<const std::uint8_t> rgb,
                                                                  int quality) = nullptr;
};

}  // namespace ai::io

// The library's one exported symbol: its table, which lives as long as the library is loaded.
extern "C" const ai::io::Table* varnholt_ai_io_table();
