/*
 * Runs a small HTTP/1.1 server on a loopback socket. The constructor binds, listens and starts a
 * thread running serve. serve polls the listening socket in 50 ms steps so it can notice
 * stopping_, then accepts and answers one connection at a time. answer reads one request, stores
 * it under mutex_, wakes waiters, calls the handler outside the lock, writes the response and
 * half-closes. The destructor sets stopping_ and joins the thread before closing the socket.
 */
#include "fake/fake_web_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tolvek::fake {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The size check comes first because strncasecmp compares only the given count, so a mere
    // prefix such as "Content" would otherwise match "Content-Length".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads one request, its body included (by Content-Length); nothing when the
// client went away or took longer than 5 seconds.
std::optional<ApiRequest> read_request(int client) {
    std::string data;
    std::optional<std::size_t> head_end;
    std::size_t need = 0;
    char buffer[65536];
    ApiRequest request;
    for (;;) {
        if (!head_end) {
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Points past the blank line, so the body starts at head_end.
                head_end = end + 4;
                std::size_t at = data.find("\r\n");
                const std::string line = data.substr(0, at);
                const auto space = line.find(' ');
                // For "GET /api/x HTTP/1.1", method is "GET" and target is "/api/x".
                const auto second = line.find(' ', space + 1);
                request.method = line.substr(0, space);
                request.target = line.substr(space + 1, second - space - 1);
                std::size_t length = 0;
                at += 2;
                // Walks the header lines between the request line and the blank line, splitting
                // each at its first colon. Leading spaces and tabs are stripped from the value;
                // trailing ones are kept.
                while (at < end) {
                    const auto next = data.find("\r\n", at);
                    const std::string header = data.substr(at, next - at);
                    const auto colon = header.find(':');
                    std::string value = header.substr(colon + 1);
                    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                        value.erase(0, 1);
                    }
                    std::string name = header.substr(0, colon);
                    // A repeated Content-Length replaces the earlier value.
                    if (same_name(name, "Content-Length")) length = std::stoul(value);
                    request.headers.emplace_back(std::move(name), std::move(value));
                    at = next + 2;
                }
                // For example, a 100-byte head with Content-Length 20 gives need 120; any bytes
                // beyond need are left out of the body.
                need = *head_end + length;
            }
        }
        // Checked before polling, so a request already complete in the buffer returns without
        // waiting.
        if (head_end && data.size() >= need) {
            request.body = data.substr(*head_end, need - *head_end);
            return request;
        }
        pollfd wait{client, POLLIN, 0};
        // The 5000 ms limit applies to each wait for more data, not to the request as a whole.
        if (::poll(&wait, 1, 5000) <= 0) return std::nullopt;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

void send_all(int client, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead
        // of SIGPIPE.
        const ssize_t n = ::send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client hung up (a body it would not take)
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::optional<std::string> ApiRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Names are compared case-insensitively, and the first match in wire order wins.
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> ApiRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

FakeWebApi::FakeWebApi() {
    // The zero-initialised sin_port lets the system pick a free port, which getsockname then reads
    // back. If socket, bind or listen fails, port_ stays 0 and no thread is started.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
        return;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeWebApi::~FakeWebApi() {
    stopping_ = true;
    // Joined before close, so serve never polls an already closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void FakeWebApi::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string FakeWebApi::root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<ApiRequest> FakeWebApi::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Filters a copy from requests(); the target must match exactly, including any query.
std::vector<ApiRequest> FakeWebApi::requests_to(std::string_view target) const {
    std::vector<ApiRequest> found;
    for (auto& request : requests()) {
        if (request.target == target) found.push_back(std::move(request));
    }
    return found;
}

bool FakeWebApi::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeWebApi::serve() {
    while (!stopping_) {
        pollfd wait{fd_, POLLIN, 0};
        // The short timeout is what lets serve see stopping_ within about 50 ms.
        if (::poll(&wait, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Answered on the serve thread itself, so a slow handler delays the next connection.
        answer(client);
        ::close(client);
    }
}

void FakeWebApi::answer(int client) {
    // A client that stops reading must not hold the server for good.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    auto request = read_request(client);
    if (!request) return;
    // The handler is copied under the lock and called after it is released, so a handler may call
    // requests or set_handler without deadlocking.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        handler = handler_;
    }
    // The request is stored before this notify, so waiters can see it before its answer is sent.
    arrived_.notify_all();
    // Without a handler, the default ApiAnswer gives status 200 and an empty body.
    ApiAnswer reply = handler ? handler(*request) : ApiAnswer{};
    // The reason phrase is always "Answer", and Content-Length is the body's byte count.
    send_all(client, "HTTP/1.1 " + std::to_string(reply.status) +
                         " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                         reply.body);
    ::shutdown(client, SHUT_WR);
}

}  // namespace tolvek::fake
