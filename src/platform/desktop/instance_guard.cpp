#include "platform/desktop/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop/app_folders.h"
#include "platform/desktop/app_state.h"
#include "platform/desktop/instance_wire.h"
#include "platform/desktop/main_thread.h"
#include "platform/portable/system_internal.h"
#include "platform/system.h"

namespace tolvek::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A running instance that is just starting has the lock but not yet its
// socket; one that is ending may still hold the lock for a moment.
constexpr auto HAND_OVER_PATIENCE = std::chrono::seconds(10);
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
// A later start sends everything at once, so a peer that takes longer is
// dropped. Peers are served side by side, so that none can hold the others
// up, and at most MAX_PEERS at a time: a new one drops the oldest.
constexpr auto PEER_DEADLINE = std::chrono::seconds(2);
constexpr std::size_t MAX_PEERS = 32;
// How often the listener looks whether the main loop is gone while nothing
// comes.
constexpr auto LISTENER_WAKE = std::chrono::seconds(1);
// How long a later start waits for the running instance's answer.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(5);

ShellError os_error(const std::string& what, int code) {
    return ShellError{what + ": " + format_os_error(code)};
}

// Reads exactly size bytes before the deadline.
bool read_exactly(int fd, std::string& out, std::size_t size, posix::Deadline deadline) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        if (posix::poll_until(fd, POLLIN, deadline) <= 0) return false;
        ssize_t got =
            posix::retry_on_eintr([&] { return ::recv(fd, out.data() + done, size - done, 0); });
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool send_all(int fd, std::string_view data, posix::Deadline deadline) {
    posix::WriteOptions within;
    within.deadline = deadline;
    within.socket = true;
    return posix::write_all(fd, data, within) == 0;
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when the running instance took the message over.
bool hand_over(const std::string& socket_path, const std::string& message) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address = socket_address(socket_path);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const auto deadline = Clock::now() + ANSWER_DEADLINE;
    std::string answer;
    ok = ok && send_all(fd, message, deadline) &&
         read_exactly(fd, answer, LAUNCH_ACK.size(), deadline) && answer == LAUNCH_ACK;
    ::close(fd);
    return ok;
}

// Random, so that no two starts share one; the time and the process id when
// the kernel gives no randomness.
std::string launch_id() {
    unsigned char bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto now = Clock::now().time_since_epoch().count();
        std::memcpy(bytes, &now, sizeof now);
        const std::uint32_t pid = get_current_process_id();
        std::memcpy(bytes + sizeof now, &pid, sizeof pid);
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += HEX[b >> 4];
        id += HEX[b & 0xf];
    }
    return id;
}

LaunchMessage own_launch() {
    LaunchMessage message;
    message.id = launch_id();
    message.arguments = get_command_line_args();
    std::string folder(4096, '\0');
    while (::getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE || folder.size() > (1u << 20)) {
            folder.clear();
            break;
        }
        folder.resize(folder.size() * 2);
    }
    message.working_directory = folder.c_str();
    return message;
}

bool peer_is_same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::getuid();
}

