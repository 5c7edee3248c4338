/*
 * Tests the platform HTTP client against servers on loopback, covering status handling, body
 * limits, failures, headers, error texts, TLS and threads. A global gtest environment builds a
 * small certificate authority and leaf certificates before any test runs, and points SSL_CERT_FILE
 * at the authority. WebServer wraps a cpp-httplib server for ordinary routes and for TLS.
 * RawServer works on bare sockets, so a test can keep the exact request bytes and send stalled,
 * cut-off, reset or oversized answers. Each test builds a request with create_http_agent and
 * create_get_request or create_post_request, sends it, then checks the answer and
 * read_response_text, or the HttpError kind and its format_http_error text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set as the Cookie header on requests whose bytes are compared exactly; expect_no_secret searches
// error texts for its value part.
constexpr auto SECRET_COOKIE = "tolvek_session=S3cretSessionValue";

// ---- Test PKI: a CA trusted through SSL_CERT_FILE, and certificates ------

struct KeyFree {
    // Deleters so Key and Cert free their OpenSSL objects when the unique_ptr goes away.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Each call makes a new P-256 EC key pair owned by the returned Key.
Key make_key() { return Key(EVP_EC_gen("P-256")); }

// Builds one X.509v3 extension from an OpenSSL config string, resolved against context. ASSERT_NE
// returns from this function on failure, so the certificate is then signed without that extension.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    // Position -1 appends the extension; X509_add_ext keeps its own copy, which is why the local
    // one is freed next.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signs with issuer_key; without an issuer the certificate is self-signed.
Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, const char* alt_names) {
    // Shared by every call, so each certificate made in the process gets its own serial number,
    // counting up from 1.
    static long serial = 1;
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from one hour ago to one day ahead, so small clock differences cannot make a fresh
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate names its own subject as issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The extension context takes the issuer certificate, or the certificate itself when
    // self-signed, plus the subject that the extensions describe.
    X509V3_set_ctx(&context, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // A CA may sign certificates; a leaf may only sign handshakes and, from the check below, is
    // usable only for server authentication.
    add_extension(cert.get(), context, NID_basic_constraints,
                  is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(cert.get(), context, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    add_extension(cert.get(), context, NID_subject_key_identifier, "hash");
    if (!is_ca) add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
    // The subject alternative names are what a client matches the host against, here an IP and a
    // DNS entry.
    if (alt_names) add_extension(cert.get(), context, NID_subject_alt_name, alt_names);
    // Signed with SHA-256 by the issuer's key, or by the certificate's own key when issuer_key is
    // null.
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

struct TestPki : ::testing::Environment {
    std::filesystem::path dir;
    Key ca_key, trusted_key, wrong_name_key, self_signed_key;
    Cert ca, trusted, wrong_name, self_signed;

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created
        // directory's path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ca_key = make_key();
        ca = make_cert("Test Root", ca_key.get(), nullptr, nullptr, true, nullptr);
        trusted_key = make_key();
        trusted = make_cert("127.0.0.1", trusted_key.get(), ca.get(), ca_key.get(), false,
                            "IP:127.0.0.1,DNS:localhost");
        wrong_name_key = make_key();
        wrong_name = make_cert("other.example", wrong_name_key.get(), ca.get(), ca_key.get(), false,
                               "DNS:other.example");
        self_signed_key = make_key();
        self_signed = make_cert("127.0.0.1", self_signed_key.get(), nullptr, nullptr, false,
                                "IP:127.0.0.1,DNS:localhost");

        // Only the authority is written out, so a server certificate is trusted only if it chains
        // to it.
        const std::string ca_file = (dir / "ca.pem").string();
        FILE* out = std::fopen(ca_file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, ca.get());
        std::fclose(out);
        // The process's standard OpenSSL trust, as a test machine would set it.
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    // Removes the directory with the CA file after the last test.
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// gtest takes ownership of the environment and returns the same pointer. PKI is set during static
// initialisation, but its keys and certificates exist only once SetUp has run.
TestPki* const PKI = static_cast<TestPki*>(::testing::AddGlobalTestEnvironment(new TestPki));

// ---- Servers on loopback ---------------------------------------------------

// A cpp-httplib server (plain or TLS) on a free loopback port.
class WebServer {
public:
    // Defaults to a plain HTTP server; TlsTest passes an httplib::SSLServer instead.
    explicit WebServer(
        std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {}
    ~WebServer() { stop(); }

    httplib::Server& routes() { return *server_; }
    // Binds an ephemeral loopback port and listens on a background thread. It then waits for
    // is_running, so a request sent right after start finds the server ready. A failed bind makes
    // ASSERT_GT return before any thread starts.
    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    // Sets stopping_ before stopping the server, so the /endless content provider ends its loop
    // instead of holding the join. A second call, as from the destructor, finds the thread already
    // joined.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    // Read by content providers on the server's threads, hence the atomic flag.
    bool stopping() const { return stopping_; }
    std::string url(const std::string& path, const std::string& scheme = "http",
                    const std::string& userinfo = "") const {
        return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
};

// Binds to port 0 on loopback so the kernel picks a free port, which getsockname then reads back
// into port. With listen_now false the socket stays bound but not listening, so connections to
// that port are refused.
int listening_socket(int& port, bool listen_now) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (listen_now) listen(fd, 16);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Scans only lines after the first CRLF, so the start line is never taken for a header. The name
// match ignores case. std::stoul skips the space and stops at the first non-digit, so
// "Content-Length: 100" gives 100. Without the header the result is 0.
std::size_t content_length(const std::string& head) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0) {
            return std::stoul(head.substr(at + 15));
        }
    }
    return 0;
}

// Reads one request, its body included, as the bytes that came in.
std::string read_request(int fd) {
    // need stays npos until the blank line is seen; then it is the head plus the declared body.
    // For example, a head ending at offset 40 with Content-Length 10 gives 40 + 4 + 10 = 54 bytes.
    std::string data;
    std::size_t need = std::string::npos;
    char buffer[65536];
    for (;;) {
        if (need == std::string::npos) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) need = end + 4 + content_length(data.substr(0, end));
        }
        if (need != std::string::npos && data.size() >= need) return data;
        pollfd wait{fd, POLLIN, 0};
        // After 5 seconds without data, or once the peer closes, whatever has arrived so far is
        // returned.
        if (poll(&wait, 1, 5000) <= 0) return data;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in the
// test process; the result is ignored.
void send_text(int fd, const std::string& text) {
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Blocks until the client hangs up (or 5 seconds pass).
void wait_for_hang_up(int fd) {
    // Polls in 100 ms slices and throws away anything received. A recv of zero or less means the
    // client closed the connection or it failed.
    char buffer[256];
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 100) > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

// A socket-level server that answers byte for byte as told and keeps the
// requests exactly as they arrived; with no responder it never accepts.
class RawServer {
public:
    using Responder = std::function<void(int fd)>;
    // The socket listens at once, so the port is known before the constructor returns. With no
    // responder nothing is accepted: connections complete in the backlog and wait forever
    // unanswered. Otherwise one thread serves connections one at a time: it reads a request,
    // records it, runs the responder, then closes.
    explicit RawServer(Responder responder = nullptr) {
        fd_ = listening_socket(port_, true);
        if (!responder) return;
        thread_ = std::thread([this, responder] {
            while (!stopping_) {
                pollfd wait{fd_, POLLIN, 0};
                // The 50 ms poll lets the loop see stopping_ soon after the destructor sets it.
                if (poll(&wait, 1, 50) <= 0) continue;
                const int client = accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                std::string request = read_request(client);
                {
                    // The request is recorded before the responder answers, so once a client has
                    // its answer the request is already in requests_.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(std::move(request));
                }
                // The responder writes its answer to the accepted socket; closing it afterwards is
                // this loop's job, not the responder's.
                responder(client);
                close(client);
            }
        });
    }
    // The join waits for a responder that is still running, such as one in wait_for_hang_up,
    // before the listening socket closes.
    ~RawServer() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy taken under the lock, so the caller may use it while the server thread adds
    // more.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Skips the start line and splits each header line at its first colon, dropping one space after
// it. For example, "Cookie: a=1" gives {"Cookie", "a=1"}. Order and repeated names are kept, and
// the loop stops at the blank line.
HeaderLines header_lines(const std::string& request) {
    HeaderLines lines;
    const auto end = request.find("\r\n\r\n");
    std::size_t at = request.find("\r\n") + 2;
    while (at < end) {
        const auto next = request.find("\r\n", at);
        const std::string line = request.substr(at, next - at);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        lines.emplace_back(line.substr(0, colon), value);
        at = next + 2;
    }
    return lines;
}

// Removes every line whose name matches one of names, ignoring case; the other lines keep their
// order.
HeaderLines without(HeaderLines lines, const std::vector<std::string>& names) {
    std::erase_if(lines, [&](const auto& line) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return strcasecmp(name.c_str(), line.first.c_str()) == 0;
        });
    });
    return lines;
}

// Everything after the first blank line, which is empty when no body was sent.
std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// Every request gets its own agent, with a 5 second timeout unless the caller gives another.
HttpRequest get(const std::string& url, std::chrono::nanoseconds timeout = 5s) {
    return create_get_request(create_http_agent(timeout), url);
}

// Error texts must not hold the cookie value, nor the password or user name that the SecretTest
// addresses carry.
void expect_no_secret(const std::string& text) {
    EXPECT_EQ(text.find("S3cretSessionValue"), std::string::npos) << text;
    EXPECT_EQ(text.find("Pa55word"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
}

// ---- Status and redirects ----------------------------------------------------

class HttpClientTest : public ::testing::Test {
protected:
    // The routes are /status/N, which answers with status N; /moved, a 302 to /target; /target,
    // which counts its hits; /size/N, a body of N 'a' bytes; and /text and /not-utf8, a UTF-8 body
    // and one that should read as not text. /endless is a streamed body far beyond the text limit.
    void SetUp() override {
        server_.routes().Get(R"(/status/(\d+))",
                             [](const httplib::Request& request, httplib::Response& response) {
                                 response.status = std::stoi(request.matches[1]);
                                 response.set_content("answer", "text/plain");
                             });
        server_.routes().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/target", 302);
        });
        server_.routes().Get("/target",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 ++target_hits_;
                                 response.set_content("followed", "text/plain");
                             });
        server_.routes().Get(R"(/size/(\d+))", [](const httplib::Request& request,
                                                  httplib::Response& response) {
            response.set_content(std::string(std::stoul(request.matches[1]), 'a'), "text/plain");
        });
        server_.routes().Get("/text", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("підтвердження ✓ 😀", "text/plain");
        });
        server_.routes().Get("/not-utf8", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok \xC3\x28", "text/plain");
        });
        server_.routes().Get("/endless",
                             [this](const httplib::Request&, httplib::Response& response) {
                                 response.set_content_provider(
                                     "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                         const std::string chunk(64 * 1024, 'e');
                                         // Up to 4096 chunks of 64 KiB, 256 MiB in all. The stream
                                         // stops early when a write fails, as once the client has
                                         // hung up, or when the server is stopping.
                                         for (int i = 0; i < 4096 && !server_.stopping(); ++i) {
                                             if (!sink.write(chunk.data(), chunk.size()))
                                                 return false;
                                             // Counted only after a write succeeds, so the test
                                             // sees how much the client let through.
                                             endless_sent_ += chunk.size();
                                         }
                                         sink.done();
                                         return true;
                                     });
                             });
        // Routes must be registered before the server starts listening.
        server_.start();
    }

    WebServer server_;
    std::atomic<int> target_hits_{0};
    std::atomic<std::size_t> endless_sent_{0};
};

struct StatusCase {
    int status;
    bool ok;
};
// Lets gtest print a row as just its status number.
void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.status; }

class StatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

// 399 is the last status that counts as an answer and 400 the first that is an error; an error
// keeps its status and formats as "http status N".
TEST_P(StatusTest, FourHundredAndAboveIsAnError) {
    const auto [status, ok] = GetParam();
    auto answer = send_request(get(server_.url("/status/" + std::to_string(status))));
    ASSERT_EQ(answer.ok(), ok);
    if (ok) {
        EXPECT_EQ(answer->status, status);
        auto text = read_response_text(std::move(*answer));
        ASSERT_TRUE(text.ok()) << format_http_error(text.error());
        EXPECT_EQ(*text, "answer");
    } else {
        EXPECT_EQ(answer.error().kind, HttpError::Kind::status);
        EXPECT_EQ(answer.error().status, status);
        EXPECT_EQ(format_http_error(answer.error()), "http status " + std::to_string(status));
    }
}

// The name generator gives each case its status as its name, such as "400".
INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest,
                         ::testing::Values(StatusCase{200, true}, StatusCase{399, true},
                                           StatusCase{400, false}, StatusCase{500, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

// The client returns the 302 with its Location header and does not follow it: /target is never
// hit.
TEST_F(HttpClientTest, RedirectIsAnAnswerNotFollowed) {
    auto answer = send_request(get(server_.url("/moved")));
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
    EXPECT_EQ(answer->status, 302);
    const auto location = std::find_if(
        answer->headers.begin(), answer->headers.end(),
        [](const auto& header) { return strcasecmp(header.first.c_str(), "Location") == 0; });
    ASSERT_NE(location, answer->headers.end());
    EXPECT_EQ(location->second, "/target");
    EXPECT_EQ(target_hits_, 0);
}

// ---- The body as text ----------------------------------------------------------

struct BodyCase {
    const char* name;
    std::string path;
    std::optional<HttpError::Kind> error;
    // Compared only when error is empty; it is the byte count, not the character count.
    std::size_t size;  // of a body that reads
};
void PrintTo(const BodyCase& row, std::ostream* out) { *out << row.name; }

class BodyTest : public HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

// A 10 second timeout leaves room for bodies up to the limit. When row.error is set, sending
// succeeds and only the read fails, with that kind.
TEST_P(BodyTest, ReadsTextUpToTheLimit) {
    const BodyCase& row = GetParam();
    auto answer = send_request(get(server_.url(row.path), 10s));
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
    EXPECT_EQ(answer->status, 200);
    auto text = read_response_text(std::move(*answer));
    if (row.error) {
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().kind, *row.error) << format_http_error(text.error());
    } else {
        ASSERT_TRUE(text.ok()) << format_http_error(text.error());
        EXPECT_EQ(text->size(), row.size);
    }
}

// The limit is exact: a body of HTTP_TEXT_LIMIT bytes reads and one byte more is too_large. Bodies
// that are not valid UTF-8 fail as not_text.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(BodyCase{"Empty", "/size/0", std::nullopt, 0},
                      BodyCase{"ExactlyTheLimit", "/size/" + std::to_string(HTTP_TEXT_LIMIT),
                               std::nullopt, HTTP_TEXT_LIMIT},
                      BodyCase{"OneByteOver", "/size/" + std::to_string(HTTP_TEXT_LIMIT + 1),
                               HttpError::Kind::too_large, 0},
                      BodyCase{"Utf8", "/text", std::nullopt,
                               std::string("підтвердження ✓ 😀").size()},
                      BodyCase{"NotUtf8", "/not-utf8", HttpError::Kind::not_text, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The send still succeeds with a body cut to at most the limit, and the read reports too_large.
// The bound on endless_sent_ shows that the client stopped pulling data instead of draining all
// 256 MiB.
TEST_F(HttpClientTest, StopsReceivingOnceOverTheLimit) {
    auto answer = send_request(get(server_.url("/endless"), 10s));
    // 256 MiB are on offer; what went out beyond the limit is socket buffers only.
    EXPECT_LT(endless_sent_.load(), 4 * HTTP_TEXT_LIMIT);
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
    EXPECT_LE(answer->body.size(), HTTP_TEXT_LIMIT);
    auto text = read_response_text(std::move(*answer));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, HttpError::Kind::too_large);
}

// ---- Failures after the headers, and before them --------------------------------

constexpr auto PARTIAL_HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart of it";

// respond writes to the accepted socket; RawServer closes it once respond returns.
struct BodyFailureCase {
    const char* name;
    std::function<void(int)> respond;
    HttpError::Kind kind;
};
void PrintTo(const BodyFailureCase& row, std::ostream* out) { *out << row.name; }

class BodyFailureTest : public ::testing::TestWithParam<BodyFailureCase> {};

// PARTIAL_HEAD declares 100 body bytes but sends only the 10 of "part of it". The status line and
// headers arrive in full, so the send succeeds with 200, and the missing body shows up only in the
// read. With a 500 ms timeout, everything must end within 3 seconds.
TEST_P(BodyFailureTest, SendSucceedsAndTheReadReportsIt) {
    const BodyFailureCase& row = GetParam();
    RawServer server(row.respond);
    const auto start = Clock::now();
    auto answer = send_request(get(server.url("/"), 500ms));
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(answer->status, 200);
    auto text = read_response_text(std::move(*answer));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().kind, row.kind) << format_http_error(text.error());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BodyFailureTest,
    ::testing::Values(BodyFailureCase{"StalledBody",
                                      [](int fd) {
                                          // Keeps the connection open and silent, so the client's
                                          // read times out instead of seeing the connection end.
                                          send_text(fd, PARTIAL_HEAD);
                                          wait_for_hang_up(fd);
                                      },
                                      HttpError::Kind::timed_out},
                      BodyFailureCase{"ClosedMidBody", [](int fd) { send_text(fd, PARTIAL_HEAD); },
                                      HttpError::Kind::transport},
                      BodyFailureCase{"ResetMidBody",
                                      [](int fd) {
                                          // The pause lets the partial answer reach the client
                                          // first. The zero linger timeout then makes RawServer's
                                          // close send a reset instead of an orderly end.
                                          send_text(fd, PARTIAL_HEAD);
                                          std::this_thread::sleep_for(50ms);
                                          linger hard{1, 0};
                                          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                                      },
                                      HttpError::Kind::transport}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer has status 503 but only 4 of 100 body bytes, and the server never closes.
// send_request still fails with the status in under 2 seconds, well inside the 5 second timeout,
// so an error status is not held up waiting for its body.
TEST(HttpClientTimeoutTest, ErrorStatusDoesNotWaitForItsBody) {
    RawServer server([](int fd) {
        send_text(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy");
        wait_for_hang_up(fd);
    });
    const auto start = Clock::now();
    auto answer = send_request(get(server.url("/"), 5s));
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::status);
    EXPECT_EQ(answer.error().status, 503);
}

// The connection lands in the backlog and nothing is ever read or answered. The timed_out error
// must come no earlier than about the 500 ms timeout and well before 2 seconds.
TEST(HttpClientTimeoutTest, ServerThatNeverAnswersTimesOutOnTime) {
    RawServer silent;
    const auto start = Clock::now();
    auto answer = send_request(get(silent.url("/"), 500ms));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::timed_out) << format_http_error(answer.error());
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2s);
}

// The port is bound but nothing listens on it, so the connection is refused. The socket is closed
// only after the send, so no other socket can take the port in between.
TEST(HttpClientAddressTest, RefusedConnectionIsATransportError) {
    int port = 0;
    const int fd = listening_socket(port, false);  // bound, never listening
    auto answer = send_request(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    close(fd);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::transport) << format_http_error(answer.error());
}

// Each address here is refused before anything is sent: other schemes, text that is not an
// address, and the empty string.
TEST(HttpClientAddressTest, OnlyHttpAndHttpsAddressesAreSent) {
    for (const char* url :
         {"ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/", "not a url", ""}) {
        auto answer = send_request(get(url));
        ASSERT_FALSE(answer.ok()) << url;
        EXPECT_EQ(answer.error().kind, HttpError::Kind::bad_address) << url;
    }
}

// ---- Headers -------------------------------------------------------------------------

RawServer::Responder answer_ok() {
    // A minimal complete answer, so tests can check what was sent and not what came back.
    return [](int fd) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); };
}

struct LongHeaderCase {
    const char* name;
    std::size_t line;                  // bytes of one header line's value
    std::size_t lines;                 // how many such lines
    std::optional<std::string> error;  // how the error text begins; nothing: the answer is read
};
void PrintTo(const LongHeaderCase& row, std::ostream* out) { *out << row.name; }

class LongHeaderTest : public ::testing::TestWithParam<LongHeaderCase> {};

// The answer carries row.lines headers whose values are row.line bytes each, followed by a
// complete "ok" body. An expected error is matched on how its text begins: rfind at 0 finds it
// only as a prefix.
TEST_P(LongHeaderTest, OverLongHeadersAreRefusedAndSaySo) {
    const LongHeaderCase& row = GetParam();
    RawServer server([&](int fd) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (std::size_t i = 0; i < row.lines; ++i) {
            head += "X-Long-" + std::to_string(i) + ": " + std::string(row.line, 'a') + "\r\n";
        }
        send_text(fd, head + "Content-Length: 2\r\n\r\nok");
    });
    auto answer = send_request(get(server.url("/")));
    if (!row.error) {
        ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
        EXPECT_EQ(read_response_text(std::move(*answer)).value(), "ok");
        return;
    }
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpError::Kind::transport);
    EXPECT_EQ(format_http_error(answer.error()).rfind(*row.error, 0), 0u)
        << format_http_error(answer.error());
}

// The line limit is exclusive: a value of 100 KiB plus one byte is over 102400 even before the
// "X-Long-0: " prefix. Five 90 KiB lines, 460,800 bytes in all, are each under that limit, yet
// together they are refused as too large.
INSTANTIATE_TEST_SUITE_P(
    Lines, LongHeaderTest,
    ::testing::Values(
        LongHeaderCase{"Ordinary", 8 * 1024, 1, std::nullopt},
        LongHeaderCase{"OneMebibyte", 1024 * 1024, 1,
                       "transport failed: a header line of the answer is longer than 102400 bytes"},
        LongHeaderCase{"JustOverTheLineLimit", 100 * 1024 + 1, 1,
                       "transport failed: a header line of the answer is longer than 102400 bytes"},
        LongHeaderCase{"ManyLongLines", 90 * 1024, 5,
                       "transport failed: Too large response headers"}),
    [](const auto& info) { return std::string(info.param.name); });

// Host is the only header the client adds on its own. The rest must be exactly the two that were
// set, in the order set, with no body.
TEST(HttpClientHeaderTest, GetSendsOnlyTheHeadersSetInTheirOrder) {
    RawServer server(answer_ok());
    auto request = get(server.url("/api/reminders/due"));
    ASSERT_TRUE(set_request_header(request, "Cookie", SECRET_COOKIE).ok());
    ASSERT_TRUE(set_request_header(request, "Origin", "http://127.0.0.1").ok());
    auto answer = send_request(std::move(request));
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /api/reminders/due HTTP/1.1\r\n", 0), 0u) << requests[0];
    const HeaderLines expected{{"Cookie", SECRET_COOKIE}, {"Origin", "http://127.0.0.1"}};
    EXPECT_EQ(without(header_lines(requests[0]), {"Host"}), expected) << requests[0];
    EXPECT_TRUE(body_of(requests[0]).empty());
}

// The body mixes a CR LF, a NUL byte and 2 MiB of filler; push_back adds the NUL, which the
// literal cannot carry. Content-Length must match the body's full byte count. Beyond it the client
// may add only Host, so no Expect or Content-Type of its own.
TEST(HttpClientHeaderTest, PostSendsTheBodyExactlyAndNoHeaderOfItsOwn) {
    RawServer server(answer_ok());
    // Large enough that a client would ask for "100-continue" on its own.
    std::string body = "{\"tags\":[\"a\\u0000\"]}\r\n";
    body.push_back('\0');
    body += std::string(2 * 1024 * 1024, 'x');
    auto request = create_post_request(create_http_agent(5s), server.url("/api/reminders/ack"));
    ASSERT_TRUE(set_request_header(request, "Cookie", SECRET_COOKIE).ok());
    ASSERT_TRUE(set_request_header(request, "Origin", "http://127.0.0.1").ok());
    ASSERT_TRUE(set_request_header(request, "Content-Type", "application/json").ok());
    auto answer = send_request_with_body(std::move(request), body);
    ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /api/reminders/ack HTTP/1.1\r\n", 0), 0u);
    const HeaderLines expected{{"Cookie", SECRET_COOKIE},
                               {"Origin", "http://127.0.0.1"},
                               {"Content-Type", "application/json"}};
    const HeaderLines lines = header_lines(requests[0]);
    EXPECT_EQ(without(lines, {"Host", "Content-Length"}), expected);
    EXPECT_EQ(without(lines, {"Host", "Cookie", "Origin", "Content-Type"}),
              (HeaderLines{{"Content-Length", std::to_string(body.size())}}));
    // EXPECT_TRUE on the comparison keeps a failure from printing the 2 MiB body.
    EXPECT_TRUE(body_of(requests[0]) == body);
}

// Sends one POST with a body and one without on the same server. Each must carry only the Cookie
// that was set besides Host and any Content-Length, with no Content-Type added by the client.
TEST(HttpClientHeaderTest, PostWithoutContentTypeGetsNoneFromTheClient) {
    RawServer server(answer_ok());
    for (const bool with_body : {true, false}) {
        auto request = create_post_request(create_http_agent(5s), server.url("/"));
        ASSERT_TRUE(set_request_header(request, "Cookie", SECRET_COOKIE).ok());
        auto answer = with_body ? send_request_with_body(std::move(request), "a=b")
                                : send_request(std::move(request));
        ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(without(header_lines(request), {"Host", "Content-Length"}),
                  (HeaderLines{{"Cookie", SECRET_COOKIE}}));
    }
    EXPECT_EQ(body_of(requests[0]), "a=b");
    EXPECT_EQ(body_of(requests[1]), "");
}

// A header set to an empty value arrives as "X-Empty:" with nothing after it, and keeps its place
// before Origin.
TEST(HttpClientHeaderTest, EmptyValueIsSentNotDropped) {
    RawServer server(answer_ok());
    auto request = get(server.url("/"));
    ASSERT_TRUE(set_request_header(request, "X-Empty", "").ok());
    ASSERT_TRUE(set_request_header(request, "Origin", "http://127.0.0.1").ok());
    ASSERT_TRUE(send_request(std::move(request)).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(without(header_lines(requests[0]), {"Host"}),
              (HeaderLines{{"X-Empty", ""}, {"Origin", "http://127.0.0.1"}}));
}

struct RefusedCase {
    const char* name;
    std::string header_name;
    std::string value;
};
void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.name; }

class RefusedHeaderTest : public ::testing::TestWithParam<RefusedCase> {};

// For both a GET and a POST, a bad header name or value fails at once with header_refused, and the
// error text does not repeat what was refused. The request then stays refused: sending it fails
// with header_refused and nothing reaches the server.
TEST_P(RefusedHeaderTest, IsRefusedAndTheRequestIsNeverSent) {
    const RefusedCase& row = GetParam();
    RawServer server(answer_ok());
    for (const bool with_body : {false, true}) {
        auto request = with_body ? create_post_request(create_http_agent(5s), server.url("/"))
                                 : get(server.url("/"));
        ASSERT_TRUE(set_request_header(request, "Origin", "http://127.0.0.1").ok());
        const auto refused = set_request_header(request, row.header_name, row.value);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, HttpError::Kind::header_refused);
        // Every bad row includes "injected", so its absence shows that the refused name and value
        // are not quoted.
        EXPECT_EQ(format_http_error(refused.error()).find("injected"), std::string::npos);
        // A later, harmless header does not clear the refusal.
        ASSERT_TRUE(set_request_header(request, "Content-Type", "application/json").ok());

        auto answer = with_body ? send_request_with_body(std::move(request), "{}")
                                : send_request(std::move(request));
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, HttpError::Kind::header_refused);
    }
    // The server takes its connections one after another: once a later
    // request is answered, one that the refused requests had made was taken.
    ASSERT_TRUE(send_request(get(server.url("/after"))).ok());
    const auto requests = server.requests();
    // Only the /after request may appear; any other one means a refused request went out.
    ASSERT_EQ(requests.size(), 1u) << "a refused request reached the server";
    EXPECT_EQ(requests[0].rfind("GET /after ", 0), 0u);
}

// A CR, LF or NUL in a value and a LF, colon or nothing at all as a name are each refused. The NUL
// row gives its length, 12, so the NUL and what follows it stay in the string.
INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedHeaderTest,
    ::testing::Values(RefusedCase{"ValueWithCr", "Cookie", "a=1\rX-Evil: injected"},
                      RefusedCase{"ValueWithLf", "Cookie", "a=1\nX-Evil: injected"},
                      RefusedCase{"ValueWithNul", "Cookie", std::string("a=1\0injected", 12)},
                      RefusedCase{"NameWithLf", "X-A\nX-Evil", "injected"},
                      RefusedCase{"NameWithColon", "X-Evil: injected", "v"},
                      RefusedCase{"EmptyName", "", "injected"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Error texts ------------------------------------------------------------------------

enum class Place { status_500, refused, silent, stalled };

struct SecretCase {
    const char* name;
    Place place;
    bool read_body;  // the failure comes from the read, not the send
};
void PrintTo(const SecretCase& row, std::ostream* out) { *out << row.name; }

class SecretTest : public HttpClientTest, public ::testing::WithParamInterface<SecretCase> {};

// For each row the address carries a user name and password, and the request carries
// SECRET_COOKIE. The formatted error from the send, or from the read when read_body is set, must
// be non-empty and free of all three. The silent and stalled servers and the refused port are set
// up for every row, though each row uses at most one.
TEST_P(SecretTest, ErrorTextHoldsNoCookieNorPassword) {
    const SecretCase& row = GetParam();
    int refused_port = 0;
    const int refused_fd = listening_socket(refused_port, false);
    RawServer silent;
    RawServer stalled([](int fd) {
        send_text(fd, PARTIAL_HEAD);
        wait_for_hang_up(fd);
    });
    const std::string with_credentials = "http://alice:Pa55word@";
    std::string url;
    switch (row.place) {
        case Place::status_500:
            url = server_.url("/status/500", "http", "alice:Pa55word@");
            break;
        case Place::refused:
            url = with_credentials + "127.0.0.1:" + std::to_string(refused_port) + "/";
            break;
        case Place::silent:
            url = silent.url("/").replace(0, 7, with_credentials);
            break;
        case Place::stalled:
            url = stalled.url("/").replace(0, 7, with_credentials);
            break;
    }

    // 500 ms keeps the silent and stalled cases short.
    auto request = get(url, 500ms);
    ASSERT_TRUE(set_request_header(request, "Cookie", SECRET_COOKIE).ok());
    auto answer = send_request(std::move(request));
    close(refused_fd);
    std::string text;
    if (row.read_body) {
        ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
        auto read = read_response_text(std::move(*answer));
        ASSERT_FALSE(read.ok());
        text = format_http_error(read.error());
    } else {
        ASSERT_FALSE(answer.ok());
        text = format_http_error(answer.error());
    }
    // A non-empty text keeps the secret check from passing on an empty error.
    EXPECT_FALSE(text.empty());
    expect_no_secret(text);
}

INSTANTIATE_TEST_SUITE_P(Failures, SecretTest,
                         ::testing::Values(SecretCase{"Status500", Place::status_500, false},
                                           SecretCase{"Refused", Place::refused, false},
                                           SecretCase{"TimedOut", Place::silent, false},
                                           SecretCase{"StalledBody", Place::stalled, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS ----------------------------------------------------------------------------------

struct TlsCase {
    const char* name;
    // Pointers to members let the table name a PKI field statically, before SetUp has filled it;
    // the test reads the field through PKI once it runs.
    Cert TestPki::*cert;
    Key TestPki::*key;
    bool accepted;
};
void PrintTo(const TlsCase& row, std::ostream* out) { *out << row.name; }

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsTest, VerifiesTheChainAndTheName) {
    const TlsCase& row = GetParam();
    WebServer server(
        std::make_unique<httplib::SSLServer>((PKI->*row.cert).get(), (PKI->*row.key).get()));
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("secure", "text/plain");
    });
    server.start();
    auto answer = send_request(get(server.url("/", "https")));
    if (row.accepted) {
        ASSERT_TRUE(answer.ok()) << format_http_error(answer.error());
        auto text = read_response_text(std::move(*answer));
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, "secure");
    } else {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, HttpError::Kind::transport);
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTest,
                         ::testing::Values(TlsCase{"SignedByTrustedCa", &TestPki::trusted,
                                                   &TestPki::trusted_key, true},
                                           TlsCase{"SelfSigned", &TestPki::self_signed,
                                                   &TestPki::self_signed_key, false},
                                           TlsCase{"OtherHostName", &TestPki::wrong_name,
                                                   &TestPki::wrong_name_key, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Threads ------------------------------------------------------------------------------

TEST_F(HttpClientTest, ManyThreadsAtOnce) {
    // Eight threads each send four requests, 32 in all. Each one asks for a distinct size, 1000 *
    // t + i, so an answer that went to the wrong request has the wrong length. right counts only
    // bodies that match exactly.
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const std::size_t size =
                    1000 * static_cast<std::size_t>(t) + static_cast<std::size_t>(i);
                auto answer = send_request(get(server_.url("/size/" + std::to_string(size))));
                // A failed send is skipped rather than asserted on, and shows up as a short count
                // in the final check.
                if (!answer.ok()) continue;
                auto text = read_response_text(std::move(*answer));
                if (text.ok() && *text == std::string(size, 'a')) ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right, 32);
}

}  // namespace
}  // namespace tolvek
