// URL parses per second: the program's URL library against QUrl and libcurl's
// URL API, on the valid pairs of the URL conformance vectors and on long
// generated addresses. Each round times every library once over the same
// inputs, the order turning from round to round; one line of JSON per
// library and round goes to standard output.
//
//   tolvek_bench_url VECTORS_JSON ROUNDS WPT_PARSES LONG_URLS

#include <QString>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"

namespace {

// One conformance case kept for timing: the text to parse and, when the vector gives a string
// base, the base it is resolved against.
struct Pair {
    std::string input;
    // Empty when the vector's base is null; every library then parses the input on its own.
    std::optional<std::string> base;
};

// Reads the whole file and keeps only object entries that lack "failure": true, so plain-string
// entries and expected failures never reach the timed loops. An unreadable file leaves the text
// empty, and nlohmann::json::parse throws on that. An object without "input" or "base" makes at()
// throw.
std::vector<Pair> valid_pairs(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<Pair> pairs;
    for (const auto& entry : nlohmann::json::parse(text.str())) {
        if (!entry.is_object() || entry.value("failure", false)) continue;
        Pair pair{entry.at("input").get<std::string>(), std::nullopt};
        if (entry.at("base").is_string()) pair.base = entry.at("base").get<std::string>();
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

// A fixed sequence, so that every run parses the same addresses.
struct Generator {
    // The seed must not be zero, since the three shift-xor steps map zero to zero and every later
    // draw would then be 0.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    // Each call advances the state by three shift-xor steps and returns it, so the whole sequence
    // depends only on how many draws came before.
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must be above zero, because % 0 is undefined; every caller here passes at least 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    std::string pick(std::string_view letters, std::size_t min, std::size_t max, bool escapes) {
        std::string out;
        // For example, word(3, 24) draws below(22), which gives 0 to 21, so the word has 3 to 24
        // characters; a max below min would wrap the unsigned sum.
        const std::size_t length = min + below(max - min + 1);
        for (std::size_t i = 0; i < length; ++i) {
            // About one character in 20 becomes the three-byte %2F, so the byte length can exceed
            // max.
            if (escapes && below(20) == 0) {
                out += "%2F";
            } else {
                out.push_back(letters[below(letters.size())]);
            }
        }
        return out;
    }
    // Path, query, fragment and credential text, with an escape now and then.
    std::string word(std::size_t min, std::size_t max) {
        return pick("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~", min, max,
                    true);
    }
    std::string label(std::size_t min, std::size_t max) {
        return pick("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", min, max,
                    false);
    }
};

// Addresses of 300 to 2,000 bytes: credentials now and then, a port, a deep
// path, a long query and a fragment; printable ASCII that every library takes.
std::vector<std::string> long_urls(std::size_t count) {
    Generator random;
    std::vector<std::string> urls;
    urls.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Every address depends on the draws made before it, so adding, removing or reordering
        // below() calls here changes every address that follows.
        std::string url = random.below(2) == 0 ? "https://" : "http://";
        if (random.below(8) == 0) url += random.word(3, 10) + ":" + random.word(6, 16) + "@";
        // i % 1000 repeats the first label every 1000 addresses: for example, i = 1234 gives
        // "Sub234." followed by a random label of 4 to 12 letters.
        url += "Sub" + std::to_string(i % 1000) + "." + random.label(4, 12) + ".Example.com";
        // About one address in three gets a port from 1024 to 61023, that is 1024 plus 0 to 59999.
        if (random.below(3) == 0) url += ":" + std::to_string(1024 + random.below(60000));
        const std::size_t segments = 8 + random.below(30);
        for (std::size_t s = 0; s < segments; ++s) url += "/" + random.word(3, 24);
        url += "?";
        // The query has 4 to 33 pairs joined by "&". A value may be empty, since word(0, 32) can
        // draw length 0.
        const std::size_t pairs = 4 + random.below(30);
        for (std::size_t p = 0; p < pairs; ++p) {
            if (p > 0) url += "&";
            url += random.word(2, 10) + "=" + random.word(0, 32);
        }
        url += "#" + random.word(4, 40);
        urls.push_back(std::move(url));
    }
    return urls;
}

// One library's work on one input set, set up outside the timed loop.
struct Contender {
    const char* name;
    std::function<std::size_t()> run_once;  // parses every input once; the successes
};

Contender own_library(const std::vector<Pair>& pairs) {
    // Bases are parsed once here, outside the timed loop; the shared_ptr keeps them alive inside a
    // copyable std::function. A base that fails to parse is stored as empty, and its input is then
    // parsed with no base.
    auto bases = std::make_shared<std::vector<std::optional<tolvek::Url>>>();
    for (const Pair& pair : pairs) {
        std::optional<tolvek::Url> base;
        if (pair.base) {
            if (auto parsed = tolvek::parse_url(*pair.base)) base = std::move(*parsed);
        }
        bases->push_back(std::move(base));
    }
    // pairs is captured by reference, so the vector passed in must outlive the returned Contender.
    return {"tolvek", [&pairs, bases] {
                std::size_t ok = 0;
                for (std::size_t i = 0; i < pairs.size(); ++i) {
                    const auto& base = (*bases)[i];
                    ok += tolvek::parse_url(pairs[i].input, base ? &*base : nullptr) ? 1 : 0;
                }
                return ok;
            }};
}

Contender qurl(const std::vector<Pair>& pairs) {
    struct Prepared {
        QString input;
        std::optional<QUrl> base;
    };
    auto prepared = std::make_shared<std::vector<Prepared>>();
    for (const Pair& pair : pairs) {
        Prepared p{QString::fromStdString(pair.input), std::nullopt};
        // The base QUrl is built even when it is invalid, and resolved() is still called on it.
        if (pair.base) p.base = QUrl(QString::fromStdString(*pair.base));
        prepared->push_back(std::move(p));
    }
    return {"QUrl", [prepared] {
                std::size_t ok = 0;
                for (const Prepared& p : *prepared) {
                    QUrl url(p.input);
                    // The accepted count comes from isValid on the result: on the resolved URL
                    // when a base is given, otherwise on the plain parse.
                    if (p.base) url = p.base->resolved(url);
                    ok += url.isValid();
                }
                return ok;
            }};
}

Contender curl_url_api(const std::vector<Pair>& pairs) {
    struct Prepared {
        const std::string* input;
        CURLU* base = nullptr;
    };
    auto prepared = std::make_shared<std::vector<Prepared>>();
    for (const Pair& pair : pairs) {
        // This pointer refers into pairs, which must outlive the Contender.
        Prepared p{&pair.input, nullptr};
        if (pair.base) {
            p.base = curl_url();
            // CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it does not itself support. A
            // base libcurl still refuses is freed and dropped, and its input is then parsed alone.
            if (curl_url_set(p.base, CURLUPART_URL, pair.base->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
                curl_url_cleanup(p.base);
                p.base = nullptr;
            }
        }
        prepared->push_back(p);
    }
    return {"libcurl", [prepared] {
                std::size_t ok = 0;
                for (const Prepared& p : *prepared) {
                    // A copy of the prepared base, so setting the input resolves it against that
                    // base without changing the shared handle; each copy is freed right after its
                    // one parse.
                    CURLU* url = p.base ? curl_url_dup(p.base) : curl_url();
                    ok += curl_url_set(url, CURLUPART_URL, p.input->c_str(),
                                       CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
                    curl_url_cleanup(url);
                }
                return ok;
            }};
}

void measure(const char* set, const std::vector<Pair>& pairs, std::size_t repeats, int rounds) {
    std::vector<Contender> contenders = {own_library(pairs), qurl(pairs), curl_url_api(pairs)};
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            const Contender& c =
                contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
            std::size_t ok = 0;
            const auto start = std::chrono::steady_clock::now();
            // ok sums over all repeats, so "accepted" counts out of pairs.size() * repeats, the
            // "parses" figure.
            for (std::size_t r = 0; r < repeats; ++r) ok += c.run_once();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::printf(
                "{\"set\": \"%s\", \"library\": \"%s\", \"round\": %d, \"parses\": %zu, "
                "\"accepted\": %zu, \"seconds\": %.6f}\n",
                set, c.name, round, pairs.size() * repeats, ok, took.count());
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s VECTORS_JSON ROUNDS WPT_PARSES LONG_URLS\n", argv[0]);
        return 2;
    }
    // Text that is not a number gives 0 here, and zero rounds print nothing.
    const int rounds = std::atoi(argv[2]);
    const std::size_t wpt_parses = std::strtoull(argv[3], nullptr, 10);
    const std::size_t long_count = std::strtoull(argv[4], nullptr, 10);
    // Called before the first curl_url call made in curl_url_api.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::vector<Pair> wpt = valid_pairs(argv[1]);
    // This check also keeps the repeat count below from dividing by zero.
    if (wpt.empty()) {
        std::fprintf(stderr, "no valid pairs in %s\n", argv[1]);
        return 1;
    }
    // Rounds the requested parse count up to whole passes: 100000 parses over 300 pairs gives
    // (100000 + 299) / 300 = 334 passes, that is 100200 parses.
    measure("wpt", wpt, (wpt_parses + wpt.size() - 1) / wpt.size(), rounds);

    std::vector<Pair> generated;
    for (std::string& url : long_urls(long_count))
        generated.push_back({std::move(url), std::nullopt});
    // One pass per round, so each long address is parsed once per library per round.
    measure("long", generated, 1, rounds);
    return 0;
}
