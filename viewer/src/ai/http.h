// The HTTP client the assistant and the knowledge base talk to services and web pages with: one
// request per call, each with its own client (nothing is pooled or shared between calls), its own
// time-outs, redirect rule and cap on the answer read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace ai::http {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

// One field of a multipart/form-data body; with a file name it is sent as a file.
struct FormPart {
    std::string name;
    std::string data;
    std::string file_name;     // empty: a plain field
    std::string content_type;  // empty: the client's default for the kind of field
};

inline constexpr std::size_t default_max_body = 10 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent with the first request only: a followed redirect carries none of them, so a key or
    // token in a header never reaches the address a redirect names. A header with an empty value
    // is sent with an empty value.
    std::vector<Header> headers;
    // A text body with its type; ignored when `form` holds fields.
    std::string content_type;
    std::string body;
    // A multipart/form-data body.
    std::vector<FormPart> form;
    std::chrono::milliseconds connect_timeout{15'000};
    // Covers name resolution, connecting, every redirect and reading the answer.
    std::chrono::milliseconds timeout{90'000};
    // 0: a 3xx answer is returned as it is. N: up to N redirects are followed, to http and https
    // addresses only; more is an error.
    int max_redirects = 0;
    // An answer body longer than this is not read (see Response::body_error).
    std::size_t max_body = default_max_body;
    // False: an address holding a user name or password (the first one or one a redirect names)
    // is refused instead of being sent as a login.
    bool login_in_url = true;
    // Asked while the request runs (about once a second at the least); true gives up the request
    // with an error of the kind Interrupted. Absent: the request runs to its end or time-out.
    std::function<bool()> cancelled;
};

struct Response {
    int status = 0;
    std::string body;
    // Set when the status line and headers arrived but the body could not be read whole: larger
    // than the request's cap (kind FileTooLarge), or the transfer broke off or timed out. `body`
    // is then empty.
    std::optional<protocol::IoError> body_error;
};

// Sends the request and waits for the answer. Fails when no answer arrives: a bad address, name
// resolution, connecting, TLS, the time-out, a redirect to another scheme or too many redirects,
// a login in an address where the request allows none, or the companion library that holds the
// client couldn't be loaded (kind Unsupported; see ai/io_library.h).
// The error text is the client's own description, for the caller to put into its own text.
protocol::Result<Response> send(const Request& request);

}  // namespace ai::http
