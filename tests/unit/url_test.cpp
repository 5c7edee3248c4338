#include "platform/url.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {
namespace {

using nlohmann::json;

// ---- The web-platform-tests vectors ----

std::optional<std::string> read_vectors(const std::string& name) {
    const std::string path = std::string(TOLVEK_TESTDATA_DIR) + "/wpt-url/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "cannot open " << path;
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

json load_vectors(const std::string& name) {
    auto text = read_vectors(name);
    return text ? json::parse(*text) : json::array();
}

// The attributes of the URL API, from our operations.
std::string href_of(const Url& url) { return serialize_url(url); }
std::string protocol_of(const Url& url) { return get_url_scheme(url) + ":"; }
std::string hostname_of(const Url& url) { return get_url_host(url).value_or(""); }
std::string port_of(const Url& url) { return url.port ? std::to_string(*url.port) : ""; }
std::string host_of(const Url& url) {
    return hostname_of(url) + (url.port ? ":" + port_of(url) : "");
}
std::string search_of(const Url& url) {
    auto query = get_url_query(url);
    return query && !query->empty() ? "?" + *query : "";
}
std::string hash_of(const Url& url) {
    auto fragment = get_url_fragment(url);
    return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::optional<std::string> attribute(const Url& url, const std::string& name) {
    if (name == "href") return href_of(url);
    if (name == "protocol") return protocol_of(url);
    if (name == "username") return url.username;
    if (name == "password") return url.password;
    if (name == "host") return host_of(url);
    if (name == "hostname") return hostname_of(url);
    if (name == "port") return port_of(url);
    if (name == "pathname") return get_url_path(url);
    if (name == "search") return search_of(url);
    if (name == "hash") return hash_of(url);
    if (name == "origin") return get_url_origin(url);
    if (name == "searchParams") {
        return write_query_pairs(parse_query_pairs(get_url_query(url).value_or("")));
    }
    return std::nullopt;
}

// Compares the attributes the case gives; returns what differs.
std::string compare_attributes(const Url& url, const json& expected) {
    std::string differences;
    for (const auto& [name, value] : expected.items()) {
        if (!value.is_string()) continue;
        auto actual = attribute(url, name);
        if (!actual) continue;
        if (*actual != value.get<std::string>()) {
            differences += " " + name + ": got \"" + *actual + "\", want \"" +
                           value.get<std::string>() + "\";";
        }
    }
    return differences;
}

// Cases that cannot pass, by file and key, with the reason. Every entry must
// still fail: one that starts passing is reported, so the list stays true.
struct KnownFailure {
    const char* file;
    const char* key;
    const char* reason;
};

constexpr const char* NOW_IGNORED =
    "libidn2 2.3.3's UTS 46 table is older than the one the vectors follow: it disallows this "
    "code point, which the current table ignores";
constexpr const char* NOW_MAPPED =
    "libidn2 2.3.3's UTS 46 table is older than the one the vectors follow: it disallows this "
    "code point, which the current table maps to a valid one";

constexpr const char* GEORGIAN_NOW_MAPPED =
    "libidn2 2.3.3's UTS 46 table is older than the one the vectors follow: it disallows the "
    "Georgian capitals U+10A0..U+10C5, which the current table maps to U+2D00..U+2D25";
constexpr const char* NEWER_THAN_LIBIDN2 =
    "the code point is newer than libidn2 2.3.3's tables (Unicode 12), which leave it unassigned";

const KnownFailure KNOWN_FAILURES[] = {
    {"toascii.json", "look\u180Eout.net", NOW_IGNORED},
    {"toascii.json", "look\u206Bout.net", NOW_IGNORED},
    {"toascii.json", "\u04C0.com", NOW_MAPPED},
    {"toascii.json", "\U0002F868.com", NOW_MAPPED},
    {"toascii.json", "\u2183.com", NOW_MAPPED},
    {"IdnaTestV2.json", "=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0",
     GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "SS.\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "SS\u3002\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "SS\uFF61\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "Ss.\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "Ss\u3002\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "Ss\uFF61\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u00DF\u3002\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u00DF\uFF61\U000102F3\u10AC\u0FB8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u03A3\u10C5.\u075A", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u03A3\u10C5\u3002\u075A", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u03C2\u10C5\u3002\u075A", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u06B9.\u1873\u115F", NOW_IGNORED},
    {"IdnaTestV2.json", "\u06B9\uFF0E\u1873\u115F", NOW_IGNORED},
    {"IdnaTestV2.json", "\u08BB.\u10A3\U0001E012", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10A1\u755D.<\u0338", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10A1\u755D.\u226E", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5.\u06F0<\u0338SS\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5.\u06F0<\u0338Ss\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5.\u06F0\u226ESS\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5.\u06F0\u226ESs\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0<\u0338SS\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0<\u0338Ss\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0<\u0338\u00DF\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0\u226ESS\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0\u226ESs\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B5\u3002\u06F0\u226E\u00DF\u0745", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10B6\u0366.", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA.\u03A3", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA.\u03C2", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA.\u03C3", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA\U000102F8.5\uD7F6\u103A", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A",
     GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10C1\u10B16\u0318.SS\u1B03", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10C1\u10B16\u0318\u3002SS\u1B03", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10C1\u10B16\u0318\u3002\u00DF\u1B03", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10C1\u2D116\u0318.Ss\u1B03", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u10C1\u2D116\u0318\u3002Ss\u1B03", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u17B4.\u110D\u1170\u11AE-", NOW_IGNORED},
    {"IdnaTestV2.json", "\u17B4.\uCB87-", NOW_IGNORED},
    {"IdnaTestV2.json", "\u2132\u17D2.=\u0338", NOW_MAPPED},
    {"IdnaTestV2.json", "\u2132\u17D2.\u2260", NOW_MAPPED},
    {"IdnaTestV2.json", "\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u3002\u3002\u10A3>\u0338", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u3002\u3002\u10A3\u226F", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\u3A1B\U00018C4E.\u30027\u0D01", NEWER_THAN_LIBIDN2},
    {"IdnaTestV2.json", "\u650C\uABED.\u1896-\u10B8", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", NOW_MAPPED},
    {"IdnaTestV2.json", "\uA846\u3002\u2183\u0FB5\uB1AE-", NOW_MAPPED},
    {"IdnaTestV2.json", "\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", NOW_MAPPED},
    {"IdnaTestV2.json", "\uA9D0\u04C0\u1BAA\u08F6.\uB235", NOW_MAPPED},
    {"IdnaTestV2.json", "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", NOW_MAPPED},
    {"IdnaTestV2.json", "\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", NOW_MAPPED},
    {"IdnaTestV2.json", "\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF", NOW_MAPPED},
    {"IdnaTestV2.json", "\U00010A57.\u10A9\u10B5", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U00010A57.\u10A9\u2D15", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001D175\u30029\U0001E008\u4B3A1.", NOW_IGNORED},
    {"IdnaTestV2.json", "\U0001E903.\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001E903\U000E016E.\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001E903\U000E016E\uFF0E\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001E925.\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001E925\U000E016E.\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001E925\U000E016E\uFF0E\u1844\u10AE", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001F0B4\u10AB.<\u0338", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001F0B4\u10AB.\u226E", GEORGIAN_NOW_MAPPED},
    {"IdnaTestV2.json", "\U0001F57C.\u1160", NOW_IGNORED},
    {"IdnaTestV2.json", "\U0001F57C\uFF0E\uFFA0", NOW_IGNORED},
    {"IdnaTestV2.json", "\U0003293120.\u97F3.\uA8661.", NEWER_THAN_LIBIDN2},
    {"IdnaTestV2.json", "\U00032B9A9\uA369\u17D3.SS", NEWER_THAN_LIBIDN2},
    {"IdnaTestV2.json", "\U00032B9A9\uA369\u17D3.ss", NEWER_THAN_LIBIDN2},
};

struct Tally {
    explicit Tally(std::string name) : file(std::move(name)) {}

    std::string file;
    int passed = 0;
    int total = 0;
    std::map<std::string, std::string> failures;  // key -> what went wrong

    void record(const std::string& key, const std::string& problem) {
        ++total;
        if (problem.empty()) {
            ++passed;
        } else {
            failures.emplace(key, problem);
        }
    }

    // Fails the test for unlisted failures and for listed cases that pass.
    void check_against_known_failures() {
        std::map<std::string, const char*> known;
        for (const KnownFailure& entry : KNOWN_FAILURES) {
            if (file == entry.file) known.emplace(entry.key, entry.reason);
        }
        for (const auto& [key, problem] : failures) {
            if (known.count(key) == 0) ADD_FAILURE() << file << ": " << key << ":" << problem;
        }
        for (const auto& [key, reason] : known) {
            if (failures.count(key) == 0) {
                ADD_FAILURE() << file << ": " << key
                              << " is in the list of known failures but passes now (" << reason
                              << ")";
            }
        }
        std::cout << file << ": " << passed << " / " << total << " passed\n";
        ::testing::Test::RecordProperty(file + " passed",
                                        std::to_string(passed) + " / " + std::to_string(total));
    }
};

TEST(UrlConformance, ParsesEveryCaseOfUrlTestData) {
    const json cases = load_vectors("urltestdata.json");
    Tally tally("urltestdata.json");
    for (const json& test : cases) {
        if (!test.is_object()) continue;
        const std::string input = test.at("input").get<std::string>();
        const bool has_base = test.contains("base") && test.at("base").is_string();
        const std::string key =
            input + (has_base ? " against " + test.at("base").get<std::string>() : std::string());
        std::optional<Url> base;
        if (has_base) {
            auto parsed_base = parse_url(test.at("base").get<std::string>());
            if (!parsed_base) {
                tally.record(key, " the base does not parse");
                continue;
            }
            base = *parsed_base;
        }
        auto parsed = parse_url(input, base ? &*base : nullptr);
        const bool should_fail = test.value("failure", false);
        if (should_fail) {
            tally.record(
                key, parsed ? " parsed as \"" + serialize_url(*parsed) + "\" but should fail" : "");
        } else if (!parsed) {
            tally.record(key, " failed: " + parsed.error().message);
        } else {
            tally.record(key, compare_attributes(*parsed, test));
        }
    }
    EXPECT_GT(tally.total, 800);
    tally.check_against_known_failures();
}

TEST(UrlConformance, RunsThePathnameSearchAndHashSetterCases) {
    const json setters = load_vectors("setters_tests.json");
    Tally tally("setters_tests.json");
    for (const char* setter : {"pathname", "search", "hash"}) {
        for (const json& test : setters.at(setter)) {
            const std::string href = test.at("href").get<std::string>();
            const std::string value = test.at("new_value").get<std::string>();
            const std::string key = std::string(setter) + " of " + href + " to " + value;
            auto parsed = parse_url(href);
            if (!parsed) {
                tally.record(key, " the href does not parse");
                continue;
            }
            Url url = *parsed;
            if (std::string(setter) == "pathname") {
                set_url_path(url, value);
            } else if (std::string(setter) == "search") {
                set_url_search(url, value);
            } else {
                set_url_hash(url, value);
            }
            tally.record(key, compare_attributes(url, test.at("expected")));
        }
    }
    EXPECT_GT(tally.total, 70);
    tally.check_against_known_failures();
}

TEST(UrlConformance, ConvertsEveryDomainOfToAscii) {
    const json cases = load_vectors("toascii.json");
    Tally tally("toascii.json");
    for (const json& test : cases) {
        if (!test.is_object()) continue;
        const std::string input = test.at("input").get<std::string>();
        const std::optional<std::string> output =
            test.at("output").is_string() ? std::optional(test.at("output").get<std::string>())
                                          : std::nullopt;
        std::string problem;
        auto ascii = domain_to_ascii(input);
        if (output && !ascii) {
            problem += " domain to ASCII failed: " + ascii.error().message + ";";
        } else if (output && *ascii != *output) {
            problem += " domain to ASCII gave \"" + *ascii + "\";";
        } else if (!output && ascii) {
            problem += " domain to ASCII gave \"" + *ascii + "\" but should fail;";
        }
        // The same through the host parser of a URL.
        auto parsed = parse_url("https://" + input + "/x");
        if (output) {
            if (!parsed) {
                problem += " the URL failed: " + parsed.error().message + ";";
            } else {
                problem += compare_attributes(*parsed, {{"host", *output},
                                                        {"hostname", *output},
                                                        {"pathname", "/x"},
                                                        {"href", "https://" + *output + "/x"}});
            }
        } else if (parsed) {
            problem += " the URL parsed as \"" + serialize_url(*parsed) + "\" but should fail;";
        }
        tally.record(input, problem);
    }
    EXPECT_GT(tally.total, 80);
    tally.check_against_known_failures();
}

// The UTS 46 cases as the URL Standard runs them: the host of
// "https://<input>/x". A few inputs hold lone UTF-16 surrogates, which the
// JSON reader refuses; a browser reads each as U+FFFD, and so does this.
json load_idna_vectors() {
    const auto read = read_vectors("IdnaTestV2.json");
    if (!read) return json::array();
    const std::string& text = *read;
    std::string fixed;
    fixed.reserve(text.size());
    auto surrogate_at = [&](std::size_t i, bool high) {
        if (i + 6 > text.size() || text[i] != '\\' || (text[i + 1] != 'u' && text[i + 1] != 'U')) {
            return false;
        }
        const std::string hex = text.substr(i + 2, 4);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        const unsigned value = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
        return high ? (value >= 0xD800 && value <= 0xDBFF) : (value >= 0xDC00 && value <= 0xDFFF);
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
            fixed.append(text, i, 2);
            i += 2;
        } else if (surrogate_at(i, true) && surrogate_at(i + 6, false)) {
            fixed.append(text, i, 12);
            i += 12;
        } else if (surrogate_at(i, true) || surrogate_at(i, false)) {
            fixed += "\\ufffd";
            i += 6;
        } else {
            fixed.push_back(text[i]);
            ++i;
        }
    }
    return json::parse(fixed);
}

TEST(UrlConformance, MapsEveryHostOfIdnaTestV2) {
    const json cases = load_idna_vectors();
    Tally tally("IdnaTestV2.json");
    for (const json& test : cases) {
        if (!test.is_object()) continue;
        const std::string input = test.at("input").get<std::string>();
        // The empty host cannot be written into a URL.
        if (input.empty()) continue;
        const std::optional<std::string> output =
            test.at("output").is_string() ? std::optional(test.at("output").get<std::string>())
                                          : std::nullopt;
        // Code points that end a host are escaped, so that the host parser sees them.
        std::string host;
        for (char c : input) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            if (c == ':' || c == '/' || c == '?' || c == '#' || c == '\\') {
                host += {'%', HEX[(c >> 4) & 0xF], HEX[c & 0xF]};
            } else {
                host.push_back(c);
            }
        }
        auto parsed = parse_url("https://" + host + "/x");
        std::string problem;
        if (output && !parsed) {
            problem = " failed: " + parsed.error().message;
        } else if (output) {
            problem = compare_attributes(*parsed, {{"host", *output}, {"pathname", "/x"}});
        } else if (parsed) {
            problem = " parsed as \"" + serialize_url(*parsed) + "\" but should fail";
        }
        tally.record(input, problem);
    }
    EXPECT_GT(tally.total, 2000);
    tally.check_against_known_failures();
}

// ---- The operations the program uses ----

Url parse_or_die(const std::string& text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Url{};
}

struct QueryCase {
    const char* query;
    QueryPairs pairs;
};

TEST(UrlQueryPairs, DecodesPercentEscapesPlusSignsAndBrokenInput) {
    const QueryCase cases[] = {
        {"", {}},
        {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
        {"hot%6Beys=1", {{"hotkeys", "1"}}},
        {"hotkeys", {{"hotkeys", ""}}},
        {"hotkeys=", {{"hotkeys", ""}}},
        {"a+b=c+d%2B", {{"a b", "c d+"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"=x&&y", {{"", "x"}, {"y", ""}}},
        {"%zz=%4", {{"%zz", "%4"}}},
        {"k=%FF%C3", {{"k", "\uFFFD\uFFFD"}}},
        {"k=%C3%A9", {{"k", "\u00E9"}}},
    };
    for (const QueryCase& test : cases) {
        EXPECT_EQ(parse_query_pairs(test.query), test.pairs) << test.query;
    }
}

TEST(UrlQueryPairs, WritesFormEncodingAndRoundTrips) {
    EXPECT_EQ(write_query_pairs({{"a b", "c&d=e+f"}, {"toast", ""}}), "a+b=c%26d%3De%2Bf&toast=");
    EXPECT_EQ(write_query_pairs({{"*-._", "~!'()"}}), "*-._=%7E%21%27%28%29");
    EXPECT_EQ(write_query_pairs({{"\u00E9", "\xFF"}}), "%C3%A9=%EF%BF%BD");
    EXPECT_EQ(write_query_pairs({}), "");
    const QueryPairs pairs = {{"Hotkeys", "x y"}, {"q", "100% & more"}, {"", ""}};
    EXPECT_EQ(parse_query_pairs(write_query_pairs(pairs)), pairs);
}

TEST(UrlSetters, EmptyPathOnASpecialUrlBecomesSlash) {
    Url url = parse_or_die("http://example.com/a/b?x#y");
    set_url_path(url, "");
    EXPECT_EQ(serialize_url(url), "http://example.com/?x#y");
    url = parse_or_die("https://example.com/a");
    set_url_path(url, "");
    EXPECT_EQ(get_url_path(url), "/");
    set_url_path(url, "c d/../e");
    EXPECT_EQ(get_url_path(url), "/e");
    set_url_path(url, "x y?#");
    EXPECT_EQ(serialize_url(url), "https://example.com/x%20y%3F%23");
}

TEST(UrlSetters, QueryAndFragmentAreRemovedOrEncoded) {
    Url url = parse_or_die("https://example.com/p?hotkeys=1#frag");
    set_url_query(url, std::nullopt);
    EXPECT_EQ(serialize_url(url), "https://example.com/p#frag");
    set_url_fragment(url, std::nullopt);
    EXPECT_EQ(serialize_url(url), "https://example.com/p");

    set_url_query(url, "");
    EXPECT_EQ(serialize_url(url), "https://example.com/p?");
    set_url_query(url, "?a b#'c");
    EXPECT_EQ(get_url_query(url), "?a%20b%23%27c");
    set_url_fragment(url, "#x y`");
    EXPECT_EQ(serialize_url(url), "https://example.com/p??a%20b%23%27c##x%20y%60");

    Url other = parse_or_die("sc://host/p");
    set_url_query(other, "it's");
    EXPECT_EQ(get_url_query(other), "it's");
}

TEST(UrlSetters, SearchAndHashStripTheirMarker) {
    Url url = parse_or_die("http://example.com/");
    set_url_search(url, "?a=1");
    set_url_hash(url, "#top");
    EXPECT_EQ(serialize_url(url), "http://example.com/?a=1#top");
    EXPECT_EQ(serialize_url(url, true), "http://example.com/?a=1");
    set_url_search(url, "");
    set_url_hash(url, "");
    EXPECT_EQ(serialize_url(url), "http://example.com/");
}

struct PortCase {
    const char* input;
    const char* serialised;
    std::optional<std::uint16_t> explicit_port;
    std::optional<std::uint16_t> port_or_default;
};

TEST(UrlPorts, DefaultPortsAreLeftOut) {
    const PortCase cases[] = {
        {"http://h:80/", "http://h/", std::nullopt, 80},
        {"https://h:443", "https://h/", std::nullopt, 443},
        {"ws://h:80/", "ws://h/", std::nullopt, 80},
        {"wss://h:0443/", "wss://h/", std::nullopt, 443},
        {"ftp://h:21/", "ftp://h/", std::nullopt, 21},
        {"http://h:443/", "http://h:443/", 443, 443},
        {"https://h:8080/x", "https://h:8080/x", 8080, 8080},
        {"foo://h:80/", "foo://h:80/", 80, 80},
        {"foo://h/", "foo://h/", std::nullopt, std::nullopt},
        {"file:///tmp", "file:///tmp", std::nullopt, std::nullopt},
    };
    for (const PortCase& test : cases) {
        Url url = parse_or_die(test.input);
        EXPECT_EQ(serialize_url(url), test.serialised) << test.input;
        EXPECT_EQ(url.port, test.explicit_port) << test.input;
        EXPECT_EQ(get_url_port_or_default(url), test.port_or_default) << test.input;
    }
    EXPECT_EQ(default_port_for_scheme("https"), 443);
    EXPECT_EQ(default_port_for_scheme("HTTP"), std::nullopt);
    EXPECT_EQ(default_port_for_scheme("file"), std::nullopt);
}

TEST(UrlHosts, AreLowercasedAndSerialised) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP://EXAMPLE.COM/Path", "example.com"},
        {"http://B\u00FCcher.DE/", "xn--bcher-kva.de"},
        {"http://0x7f.1/", "127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]"},
        {"sc://Opaque%41\u00E9/", "Opaque%41%C3%A9"},
        {"file://localhost/x", ""},
    };
    for (const auto& [input, host] : cases) {
        EXPECT_EQ(get_url_host(parse_or_die(input)), host) << input;
    }
    EXPECT_EQ(get_url_host(parse_or_die("mailto:a@b")), std::nullopt);
    EXPECT_EQ(get_url_origin(parse_or_die("HTTPS://App.Example:443/x")), "https://app.example");
    EXPECT_EQ(get_url_origin(parse_or_die("file:///x")), "null");
}

// Labels that libidn2 refuses as a whole (IDNA2008 rules), converted in
// pieces; the expected values are NFC and Punycode of the UTS 46 mapping.
TEST(UrlDomains, LabelsLibidn2RefusesWholeAreStillConverted) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"\u2203\u0338.example", "xn--f9g.example"},      // composes to a UTS 46-only symbol
        {"o\u0300\u2665", "xn--jda882q"},                 // NFC next to a UTS 46-only symbol
        {"a-\u0300b", "xn--a-b-hdc"},                     // a combining mark after a hyphen
        {"ab--\u00E9.x-", "xn--ab---epa.x-"},             // hyphens in the third and fourth place
        {"\uFF58\uFF4E--zca.\u00E9", "xn--zca.xn--9ca"},  // maps to an A-label
        {"\u05D0\u05BE\u05D1.com", "xn--mdb9ae.com"},     // a right-to-left symbol
        {"a\u05BEb.com", std::nullopt},                   // the same in a left-to-right label
        {"a1.\u05D0", "a1.xn--4db"},
        {"1.\u05D0", std::nullopt},        // bidi rule on the ASCII label
        {"xn--1ug.\u00DF", std::nullopt},  // an A-label of a lone joiner
        {"xn--a.\u00DF", std::nullopt},    // an A-label that does not decode
        {"\u00AD", std::nullopt},          // maps to nothing
        // Conjoining jamo compose into a syllable only together.
        {"\u1102\u116A\u11C1-", "xn----5b8e"},
        {"\u2184\u0FB5\u1102\u116A\u11C1-.a", "xn----qmg097k469k.a"},
        // The label length is not checked: a long label is a valid URL host.
        {"\u00E9aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.x",
         "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-9wf.x"},
    };
    for (const auto& [input, expected] : cases) {
        auto ascii = domain_to_ascii(input);
        if (expected) {
            ASSERT_TRUE(ascii) << input << ": " << ascii.error().message;
            EXPECT_EQ(*ascii, *expected) << input;
        } else {
            EXPECT_FALSE(ascii) << input << " gave " << *ascii;
        }
    }
}

