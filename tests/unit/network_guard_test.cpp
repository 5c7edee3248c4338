// The guard that keeps the unit tests off the network (tests/network_guard.cpp)
// sees the look-ups and connections of the program's own libraries.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/http.h"
#include "platform/system.h"

namespace tolvek {
namespace {

using namespace std::chrono_literals;

// One way of reaching the network: the call that makes the attempt, and the text that the guard's
// reported failure must contain.
struct ReachCase {
    const char* name;
    std::function<bool()> reach;  // true when the attempt succeeded
    const char* refusal;
};

class NetworkGuard : public ::testing::TestWithParam<ReachCase> {};

TEST_P(NetworkGuard, FailsTheTestThatReachesOut) {
    bool reached = true;
    // reached starts as true, so an attempt that never assigns it still counts as gone through.
    // The macro wants exactly one nonfatal failure holding the refusal text, reported from any
    // thread, because the HTTP case resolves on libcurl's own thread.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(reached = GetParam().reach(), GetParam().refusal);
    EXPECT_FALSE(reached) << "the attempt went through";
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, NetworkGuard,
    ::testing::Values(
        // libcurl resolves on a thread of its own.
        ReachCase{"http_client_look_up",
                  [] {
                      return send_request(create_get_request(create_http_agent(5s),
                                                             "https://app.tolvek.example/"))
                          .ok();
                  },
                  "a look-up of \"app.tolvek.example\""},
        ReachCase{"resolver", [] { return resolve_socket_addresses("example.com", 443).ok(); },
                  "a look-up of \"example.com\""},
        ReachCase{"connection_off_loopback",
                  [] {
                      // The address is a numeric literal, and resolving it must not raise a
                      // failure of its own: the check around the call expects exactly one failure,
                      // the refused connection's.
                      auto address = resolve_socket_addresses("192.0.2.1", 9);
                      // If resolving failed, address converts to false and no connect is tried.
                      // The lambda then returns false with no failure recorded, so the failure
                      // check does not pass.
                      return address && connect_tcp_with_timeout(address->front(), 500ms).ok();
                  },
                  "a connection to 192.0.2.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkGuardTest, NamesUnderInvalidAreNotFoundWithoutAsking) {
    // No failure check surrounds these calls, so any look-up the guard saw would fail the test.
    // Names under .invalid must be refused before any query is made, whatever their case and with
    // or without a trailing dot, and each must carry a nonzero error code.
    for (const char* name : {"no-such-host.invalid", "a.b.INVALID.", "invalid"}) {
        auto found = resolve_socket_addresses(name, 80);
        ASSERT_FALSE(found.ok()) << name;
        EXPECT_NE(found.error().code, 0) << name;
    }
}

}  // namespace
}  // namespace tolvek
