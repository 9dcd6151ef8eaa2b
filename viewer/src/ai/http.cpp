// The request's rules: header checks, the overall deadline, the redirects it follows and the
// answer it gives. Each exchange goes through the companion library's client (libcurl), loaded on
// the first request.
#include "ai/http.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ai/io_library.h"

namespace ai::http {

namespace {

using protocol::ErrorKind;
using protocol::IoError;
using Clock = std::chrono::steady_clock;

bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// After a redirect: 303 asks for a GET; 301 and 302 turn a POST into a GET, as browsers do;
// 307 and 308 repeat the request as it was.
io::HttpHop next_hop(const io::HttpHop& hop, int status, std::string url) {
    io::HttpHop next{std::move(url), hop.method, hop.with_body, false};
    const bool to_get = status == 303 || ((status == 301 || status == 302) && hop.method == "POST");
    if (to_get && hop.method != "GET") {
        next.method = "GET";
        next.with_body = false;
    }
    return next;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

protocol::Result<Response> send(const Request& request) {
    for (const Header& h : request.headers) {
        if (has_line_break(h.name) || has_line_break(h.value))
            return protocol::fail(ErrorKind::InvalidInput, fmt::format("the header \"{}\" holds a line break", h.name));
    }
    const std::expected<const io::Table*, std::string> io = io::library();
    if (!io) return protocol::fail(ErrorKind::Unsupported, io.error());
    const io::Table& client_library = **io;
    const io::HttpClient client = client_library.http_client();
    if (!client) return protocol::fail(ErrorKind::OutOfMemory, "couldn't set up the HTTP client");

    const Clock::time_point deadline = Clock::now() + request.timeout;
    io::HttpHop hop{request.url, request.method, true, true};
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return protocol::fail(ErrorKind::TimedOut,
                                  fmt::format("no answer within {} ms", request.timeout.count()));
        if (!request.login_in_url && client_library.has_login(hop.url))
            return protocol::fail(ErrorKind::InvalidInput, "the address holds a user name or password, which isn't sent");
        io::HttpHopResult hop_result = client(request, hop, left);
        if (hop_result.status == 0) return std::unexpected(std::move(hop_result.error));

        Response response{hop_result.status, {}, std::nullopt};
        if (!hop_result.complete) {
            response.body_error =
                hop_result.body_too_large
                    ? IoError{ErrorKind::FileTooLarge,
                              fmt::format("the answer is larger than {} bytes", request.max_body)}
                    : std::move(hop_result.error);
            return response;
        }
        if (request.max_redirects > 0 && is_redirect(response.status) && !hop_result.redirect_url.empty()) {
            if (redirects >= request.max_redirects)
                return protocol::fail(ErrorKind::Other,
                                      fmt::format("more than {} redirects", request.max_redirects));
            if (!client_library.is_web_address(hop_result.redirect_url))
                return protocol::fail(ErrorKind::InvalidInput, "a redirect to an address that isn't http or https");
            hop = next_hop(hop, response.status, std::move(hop_result.redirect_url));
            continue;
        }
        response.body = std::move(hop_result.body);
        return response;
    }
}

}  // namespace ai::http