TEST(UrlForLog, AddressesKeepSchemeHostPortAndPathOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@outside.example/a?b#c", "https://outside.example/a"},
        {"https://u:p@evil.example/a?password=x#y", "https://evil.example/a"},
        {"https://user@outside.example:8443/", "https://outside.example:8443/"},
        {"https://:secret@outside.example/", "https://outside.example/"},
        {"http://outside.example/p?user:secret@x", "http://outside.example/p"},
        {"https://outside.example/cb?code=abc&state=1", "https://outside.example/cb"},
        {"https://outside.example/#access_token=abc", "https://outside.example/"},
        {"https://outside.example/a%3Fb?c", "https://outside.example/a%3Fb"},
        {"https://outside.example:443/p?", "https://outside.example/p"},
        {"mailto:user:secret@outside.example", "mailto:user:secret@outside.example"},
        {"https://us%40er:se%3Acret@outside.example/", "https://outside.example/"},
        {"not an address user:secret@", "(an address that cannot be read)"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(address_for_log(text), shown) << text;
}

TEST(UrlLocalHost, IsTheNameWithLocalhostAndAtMostOneTrailingDot) {
    const std::pair<const char*, bool> cases[] = {
        {"tolvek.localhost", true},    {"tolvek.localhost.", true},
        {"tolvek.localhost..", false}, {"a.tolvek.localhost", false},
        {"xtolvek.localhost", false},  {"tolvek.localhost.example", false},
        {"tolvek.localhostx", false},  {"localhost", false},
        {".localhost", false},         {"tolvek", false},
    };
    for (const auto& [host, local] : cases)
        EXPECT_EQ(is_local_host_of(host, "tolvek"), local) << host;
    EXPECT_FALSE(is_local_host_of(".localhost", ""));
}

TEST(UrlRobustness, MalformedInputFailsWithAMessage) {
    const char* cases[] = {
        "",
        "   ",
        "relative/path",
        "http://",
        "http://user:secret@/",
        "http://h:65536/",
        "http://h:99999999999999999999999/",
        "http://[::1/",
        "http://[::1::2]/",
        "http://1.2.3.4.5/",
        "http://0x100000000/",
        "http://a b/",
        "http://\xFF\xFE/",
        "http://%FF/",
        "http://\xED\xA0\x80/",
        "https://xn--a.\xC3\x9F/",
    };
    for (const char* input : cases) {
        auto parsed = parse_url(input);
        ASSERT_FALSE(parsed) << input << " parsed as " << serialize_url(*parsed);
        EXPECT_FALSE(parsed.error().message.empty()) << input;
        // Credentials stay out of error texts.
        EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos);
    }
}

