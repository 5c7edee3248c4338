#pragma once

// The URL library: parsing and serialisation by the WHATWG URL Standard, with
// host names through UTS 46 (libidn2). It is the only URL parser that decides
// anything in the program, so the navigation guard and the session helpers
// agree with what the web view does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace tolvek {

struct UrlError {
    std::string message;
};

// A URL record of the standard. Hosts are kept serialised (domains in ASCII
// lower case, IPv4 dotted, IPv6 bracketed and compressed).
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    bool opaque_path = false;
    // As it serialises: the opaque path, or "/" and a segment for each segment.
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    friend bool operator==(const Url&, const Url&) = default;
};

// The input is UTF-8; invalid sequences are read as U+FFFD. Error messages
// never quote the input, which may hold credentials.
Result<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);
std::string serialize_url(const Url& url, bool exclude_fragment = false);

// The address as a log line, a notice or an error text may show it: its
// scheme, host, port and path, without user name, password, query and
// fragment. A text that does not parse is not shown at all.
std::string address_for_log(const Url& url);
std::string address_for_log(std::string_view text);

// Whether a host, as the URL library writes it, is the local host NAME +
// ".localhost", also in its fully qualified form with one trailing dot.
bool is_local_host_of(std::string_view host, std::string_view name);

std::string get_url_scheme(const Url& url);
std::optional<std::string> get_url_host(const Url& url);
// The explicit port, else the scheme's known default, else nothing.
std::optional<std::uint16_t> get_url_port_or_default(const Url& url);
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);
// The path as the standard serialises it ("/a/b", or the opaque path).
std::string get_url_path(const Url& url);
// The query without "?", or nothing.
std::optional<std::string> get_url_query(const Url& url);
std::optional<std::string> get_url_fragment(const Url& url);
// The ASCII serialisation of the origin ("null" for an opaque origin).
std::string get_url_origin(const Url& url);

// The standard's pathname setter: an empty path on a special URL becomes "/".
void set_url_path(Url& url, std::string_view path);
// Nothing removes the query; a text (without "?") becomes the query, encoded
// with the query set (the special-query set for special schemes). Nothing is
// stripped: a leading "?" stays part of the query, tabs and newlines are
// encoded.
void set_url_query(Url& url, std::optional<std::string_view> query);
// Nothing removes the fragment; a text (without "#") becomes it, encoded with
// the fragment set, in the same way.
void set_url_fragment(Url& url, std::optional<std::string_view> fragment);
// The standard's search and hash setters ("?" and "#" stripped, "" removes).
void set_url_search(Url& url, std::string_view search);
void set_url_hash(Url& url, std::string_view hash);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded: keys and values percent-decoded, "+" is a space,
// bytes that are not UTF-8 become U+FFFD. A leading "?" is not stripped.
QueryPairs parse_query_pairs(std::string_view query);
std::string write_query_pairs(const QueryPairs& pairs);

// The standard's domain to ASCII (UTS 46, non-transitional, beStrict false),
// including its refusal of an empty result and of forbidden domain code
// points. An all-ASCII domain is only lowercased.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace tolvek
