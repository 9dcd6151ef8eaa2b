// The HTTP client's exchanges with libcurl: one handle a request, set up anew for each of its
// exchanges, and curl's URL parser for the checks of an address. The redirect rules, the
// deadline and the answer's shape stay with the program (ai/http.cpp).
#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "ai_io.h"

namespace ai::http {

namespace {

using protocol::ErrorKind;

// The version macro must be a string literal, as the two are joined at compile time. The result
// ends in a zero byte, which curl needs because it is given data() alone.
constexpr std::string_view user_agent = "Varnholt/" VARNHOLT_VERSION;

// curl's global set-up must run once before the first handle, and not on two threads at once.
void global_init() {
    // A second caller waits in call_once until the first has finished. Each public function of
    // this file calls this first, since any of them may be the first one used.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointer's type picks the overload. CURL is void in curl's headers, so a pointer to a curl
// type without an overload of its own would convert to void* and wrongly end in curl_easy_cleanup.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct ErrorKindEntry {
    CURLcode code;
    ErrorKind kind;
};
// Keep the array's size equal to the number of entries: a spare one would be zero-filled and match
// CURLE_OK.
constexpr std::array<ErrorKindEntry, 15> error_kinds = {{
    {CURLE_UNSUPPORTED_PROTOCOL, ErrorKind::InvalidInput},
    {CURLE_URL_MALFORMAT, ErrorKind::InvalidInput},
    {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::NotFound},
    {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::NotFound},
    {CURLE_COULDNT_CONNECT, ErrorKind::ConnectionRefused},
    {CURLE_OPERATION_TIMEDOUT, ErrorKind::TimedOut},
    {CURLE_SEND_ERROR, ErrorKind::BrokenPipe},
    {CURLE_RECV_ERROR, ErrorKind::ConnectionReset},
    {CURLE_GOT_NOTHING, ErrorKind::UnexpectedEof},
    {CURLE_PARTIAL_FILE, ErrorKind::UnexpectedEof},
    {CURLE_OUT_OF_MEMORY, ErrorKind::OutOfMemory},
    {CURLE_SSL_CONNECT_ERROR, ErrorKind::InvalidData},
    {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::InvalidData},
    {CURLE_SSL_CACERT_BADFILE, ErrorKind::InvalidData},
    {CURLE_ABORTED_BY_CALLBACK, ErrorKind::Interrupted},
}};

// Codes outside the table, among them CURLE_OK and CURLE_WRITE_ERROR, give Other.
ErrorKind kind_of(CURLcode code) {
    const auto* found = std::ranges::find(error_kinds, code, &ErrorKindEntry::code);
    return found == error_kinds.end() ? ErrorKind::Other : found->kind;
}

// The body as it arrives, refused beyond the cap.
struct BodySink {
    std::string text;
    std::size_t cap = 0;
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // Compares with the room left, so neither side can wrap round. With a cap of 10 and 8 bytes
    // held, 2 more fit and 3 are refused; the refused piece is dropped whole and the 8 bytes stay.
    if (bytes > sink->cap - std::min(sink->cap, sink->text.size())) {
        sink->too_large = true;
        return 0;  // any other count than given ends the transfer with CURLE_WRITE_ERROR
    }
    sink->text.append(data, bytes);
    return bytes;
}

// Any other value than 0 makes curl give the transfer up with CURLE_ABORTED_BY_CALLBACK.
int check_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The cast needs the exact type whose address perform passes. curl also calls this while no
    // data moves, about once a second, so a cancel may take that long to be noticed.
    const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
    return cancelled() ? 1 : 0;
}

io::HttpHopResult perform(CURL* handle, const Request& request, const io::HttpHop& hop, std::chrono::milliseconds left) {
    // Clears the options of the exchange before but keeps open connections, so a further request
    // to the same server can reuse one.
    curl_easy_reset(handle);
    BodySink body;
    body.cap = request.max_body;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};

    curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
    // Without this curl may use signals for time limits, which doesn't work in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is only reported, through redirect_url below; the caller decides whether to make
    // another hop.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.data());
    // left covers the whole exchange, connecting included, and must be above 0, since curl reads 0
    // as no limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(left, request.connect_timeout).count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    // An empty std::function would throw when called, so the callback is set only if there is one.
    // curl ignores it until NOPROGRESS is 0.
    if (request.cancelled) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &check_cancelled);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request.cancelled);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    // No "Expect: 100-continue" round trip before a large body.
    CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Expect:"));
    if (hop.with_headers) {
        for (const Header& h : request.headers) {
            // curl leaves out a header whose value is blank, unless it is written "name;".
            const std::string line = h.value.empty() ? fmt::format("{};", h.name) : fmt::format("{}: {}", h.name, h.value);
            // Appending returns the head of the same list, so the pointer is released first;
            // otherwise reset would free the list it is about to hold.
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
    }
    CurlPtr<curl_mime> mime;
    // A GET carries no body, whatever the request holds.
    const bool sends_body = hop.with_body && hop.method != "GET";
    // A form wins over a plain body. request.content_type is not used for it, as curl writes the
    // multipart type with its boundary itself.
    if (sends_body && !request.form.empty()) {
        mime.reset(curl_mime_init(handle));
        for (const FormPart& part : request.form) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            curl_mime_name(field, part.name.c_str());
            curl_mime_data(field, part.data.data(), part.data.size());
            if (!part.file_name.empty()) curl_mime_filename(field, part.file_name.c_str());
            if (!part.content_type.empty()) curl_mime_type(field, part.content_type.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
    } else if (sends_body && (!request.body.empty() || hop.method == "POST")) {
        // With no type given, curl labels the body application/x-www-form-urlencoded.
        if (!request.content_type.empty()) {
            const std::string line = fmt::format("Content-Type: {}", request.content_type);
            headers.reset(curl_slist_append(headers.release(), line.c_str()));
        }
        // The explicit size lets the body hold zero bytes. curl doesn't copy POSTFIELDS, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    // Replaces only the method's name: a PUT with a body is set up as a POST above and renamed
    // here, a DELETE without one as a GET.
    if (hop.method != "GET" && hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(handle);
    io::HttpHopResult result;
    long status = 0;
    // Stays 0 when no answer came.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    char* location = nullptr;
    // curl gives the target as an absolute address in memory owned by the handle, so it is copied.
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) result.redirect_url = location;
    result.complete = code == CURLE_OK;
    // Filled in after a success too, so complete must be read first. A body over the cap shows as
    // Other here; body_too_large tells it apart.
    result.error = {kind_of(code), error_buffer[0] ? std::string(error_buffer.data()) : std::string(curl_easy_strerror(code))};
    result.body_too_large = body.too_large;
    result.body = std::move(body.text);
    // The handle outlives this hop's header list, form and error buffer.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
    return result;
}

}  // namespace

io::HttpClient curl_client() {
    global_init();
    CurlPtr<CURL> made(curl_easy_init());
    // Without a handle the caller gets an empty function, which must be tested before it is
    // called.
    if (!made) return {};
    // The client is copied as a std::function, so its copies share the one handle.
    std::shared_ptr<CURL> handle(made.release(), CurlDeleter{});
    // As the copies share one handle, and curl allows a handle on one thread at a time, two copies
    // must not run at once.
    return [handle](const Request& request, const io::HttpHop& hop, std::chrono::milliseconds left) {
        return perform(handle.get(), request, hop, left);
    };
}

bool curl_is_web_address(const std::string& url) {
    global_init();
    CurlPtr<CURLU> parsed(curl_url());
    // With no flags curl refuses an address without a scheme, such as "example.com".
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const std::string_view s(scheme);
    const bool http = s == "http" || s == "https";
    // Freed only after the comparisons, because s points into this string.
    curl_free(scheme);
    return http;
}

bool curl_has_login(const std::string& url) {
    global_init();
    CurlPtr<CURLU> parsed(curl_url());
    // The flag lets addresses with schemes unknown to curl be parsed too. An address that can't be
    // parsed gives false.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, 0) == CURLUE_OK) {
            curl_free(value);
            return true;
        }
    }
    return false;
}

}  // namespace ai::http
