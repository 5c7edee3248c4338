#pragma once

// The blocking HTTP client: agents with one overall time-out per request,
// GET and POST with headers set in order, the answer's body read as text of
// at most 10 MiB. A status of 400 or more is an error. Redirects are never
// followed and TLS verification is always on, with the system's trusted roots.
// No error text ever holds a header's value or the address's password.
// SSL_CERT_FILE and SSL_CERT_DIR, when set, stand in for the system's bundle
// and folder of roots, as they do for OpenSSL itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tolvek {

inline constexpr std::size_t HTTP_TEXT_LIMIT = 10 * 1024 * 1024;

struct HttpError {
    enum class Kind {
        header_refused,  // a header value with CR, LF or NUL
        bad_address,
        transport,  // connect, TLS, send or receive failed
        timed_out,
        status,     // the answer's status is 400 or more
        too_large,  // the body is over the text limit
        not_text,   // the body is not UTF-8
    };
    Kind kind = Kind::transport;
    std::optional<int> status;  // for Kind::status
    std::string message;
};

struct HttpAgent {
    std::chrono::nanoseconds timeout{0};  // from connecting to the end of the body; 0: none
};

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order set
    std::chrono::nanoseconds timeout{0};
    std::optional<HttpError> refused;  // a refused header makes the send fail
    // The most body bytes taken in; past it the transfer stops and the answer
    // is too large. Files (installers) raise it; text stays at the text limit.
    std::size_t body_limit = HTTP_TEXT_LIMIT;
    // Sees each piece of the body as it comes in, with the length the answer
    // announced (Content-Length), if any. Must not throw.
    std::function<void(std::size_t length, std::optional<std::uint64_t> announced)> on_body_piece;
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<HttpError> body_error;  // reported by read_response_text
};

HttpAgent create_http_agent(std::chrono::nanoseconds overall_timeout);
HttpRequest create_get_request(const HttpAgent& agent, std::string url);
HttpRequest create_post_request(const HttpAgent& agent, std::string url);
// Refuses a name that is not an HTTP token and a value with CR, LF or NUL
// (and then the request cannot be sent).
Result<void, HttpError> set_request_header(HttpRequest& request, std::string name,
                                           std::string value);
Result<HttpResponse, HttpError> send_request(HttpRequest request);
Result<HttpResponse, HttpError> send_request_with_body(HttpRequest request, std::string body);
// A send succeeds once an answer's status line and headers came with a status
// below 400; a failure while the body was coming in is told by the read.
// The body as UTF-8 text of at most HTTP_TEXT_LIMIT bytes.
Result<std::string, HttpError> read_response_text(HttpResponse response);
// The body as the bytes that came, of at most the request's body limit.
Result<std::string, HttpError> read_response_bytes(HttpResponse response);
std::string format_http_error(const HttpError& error);

}  // namespace tolvek
