/*
 * Serves a fixed offline page on the custom scheme, and watches on its own thread whether the web
 * application's server answers. offline_watch_thread probes once at start. When that probe fails,
 * it sends the main window to the offline address, probes again every two seconds, and returns the
 * window to the application's address at the first success. A probe is only a TCP connect to at
 * most four resolved addresses, each limited to 1.5 seconds.
 */
#include "shell/offline_page.h"

#include <chrono>
#include <cstddef>

#include "platform/system.h"
#include "platform/url.h"

namespace tolvek {

namespace {

// Self-contained: while it shows, nothing else can be fetched.
constexpr std::string_view OFFLINE_PAGE = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tolvek</title>
<style>
:root { color-scheme: light dark; }
html, body { height: 100%; margin: 0; }

body {
  display: flex;
  align-items: center;
  justify-content: center;
  background: #FFFFFF;
  color: #2A2733;
  font: 400 15px/1.6 -apple-system, "Segoe UI", system-ui, sans-serif;
}

p { margin: 0; opacity: 0.75; }

@media (prefers-color-scheme: dark) {
  body { background: #16151C; color: #ECEAF4; }
}
</style>
</head>
<body>
<p>Tolvek is waiting for a connection.</p>
</body>
</html>
)page";
// Pins the page's byte length, so any edit to the page text must update this number.
static_assert(OFFLINE_PAGE.size() == 563);

constexpr std::string_view OFFLINE_ADDRESS = "http://tolvek.localhost/offline";
constexpr std::size_t MAX_ADDRESSES_TRIED = 4;
constexpr auto CONNECT_TIMEOUT = std::chrono::milliseconds(1'500);

}  // namespace

// Every request on the scheme gets this same page with status 200, whatever its path.
void serve_offline_page(const AppHandle& /*context*/, ProtocolRequest /*request*/,
                        ProtocolResponder responder) {
    ProtocolResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    response.body = std::string(OFFLINE_PAGE);
    responder(std::move(response));
}

std::optional<ProbeTarget> probe_target(std::string_view address) {
    auto url = parse_url(address);
    if (!url) return std::nullopt;
    auto host = get_url_host(*url);
    if (!host || host->empty()) return std::nullopt;
    // The resolver wants the bare IPv6 address, not the URL's "[...]" form.
    std::string name = *host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    // With no port written and no default known for the scheme, the port is 443.
    return ProbeTarget{std::move(name), get_url_port_or_default(*url).value_or(443)};
}

bool server_reachable(std::string_view address) {
    auto target = probe_target(address);
    if (!target) return false;
    auto resolved = resolve_socket_addresses(target->host, target->port);
    if (!resolved) return false;
    std::size_t tried = 0;
    for (const SocketAddress& socket_address : *resolved) {
        // The fifth address ends the loop, so one probe makes at most four connects, six seconds
        // at most.
        if (tried++ == MAX_ADDRESSES_TRIED) break;
        // Only whether something listens: no TLS, no request.
        if (connect_tcp_with_timeout(socket_address, CONNECT_TIMEOUT)) return true;
    }
    return false;
}

void offline_watch_thread(OfflineWatch state) {
    bool online = true;
    // An empty application address skips both the probe and the offline page.
    if (!state.app_url.empty() && !server_reachable(state.app_url)) {
        if (auto offline = parse_url(OFFLINE_ADDRESS)) {
            (void)navigate_webview(state.main_window, *offline);
        }
        online = false;
    }
    // After the probe, so that a window shown at start already has the right page.
    if (state.show_at_start) (void)show_window(state.main_window);
    while (!online) {
        // A sleep that returns false ends the thread at once.
        if (!sleep_for(2, 0)) return;
        if (!server_reachable(state.app_url)) continue;
        if (auto app_url = parse_url(state.app_url)) {
            (void)navigate_webview(state.main_window, *app_url);
        }
        online = true;
    }
}

}  // namespace tolvek
