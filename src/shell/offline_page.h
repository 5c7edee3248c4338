#pragma once

// The built-in offline page of the custom scheme, and the watcher that shows
// it while the web application's server cannot be reached at start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "platform/webview.h"

namespace tolvek {

void serve_offline_page(const AppHandle& context, ProtocolRequest request,
                        ProtocolResponder responder);
bool server_reachable(std::string_view address);

// Where server_reachable knocks: the address's host as the resolver takes it
// (an IPv6 literal without its brackets) and its port, or the scheme's
// default, or 443. Nothing when the address does not parse or has no host.
struct ProbeTarget {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<ProbeTarget> probe_target(std::string_view address);

struct OfflineWatch {
    WebviewWindow main_window;
    std::string app_url;
    bool show_at_start = false;
};

void offline_watch_thread(OfflineWatch state);

}  // namespace tolvek
