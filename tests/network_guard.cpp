// Unit tests stay on this machine. Linked into every test program, these
// stand in for the C library's resolver and connect (the program's own
// definitions come first, for libcurl too): a name or an address off the
// loopback fails the test that asked for it, instead of reaching the
// network on one machine and timing out on another.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// A death test's child reports through its exit and its standard error.
constexpr int CHILD_EXIT = 125;

void refuse(const std::string& what) {
    const std::string text = "a unit test tried to reach the network: " + what +
                             " (tests use loopback servers, 127.0.0.1, ::1 or localhost, "
                             "or a name under .invalid for one that does not resolve)";
    if (::testing::internal::InDeathTestChild()) {
        const std::string line = text + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(CHILD_EXIT);
    }
    ADD_FAILURE() << text;
}

bool ends_with_label(std::string_view name, std::string_view label) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.size() < label.size()) return false;
    const std::string_view tail = name.substr(name.size() - label.size());
    if (::strncasecmp(tail.data(), label.data(), label.size()) != 0) return false;
    return name.size() == label.size() || name[name.size() - label.size() - 1] == '.';
}

// As the resolver reads numbers: the IPv4 short forms ("127.1") included.
bool is_numeric(const char* node) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_aton(node, &v4) != 0 || ::inet_pton(AF_INET6, node, &v6) == 1;
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        const std::uint32_t ip = ntohl(v4->sin_addr.s_addr);
        return ip >> 24 == 127 || ip == INADDR_ANY;
    }
    if (address->sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return true;  // Unix sockets and the like stay on the machine
}

std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

template <class Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    static auto* const real = next_definition<decltype(getaddrinfo)>("getaddrinfo");
    // No name, an empty one and numbers never leave the resolver; localhost
    // comes from the hosts file.
    const bool local = node == nullptr || *node == '\0' || is_numeric(node) ||
                       ::strcasecmp(node, "localhost") == 0;
    if (!local) {
        // Answered here as resolvers are asked to answer (RFC 6761): no such name.
        if (ends_with_label(node, "invalid")) return EAI_NONAME;
        refuse("a look-up of \"" + std::string(node) + "\"");
        return EAI_NONAME;
    }
    return real(node, service, hints, result);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static auto* const real = next_definition<decltype(connect)>("connect");
    if (address != nullptr && !is_loopback(address)) {
        refuse("a connection to " + address_text(address));
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, address, length);
}
