// Name resolution and TCP connections.

#include "platform/system.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/portable/system_internal.h"

namespace tolvek {

using posix::last_os_error;
using posix::os_error;

// Resolves to TCP addresses of any family, as text and as raw sockaddr bytes.
Result<std::vector<SocketAddress>, IoError> resolve_socket_addresses(const std::string& host,
                                                                     std::uint16_t port) {
    // An IPv6 literal as a URL writes it, in brackets.
    std::string name = host;
    // "[::1]" becomes "::1", which getaddrinfo accepts.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is always the decimal port, so AI_NUMERICSERV skips any lookup by service name.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    int result = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (result != 0) {
        // Only EAI_SYSTEM puts the cause in errno; any other result is a getaddrinfo code, not an
        // errno, paired with gai_strerror's text.
        if (result == EAI_SYSTEM) return fail(last_os_error());
        return fail(IoError{result, ::gai_strerror(result)});
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        SocketAddress address;
        address.family = entry->ai_family;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
            address.port = ntohs(ipv4->sin_port);
        } else if (entry->ai_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
            address.port = ntohs(ipv6->sin6_port);
        } else {
            // Families other than IPv4 and IPv6 are skipped, so the list can be shorter than
            // getaddrinfo's.
            continue;
        }
        address.ip = text;
        // raw keeps the sockaddr bytes as getaddrinfo gave them, ready for connect.
        address.raw.assign(reinterpret_cast<const char*>(entry->ai_addr), entry->ai_addrlen);
        addresses.push_back(std::move(address));
    }
    ::freeaddrinfo(found);
    return addresses;
}

Result<void, IoError> connect_tcp_with_timeout(const SocketAddress& address,
                                               std::chrono::milliseconds timeout) {
    // The deadline starts before any other work, so validating and creating the socket count
    // against the timeout.
    const auto deadline = posix::deadline_after(timeout);
    // The size check bounds the memcpy into sockaddr_storage.
    if (address.raw.empty() || address.raw.size() > sizeof(sockaddr_storage)) {
        return fail(os_error(EINVAL));
    }
    sockaddr_storage target{};
    std::memcpy(&target, address.raw.data(), address.raw.size());
    posix::UniqueFd connection(
        ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) return fail(last_os_error());
    // On a non-blocking socket, connect can finish at once (0) or report EINPROGRESS and complete
    // later.
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&target),
                  static_cast<socklen_t>(address.raw.size())) == 0) {
        return {};
    }
    // An interrupted non-blocking connect goes on in the background, like one
    // in progress.
    if (errno != EINPROGRESS && errno != EINTR) return fail(last_os_error());
    // Writability means the connect has ended, whether it succeeded or failed, so SO_ERROR is read
    // to learn which.
    const int ready = posix::poll_until(connection.get(), POLLOUT, deadline);
    if (ready == 0) return fail(IoError{ETIMEDOUT, "timed out"});
    if (ready < 0) return fail(last_os_error());
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return fail(last_os_error());
    }
    if (error != 0) return fail(os_error(error));
    return {};
}

}  // namespace tolvek
