#pragma once

// A loopback stand-in for the web application's desktop API: a plain
// HTTP/1.1 server on 127.0.0.1 that keeps every request as it came, headers
// in their order on the wire, and answers through a handler the test sets.
// One connection at a time, each closed after its answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek::fake {

struct ApiRequest {
    std::string method;
    std::string target;  // as on the request line: "/api/reminders/due"
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string body;

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The header names in wire order.
    std::vector<std::string> header_names() const;
};

struct ApiAnswer {
    int status = 200;
    std::string body;
};

class FakeWebApi {
public:
    using Handler = std::function<ApiAnswer(const ApiRequest&)>;

    // Answers 200 with an empty body until a handler is set.
    FakeWebApi();
    ~FakeWebApi();
    FakeWebApi(const FakeWebApi&) = delete;
    FakeWebApi& operator=(const FakeWebApi&) = delete;

    void set_handler(Handler handler);
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string root() const;
    std::vector<ApiRequest> requests() const;
    std::vector<ApiRequest> requests_to(std::string_view target) const;
    // Waits until at least count requests came in.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void serve();
    void answer(int client);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Handler handler_;
    std::vector<ApiRequest> requests_;
    std::thread thread_;
};

}  // namespace tolvek::fake