// Whether the peer is still there for the answer. One that gave up (it waited
// while the listener was not yet running) tries again on a new connection;
// serving the message it left behind would run the handler twice.
bool sender_waits(int fd) {
    pollfd peer{fd, POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) < 0) return false;
    return (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

// The ids of the launches served lately, oldest first; the listener's alone.
constexpr std::size_t SERVED_IDS_KEPT = 64;
using ServedIds = std::deque<std::string>;

bool served_before(const ServedIds& served, const std::string& id) {
    return !id.empty() && std::find(served.begin(), served.end(), id) != served.end();
}

// One connection of a later start, while its message comes in.
struct Peer {
    explicit Peer(int socket) : fd(socket) {}
    posix::UniqueFd fd;
    Clock::time_point deadline = Clock::now() + PEER_DEADLINE;
    std::string received;
    std::optional<std::size_t> payload_size;  // once the header is in
};

// Hands a whole message to the main thread and answers the later start.
void serve_message(int fd, std::string_view payload, const AppHandle& app,
                   const SecondLaunchHandler& handler, ServedIds& served) {
    const auto answer_by = Clock::now() + PEER_DEADLINE;
    auto message = decode_launch_payload(payload);
    if (!message || !sender_waits(fd)) return;
    // A try whose answer was lost on the way: taken over already.
    if (served_before(served, message->id)) {
        send_all(fd, LAUNCH_ACK, answer_by);
        return;
    }
    const std::string id = message->id;
    // Answered once the main thread has it queued: the later start may end.
    bool queued = post_to_main([app, handler, message = std::move(*message)]() mutable {
        invoke_handler("the second-launch handler", [&] {
            handler(app, std::move(message.arguments), std::move(message.working_directory));
        });
    });
    if (!queued) return;
    if (!id.empty()) {
        served.push_back(id);
        if (served.size() > SERVED_IDS_KEPT) served.pop_front();
    }
    send_all(fd, LAUNCH_ACK, answer_by);
}

// Reads what the peer has sent; false once it is done with (served, gone,
// or sending what is no message).
bool read_from_peer(Peer& peer, const AppHandle& app, const SecondLaunchHandler& handler,
                    ServedIds& served) {
    const std::size_t wanted = LAUNCH_HEADER_SIZE + peer.payload_size.value_or(0);
    const std::size_t at = peer.received.size();
    peer.received.resize(wanted);
    const ssize_t got = posix::retry_on_eintr(
        [&] { return ::recv(peer.fd.get(), peer.received.data() + at, wanted - at, 0); });
    if (got < 0) {
        peer.received.resize(at);
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (got == 0) return false;  // gone before its message was whole
    peer.received.resize(at + static_cast<std::size_t>(got));
    if (peer.received.size() < wanted) return true;
    if (!peer.payload_size) {
        peer.payload_size = read_launch_header(peer.received);
        return peer.payload_size.has_value();
    }
    serve_message(peer.fd.get(), std::string_view(peer.received).substr(LAUNCH_HEADER_SIZE), app,
                  handler, served);
    return false;
}

// Takes every connection that waits; another user's is closed at once.
void accept_peers(int listen_fd, std::deque<std::unique_ptr<Peer>>& peers) {
    while (true) {
        int fd = posix::retry_on_eintr(
            [&] { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
        if (fd < 0) {
            const int error = errno;
            if (error == ECONNABORTED) continue;
            // Out of descriptors or memory: wait rather than spin.
            if (error != EAGAIN && error != EWOULDBLOCK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return;
        }
        if (!peer_is_same_user(fd)) {
            ::close(fd);
            continue;
        }
        if (peers.size() >= MAX_PEERS) peers.pop_front();
        peers.push_back(std::make_unique<Peer>(fd));
    }
}

void listen_for_later_starts(int listen_fd, const AppHandle& app,
                             const SecondLaunchHandler& handler) {
    // Every waiting connection is taken in one go, and the last accept must
    // not block the peers that came before it.
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    ServedIds served;
    std::deque<std::unique_ptr<Peer>> peers;
    std::vector<pollfd> watched;
    while (!main_loop_closed()) {
        auto wake_at = Clock::now() + LISTENER_WAKE;
        watched.assign(1, pollfd{listen_fd, POLLIN, 0});
        for (const auto& peer : peers) {
            watched.push_back(pollfd{peer->fd.get(), POLLIN, 0});
            wake_at = std::min(wake_at, peer->deadline);
        }
        const int ready = posix::retry_on_eintr([&] {
            return ::poll(watched.data(), watched.size(), posix::poll_timeout_until(wake_at));
        });
        if (ready < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The peers first, in the order they came, then the new ones.
        const auto now = Clock::now();
        std::deque<std::unique_ptr<Peer>> kept;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const short events = watched[i + 1].revents;
            bool keep = true;
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                keep = read_from_peer(*peers[i], app, handler, served);
            }
            if (keep && now >= peers[i]->deadline) keep = false;
            if (keep) kept.push_back(std::move(peers[i]));
        }
        peers.swap(kept);
        if (watched[0].revents & POLLIN) accept_peers(listen_fd, peers);
    }
}

}  // namespace

Result<InstanceGuard, ShellError> take_instance_guard(const std::string& identifier) {
    if (!is_safe_folder_name(identifier)) {
        return fail(ShellError{"the identifier cannot name the single-instance files"});
    }
    const std::string socket_name = identifier + ".socket";
    auto folder = runtime_folder(socket_name.size());
    if (!folder) {
        return fail(ShellError{"no private runtime folder for the single-instance guard: " +
                               folder.error().message});
    }
    const std::string lock_path = *folder + "/" + identifier + ".lock";
    const std::string socket_path = *folder + "/" + socket_name;
    // Kept open (and locked) for the life of the process; not inherited.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(os_error(lock_path, errno));

    std::optional<std::string> message;
    const auto give_up_at = Clock::now() + HAND_OVER_PATIENCE;
    while (true) {
        if (posix::retry_on_eintr([&] { return ::flock(lock_fd, LOCK_EX | LOCK_NB); }) == 0) break;
        if (errno != EWOULDBLOCK) {
            int code = errno;
            ::close(lock_fd);
            return fail(os_error(lock_path, code));
        }
        if (!message) {
            message = encode_launch_message(own_launch());
            if (!message) {
                ::close(lock_fd);
                return fail(ShellError{"the command line is too long to hand over"});
            }
        }
        if (hand_over(socket_path, *message)) exit_process(0);
        if (Clock::now() >= give_up_at) {
            ::close(lock_fd);
            return fail(
                ShellError{"another instance is running but did not take the start "
                           "over"});
        }
        std::this_thread::sleep_for(RETRY_PAUSE);
    }

    // The lock makes this the only instance, so a socket left behind is stale.
    ::unlink(socket_path.c_str());
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return fail(os_error("the single-instance socket", errno));
    sockaddr_un address = socket_address(socket_path);
    if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd, 16) != 0) {
        int code = errno;
        ::close(listen_fd);
        return fail(os_error(socket_path, code));
    }
    return InstanceGuard{listen_fd, socket_path};
}

Result<void, ShellError> start_instance_listener(InstanceGuard guard, AppHandle app,
                                                 SecondLaunchHandler handler) {
    const int listen_fd = guard.listen_fd;
    auto started = spawn_thread("instance_listen",
                                [listen_fd, app = std::move(app), handler = std::move(handler)] {
                                    listen_for_later_starts(listen_fd, app, handler);
                                });
    if (!started) {
        return fail(ShellError{"failed to spawn thread: " + started.error().message});
    }
    return {};
}

}  // namespace tolvek::desktop

namespace tolvek {

Plugin init_single_instance(SecondLaunchHandler handler) {
    auto impl = std::make_shared<Plugin::Impl>();
    impl->name = "single-instance";
    impl->second_launch = std::move(handler);
    return Plugin{impl};
}

}  // namespace tolvek
