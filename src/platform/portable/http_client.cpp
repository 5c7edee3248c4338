/*
 * Sends HTTP requests through libcurl. set_request_header checks each header and records it, and
 * perform builds one easy handle per request from the URL, the header list and the options, then
 * runs it to the end on the calling thread. The header and body callbacks fill a Transfer that
 * holds the latest status, the headers seen since that status and the body, up to the request's
 * limit. A failure before the headers end fails the send; a later one becomes the response's
 * body_error, which the read functions report. Every curl text passes through Secrets, which masks
 * header values and the URL's user name and password.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outside_text.h"

namespace tolvek {
namespace {

// curl_global_init runs once per process, on the first send; its result is kept, so when it failed
// every later send fails the same way.
std::once_flag CURL_INIT_ONCE;
CURLcode CURL_INIT_RESULT = CURLE_OK;  // written once under CURL_INIT_ONCE

bool start_curl() {
    std::call_once(CURL_INIT_ONCE,
                   [] { CURL_INIT_RESULT = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CURL_INIT_RESULT == CURLE_OK;
}

HttpError make_error(HttpError::Kind kind, std::string message) {
    HttpError error;
    error.kind = kind;
    error.message = std::move(message);
    return error;
}

// Equal lengths and bytewise equality after std::tolower; used for header names such as
// Content-Length.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The explicit length of 3 keeps the NUL in the set; a view made from the literal alone would stop
// before it.
bool holds_line_break_or_nul(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header name must be an HTTP token: anything else would either break the
// request line structure or be read by curl as one of its own list commands.
bool is_token(std::string_view name) {
    // An empty name is refused; otherwise every byte must be a letter, a digit or one of the token
    // symbols, so "X-Api_Key" passes and "Bad Name" fails on the space.
    if (name.empty()) return false;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || extra.find(c) != std::string_view::npos;
    });
}

// Error texts end up in log lines: hide every header value (the Cookie holds
// the session) and the address's user name and password wherever curl might
// have echoed them. Only whole words are hidden, so that a short secret does
// not mask letters inside curl's own words.
class Secrets {
public:
    // An empty secret is dropped: it would match at every position and fill the text with stars.
    void add(std::string secret) {
        if (!secret.empty()) secrets_.push_back(std::move(secret));
    }
    // Takes each secret in turn. A whole-word hit becomes "***" and the search resumes after the
    // stars; a hit inside a longer word moves on by one byte. E.g. the secret "abc" turns "abc
    // xabc" into "*** xabc".
    std::string scrub(std::string text) const {
        for (const auto& secret : secrets_) {
            for (auto at = text.find(secret); at != std::string::npos;) {
                if (starts_word(text, at, secret) && ends_word(text, at + secret.size(), secret)) {
                    text.replace(at, secret.size(), "***");
                    at = text.find(secret, at + 3);
                } else {
                    at = text.find(secret, at + 1);
                }
            }
        }
        return text;
    }

private:
    static bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
    // A boundary is checked only on a side where the secret itself has a letter or digit, so a
    // secret starting with "%" matches after any byte.
    static bool starts_word(const std::string& text, std::size_t at, const std::string& secret) {
        return at == 0 || !is_word_char(secret.front()) || !is_word_char(text[at - 1]);
    }
    static bool ends_word(const std::string& text, std::size_t end, const std::string& secret) {
        return end == text.size() || !is_word_char(secret.back()) || !is_word_char(text[end]);
    }
    std::vector<std::string> secrets_;
};

// Adds the part both as written in the URL and percent-decoded, since curl's texts may echo either
// form; a part the URL lacks adds nothing.
void add_url_part(CURLU* url, CURLUPart part, Secrets& secrets) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) == CURLUE_OK && raw) {
        secrets.add(raw);
        curl_free(raw);
    }
    if (curl_url_get(url, part, &raw, CURLU_URLDECODE) == CURLUE_OK && raw) {
        secrets.add(raw);
        curl_free(raw);
    }
}

// Frees the handle on every return path; perform checks for a null from curl_url.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
};

struct EasyHandle {
    CURL* easy = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(easy); }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    // On failure curl_slist_append returns null and leaves the old list as it was, so that list is
    // kept and still freed by the destructor.
    bool append(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) return false;
        list = grown;
        return true;
    }
};

// The state the two callbacks share through their user pointer; it lives on perform's stack for
// the whole of curl_easy_perform.
struct Transfer {
    HttpResponse response;
    int status = 0;  // of the latest status line
    // Set by the blank line that ends a header block and cleared by each new status line, so
    // afterwards it tells whether a final block of headers came in full.
    bool headers_done = false;
    bool too_large = false;
    bool piece_handler_failed = false;
    std::size_t limit = HTTP_TEXT_LIMIT;
    // Points at the request's handler, which outlives the transfer because perform owns the
    // request.
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>* on_piece = nullptr;
};

// Strips spaces and tabs at the front and also CR and LF at the end, because curl hands over each
// header line with its line ending.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// curl calls this once per header line, status lines and the blank line included; returning the
// full length tells curl the line was taken.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim 1xx answer's headers are not the answer's.
        transfer.response.headers.clear();
        transfer.headers_done = false;
        // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives
        // 404, and a line without a space gives 0.
        const auto space = line.find(' ');
        transfer.status = space == std::string_view::npos
                              ? 0
                              : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return line.size();
    }
    // The blank line ends this block; a status line after it, as after a 100 Continue, starts
    // another.
    if (trim(line).empty()) {
        transfer.headers_done = true;
        return line.size();
    }
    // A line without a colon is ignored; names and values are kept trimmed and in the order they
    // came.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                               std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
}

// Only the first Content-Length header decides: a value that is empty, holds anything but digits
// or is past UINT64_MAX gives nothing.
std::optional<std::uint64_t> announced_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!equals_ignoring_case(name, "Content-Length")) continue;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) break;
        std::uint64_t length = 0;
        for (char c : value) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Checked before the multiply and add: with length 1844674407370955161 and digit 6,
            // (UINT64_MAX - 6) / 10 is 1844674407370955160, so the next step would overflow and
            // nothing is returned.
            if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
            length = length * 10 + digit;
        }
        return length;
    }
    return std::nullopt;
}

// Returning fewer bytes than given makes curl stop the transfer with a write error; perform tells
// the cases apart by the flags set here.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // The body of an error answer is never read: no need to wait for it.
    if (transfer.status >= 400) return 0;
    std::string& body = transfer.response.body;
    // Written as the limit minus the size held, so no sum can overflow; the body never grows past
    // the limit. E.g. limit 10, 8 bytes held: a piece of 3 stops the transfer.
    if (length > transfer.limit - body.size()) {
        // Stop at once: an answer over the limit is never read in full.
        transfer.too_large = true;
        return 0;
    }
    body.append(data, length);
    // The announced length is parsed again for each piece, from the headers kept so far.
    if (transfer.on_piece && *transfer.on_piece) {
        // No exception may cross curl's C frames.
        try {
            (*transfer.on_piece)(length, announced_length(transfer.response.headers));
        } catch (...) {
            transfer.piece_handler_failed = true;
            return 0;
        }
    }
    return length;
}

// Prefers curl's error buffer, which is more specific when filled, over the generic text for the
// code; trailing line breaks go so the text fits one log line.
std::string curl_detail(CURLcode code, const char* buffer) {
    std::string detail = buffer[0] ? buffer : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return detail;
}

// Only a time-out and an address curl cannot use get kinds of their own; every other code counts
// as transport.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError::Kind::timed_out;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError::Kind::bad_address;
        default:
            return HttpError::Kind::transport;
    }
}

std::string message_of(HttpError::Kind kind, const std::string& detail) {
    switch (kind) {
        case HttpError::Kind::timed_out:
            return "timed out: " + detail;
        case HttpError::Kind::bad_address:
            return "bad address: " + detail;
        default:
            return "transport failed: " + detail;
    }
}

// The default bound serves the text reader and format_http_error; perform passes the request's own
// limit.
HttpError too_large_error(std::size_t limit = HTTP_TEXT_LIMIT) {
    return make_error(HttpError::Kind::too_large,
                      "the answer's body is over " + std::to_string(limit) + " bytes");
}

// Proxies stay as the environment sets them, but loopback never goes through
// one; curl's own no_proxy reading is replaced by ours once the option is set.
std::string no_proxy_list() {
    // The lower-case variable is used when set and non-empty; the upper-case one only otherwise.
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    const std::string configured = env ? env : "";
    if (configured == "*") return configured;
    std::string list = "localhost,127.0.0.1,::1";
    if (!configured.empty()) list += "," + configured;
    return list;
}

// The agent's overall time-out becomes the request's; the headers and the body limit keep their
// defaults.
HttpRequest create_request(const HttpAgent& agent, std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout = agent.timeout;
    return request;
}

// body is null for send_request; otherwise it points at the caller's string, which must live
// through curl_easy_perform because curl reads CURLOPT_POSTFIELDS in place.
Result<HttpResponse, HttpError> perform(HttpRequest request, const std::string* body) {
    // A header refused earlier fails the send, with the first refusal's error, before anything
    // reaches curl.
    if (request.refused) return fail(*request.refused);
    if (!start_curl()) {
        return fail(make_error(HttpError::Kind::transport, "the HTTP library could not start"));
    }

    Secrets secrets;
    // Header values are registered before any curl call whose text could hold them.
    for (const auto& header : request.headers) secrets.add(header.second);

    UrlHandle url;
    EasyHandle handle;
    if (!url.url || !handle.easy) {
        return fail(make_error(HttpError::Kind::transport, "out of memory"));
    }
    // curl checks only the syntax here and accepts any scheme, hence the scheme check below.
    if (curl_url_set(url.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
        return fail(make_error(HttpError::Kind::bad_address, "bad address: not a valid URL"));
    }
    add_url_part(url.url, CURLUPART_USER, secrets);
    add_url_part(url.url, CURLUPART_PASSWORD, secrets);
    char* scheme = nullptr;
    const bool web_scheme =
        curl_url_get(url.url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    // ftp, file and the other schemes are refused before any connection; CURLOPT_PROTOCOLS_STR
    // keeps the same rule inside curl.
    if (!web_scheme) {
        return fail(make_error(HttpError::Kind::bad_address,
                               "bad address: only http and https are allowed"));
    }

    HeaderList headers;
    bool has_content_type = false;
    bool has_accept = false;
    bool has_expect = false;
    // Names are compared ignoring case, so "content-type" also counts as the caller's own.
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
        has_accept = has_accept || equals_ignoring_case(name, "Accept");
        has_expect = has_expect || equals_ignoring_case(name, "Expect");
        // curl reads "Name:" as "remove that header"; "Name;" sends it empty.
        const bool blank = value.find_first_not_of(" \t") == std::string::npos;
        // E.g. ("X-Empty", " ") becomes "X-Empty;", and ("Accept", "text/html") becomes "Accept:
        // text/html".
        if (!headers.append(blank ? name + ";" : name + ": " + value)) {
            return fail(make_error(HttpError::Kind::transport, "out of memory"));
        }
    }
    // The headers of the request are the caller's alone: drop curl's defaults.
    bool lists_ok = true;
    // Each "Name:" line removes a header curl would add by itself; one the caller set is left
    // alone, and after the first failed append no more are tried.
    if (!has_accept) lists_ok = lists_ok && headers.append("Accept:");
    if (!has_expect) lists_ok = lists_ok && headers.append("Expect:");
    if (!has_content_type) lists_ok = lists_ok && headers.append("Content-Type:");
    if (!lists_ok) return fail(make_error(HttpError::Kind::transport, "out of memory"));

    Transfer transfer;
    transfer.limit = request.body_limit;
    transfer.on_piece = &request.on_body_piece;
    // Zero-filled, so an empty first byte after the transfer means curl wrote no text of its own.
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* easy = handle.easy;
    const std::string no_proxy = no_proxy_list();
    // A negative time-out counts as zero, which curl reads as none; rounding up keeps a small one
    // from becoming none, e.g. 1500 microseconds gives 2 ms.
    const auto timeout_ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(request.timeout, {})).count();

    // A setting curl does not take would leave a safeguard off: send nothing then.
    bool settings_taken = true;
    // Every option is still tried, but one refusal is enough to stop the send.
    const auto take = [&](CURLcode result) {
        settings_taken = settings_taken && result == CURLE_OK;
    };
    take(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
    take(curl_easy_setopt(easy, CURLOPT_CURLU, url.url));
    take(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    take(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    take(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // Keeps curl from using signals for its time-outs, which matters when sends run on several
    // threads.
    take(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    take(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)));
    take(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    // 2 checks that the certificate's name matches the host, on top of the chain check above.
    take(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // libcurl loads its built-in bundle path and so would skip OpenSSL's
    // standard variables; honour them as OpenSSL itself does.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        take(curl_easy_setopt(easy, CURLOPT_CAINFO, file));
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        take(curl_easy_setopt(easy, CURLOPT_CAPATH, dir));
    }
    take(curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str()));
    // The list stays owned by headers, which outlives curl_easy_perform.
    take(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));
    take(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
    take(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    take(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
    take(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    // With a body curl posts it; any other method name then replaces POST in the request line and
    // the body is kept, e.g. PUT.
    if (body) {
        take(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(body->size())));
        take(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data()));
        if (request.method != "POST") {
            take(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }
    } else if (request.method == "GET") {
        take(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    } else {
        take(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)));
        take(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ""));
        if (request.method != "POST") {
            take(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }
    }

    if (!settings_taken) {
        return fail(make_error(HttpError::Kind::transport, "the HTTP library refused a setting"));
    }

    // Blocks until the transfer ends, fails or times out; both callbacks run on this thread during
    // the call.
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    // The status stays 0 when no answer came.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

    // A full final header block with a status of 400 or more fails the send, whatever curl's code:
    // on_body refused its body, so curl's write error is expected here.
    if (transfer.headers_done && status >= 400) {
        HttpError error =
            make_error(HttpError::Kind::status, "http status " + std::to_string(status));
        error.status = static_cast<int>(status);
        return fail(std::move(error));
    }
    // A failure before the headers ended fails the send itself; a later one is kept for the read.
    if (code != CURLE_OK && !transfer.headers_done) {
        // curl refuses a header line past its limit as "out of memory", with
        // no text of its own: say what happened.
        if (code == CURLE_OUT_OF_MEMORY && error_buffer[0] == '\0') {
            return fail(make_error(HttpError::Kind::transport,
                                   "transport failed: a header line of the answer is longer than " +
                                       std::to_string(CURL_MAX_HTTP_HEADER) + " bytes"));
        }
        const HttpError::Kind kind = kind_of(code);
        return fail(
            make_error(kind, message_of(kind, secrets.scrub(curl_detail(code, error_buffer)))));
    }
    // From here the send succeeds; trouble with the body goes into body_error, a body over the
    // limit first, then a failed handler, then curl's own code.
    transfer.response.status = static_cast<int>(status);
    if (transfer.too_large) {
        transfer.response.body_error = too_large_error(transfer.limit);
    } else if (transfer.piece_handler_failed) {
        transfer.response.body_error =
            make_error(HttpError::Kind::transport, "transport failed: the body handler failed");
    } else if (code != CURLE_OK) {
        const HttpError::Kind kind = code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::timed_out
                                                                      : HttpError::Kind::transport;
        transfer.response.body_error =
            make_error(kind, message_of(kind, secrets.scrub(curl_detail(code, error_buffer))));
    }
    // A body that failed is cleared, so no part of it is handed out.
    if (transfer.response.body_error) transfer.response.body.clear();
    return std::move(transfer.response);
}

}  // namespace

HttpAgent create_http_agent(std::chrono::nanoseconds overall_timeout) {
    return HttpAgent{overall_timeout};
}

HttpRequest create_get_request(const HttpAgent& agent, std::string url) {
    return create_request(agent, "GET", std::move(url));
}

HttpRequest create_post_request(const HttpAgent& agent, std::string url) {
    return create_request(agent, "POST", std::move(url));
}

// The first refusal is stored in the request and later successes never clear it, so the send fails
// even if this result was ignored; a refused header is not added.
Result<void, HttpError> set_request_header(HttpRequest& request, std::string name,
                                           std::string value) {
    std::optional<HttpError> refusal;
    if (!is_token(name)) {
        refusal = make_error(HttpError::Kind::header_refused,
                             "a header name is empty or holds a character a name cannot hold");
    } else if (holds_line_break_or_nul(value)) {
        refusal = make_error(HttpError::Kind::header_refused,
                             "the value of the header " + name + " holds CR, LF or NUL");
    }
    if (refusal) {
        if (!request.refused) request.refused = refusal;
        return fail(std::move(*refusal));
    }
    request.headers.emplace_back(std::move(name), std::move(value));
    return {};
}

Result<HttpResponse, HttpError> send_request(HttpRequest request) {
    return perform(std::move(request), nullptr);
}

Result<HttpResponse, HttpError> send_request_with_body(HttpRequest request, std::string body) {
    return perform(std::move(request), &body);
}

// The size is checked again, because a body taken under a raised body limit can be over the text
// limit.
Result<std::string, HttpError> read_response_text(HttpResponse response) {
    if (response.body_error) return fail(std::move(*response.body_error));
    if (response.body.size() > HTTP_TEXT_LIMIT) return fail(too_large_error());
    if (!is_utf8(response.body)) {
        return fail(make_error(HttpError::Kind::not_text, "the answer's body is not UTF-8 text"));
    }
    return std::move(response.body);
}

// No UTF-8 check; the size was already bounded by the request's body limit during the transfer.
Result<std::string, HttpError> read_response_bytes(HttpResponse response) {
    if (response.body_error) return fail(std::move(*response.body_error));
    return std::move(response.body);
}

// Every error made in this file carries a message; the fallbacks cover an HttpError whose message
// is empty.
std::string format_http_error(const HttpError& error) {
    if (!error.message.empty()) return error.message;
    switch (error.kind) {
        case HttpError::Kind::header_refused:
            return "a header was refused";
        case HttpError::Kind::bad_address:
            return "bad address";
        case HttpError::Kind::transport:
            return "transport failed";
        case HttpError::Kind::timed_out:
            return "timed out";
        case HttpError::Kind::status:
            return "http status " + (error.status ? std::to_string(*error.status) : "unknown");
        case HttpError::Kind::too_large:
            return too_large_error().message;
        case HttpError::Kind::not_text:
            return "the answer's body is not UTF-8 text";
    }
    return "http error";
}

}  // namespace tolvek