TEST(UrlRobustness, InvalidUtf8BecomesReplacementCharacters) {
    Url url = parse_or_die("http://h/\xFF\xC3?\xE2\x82#\xF0\x9F\x98");
    EXPECT_EQ(serialize_url(url), "http://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_EQ(get_url_path(parse_or_die("sc:\xC0\x80")), "%EF%BF%BD%EF%BF%BD");
}

// The parser passes over tabs and newlines where it reads the input, and
// takes runs of plain bytes many at a time: a tab, CR or LF at any place
// between two code points of any case must change nothing.
TEST(UrlOnePass, TabsAndNewlinesAnywhereChangeNothing) {
    const json cases = load_vectors("urltestdata.json");
    const auto outcome = [](const std::string& input, const Url* base) {
        auto parsed = parse_url(input, base);
        return parsed ? serialize_url(*parsed) : std::string("(fails)");
    };
    int inputs = 0;
    for (const json& test : cases) {
        if (!test.is_object()) continue;
        const std::string input = test.at("input").get<std::string>();
        std::optional<Url> base;
        if (test.at("base").is_string()) {
            auto parsed = parse_url(test.at("base").get<std::string>());
            if (!parsed) continue;
            base = *parsed;
        }
        const std::string expected = outcome(input, base ? &*base : nullptr);
        const char* inserted[] = {"\t", "\n", "\r"};
        for (std::size_t at = 0; at <= input.size(); ++at) {
            // Only between code points: inside one, a tab breaks the sequence.
            if (at < input.size() && (static_cast<unsigned char>(input[at]) & 0xC0) == 0x80) {
                continue;
            }
            const std::string changed = input.substr(0, at) + inserted[at % 3] + input.substr(at);
            ASSERT_EQ(outcome(changed, base ? &*base : nullptr), expected)
                << "input " << json(input).dump() << " with a " << json(inserted[at % 3]).dump()
                << " at byte " << at;
        }
        ++inputs;
    }
    EXPECT_GT(inputs, 800);
}

// Each byte that must be encoded, or that ends a segment, lands at every
// place of a long run, so that runs read in blocks end where they must.
TEST(UrlOnePass, ABytePastALongRunIsEncodedWhereverItFalls) {
    struct Case {
        const char* before;  // up to the run
        const char* byte;
        const char* encoded;
        std::string (*part)(const Url&);
    };
    const auto path = [](const Url& url) { return get_url_path(url); };
    const auto query = [](const Url& url) { return get_url_query(url).value_or("(none)"); };
    const auto fragment = [](const Url& url) { return get_url_fragment(url).value_or("(none)"); };
    const Case cases[] = {
        {"http://h/", " ", "%20", path},      {"http://h/", "\"", "%22", path},
        {"http://h/", "<", "%3C", path},      {"http://h/", "^", "%5E", path},
        {"http://h/", "`", "%60", path},      {"http://h/", "}", "%7D", path},
        {"http://h/", "\x7F", "%7F", path},   {"http://h/", "\xC3\xA9", "%C3%A9", path},
        {"http://h/", "/", "/", path},        {"http://h/", "\\", "/", path},
        {"sc://h/", "\\", "\\", path},        {"sc:", " ", " ", path},
        {"http://h/?", "\"", "%22", query},   {"http://h/?", "'", "%27", query},
        {"sc://h/?", "'", "'", query},        {"http://h/?", "\xE2\x82\xAC", "%E2%82%AC", query},
        {"http://h/?", "\x01", "%01", query}, {"http://h/#", "`", "%60", fragment},
        {"http://h/#", "#", "#", fragment},   {"http://h/#", "\xFF", "%EF%BF%BD", fragment},
    };
    for (const Case& c : cases) {
        for (std::size_t before = 0; before <= 40; ++before) {
            const std::string input =
                std::string(c.before) + std::string(before, 'a') + c.byte + std::string(21, 'b');
            auto parsed = parse_url(input);
            ASSERT_TRUE(parsed) << json(input).dump();
            std::string expected = std::string(before, 'a') + c.encoded + std::string(21, 'b');
            if (c.part == path && c.before[std::string_view(c.before).size() - 1] == '/') {
                expected = "/" + expected;
            }
            EXPECT_EQ(c.part(*parsed), expected) << json(input).dump();
        }
    }
}

TEST(UrlRobustness, HugeInputsParseInLinearTime) {
    const std::size_t size = 1 << 20;
    const auto started = std::chrono::steady_clock::now();

    Url long_path =
        parse_or_die("http://h/" + std::string(size, 'a') + "?" + std::string(size, 'q'));
    EXPECT_EQ(get_url_path(long_path).size(), size + 1);

    std::string dots = "http://h";
    for (std::size_t i = 0; i < size / 4; ++i) dots += "/../";
    EXPECT_EQ(serialize_url(parse_or_die(dots)), "http://h/");

    std::string ats = "http://";
    for (std::size_t i = 0; i < size / 2; ++i) ats += "@";
    ats += "h/";
    EXPECT_EQ(get_url_host(parse_or_die(ats)), "h");

    EXPECT_EQ(get_url_host(parse_or_die("http://" + std::string(size, 'A') + "/")),
              std::string(size, 'a'));
    EXPECT_FALSE(parse_url("http://" + std::string(size, '[') + "/"));
    EXPECT_FALSE(parse_url("http://0x" + std::string(size, '0') + "1." + std::string(size, '9')));
    EXPECT_EQ(get_url_host(parse_or_die("http://0" + std::string(size, '0') + "1/")), "0.0.0.1");

    std::string wide = "http://";
    for (std::size_t i = 0; i < 2000; ++i) wide += "\xC3\xA9";
    EXPECT_FALSE(parse_url(wide + "/"));
    std::string labels = "http://";
    for (std::size_t i = 0; i < 2000; ++i) labels += "\xC3\xA9.";
    EXPECT_TRUE(parse_url(labels + "/"));

    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 60);
}

TEST(UrlBase, RelativeReferencesResolve) {
    const Url base = parse_or_die("https://app.example/a/b/c?q#f");
    const std::pair<const char*, const char*> cases[] = {
        {"d", "https://app.example/a/b/d"},
        {"../d", "https://app.example/a/d"},
        {"/%2e%2E/d", "https://app.example/d"},
        {"?x", "https://app.example/a/b/c?x"},
        {"#g", "https://app.example/a/b/c?q#g"},
        {"", "https://app.example/a/b/c?q"},
        {"//other.example", "https://other.example/"},
        {"http:x", "http://x/"},
    };
    for (const auto& [input, expected] : cases) {
        auto parsed = parse_url(input, &base);
        ASSERT_TRUE(parsed) << input;
        EXPECT_EQ(serialize_url(*parsed), expected) << input;
    }
    const Url file_base = parse_or_die("file:///C:/dir/file");
    auto drive = parse_url("../../x", &file_base);
    ASSERT_TRUE(drive);
    EXPECT_EQ(serialize_url(*drive), "file:///C:/x");
}

}  // namespace
}  // namespace tolvek
