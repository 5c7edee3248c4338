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
// dropped; peers are served one after another.
constexpr auto PEER_DEADLINE = std::chrono::seconds(2);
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

void serve_peer(int fd, const AppHandle& app, const SecondLaunchHandler& handler,
                ServedIds& served) {
    if (!peer_is_same_user(fd)) return;
    const auto deadline = Clock::now() + PEER_DEADLINE;
    std::string header;
    if (!read_exactly(fd, header, LAUNCH_HEADER_SIZE, deadline)) return;
    auto length = read_launch_header(header);
    if (!length) return;
    std::string payload;
    if (!read_exactly(fd, payload, *length, deadline)) return;
    auto message = decode_launch_payload(payload);
    if (!message || !sender_waits(fd)) return;
    // A try whose answer was lost on the way: taken over already.
    if (served_before(served, message->id)) {
        send_all(fd, LAUNCH_ACK, deadline);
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
    send_all(fd, LAUNCH_ACK, deadline);
}

}  // namespace

Result<InstanceGuard, ShellError> take_instance_guard(const std::string& identifier) {
    if (!is_safe_folder_name(identifier)) {
        return fail(ShellError{"the identifier cannot name the single-instance files"});
    }
    auto folder = runtime_folder();
    if (!folder) {
        return fail(ShellError{"no private runtime folder for the single-instance guard: " +
                               folder.error().message});
    }
    const std::string lock_path = *folder + "/" + identifier + ".lock";
    const std::string socket_path = *folder + "/" + identifier + ".socket";
    if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return fail(ShellError{"the single-instance socket's path is too long: " + socket_path});
    }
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
    auto started = spawn_thread(
        "instance_listen", [listen_fd, app = std::move(app), handler = std::move(handler)] {
            ServedIds served;
            while (!main_loop_closed()) {
                int fd = posix::retry_on_eintr(
                    [&] { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); });
                if (fd < 0) {
                    if (errno == ECONNABORTED) continue;
                    // Out of descriptors or memory: wait rather than spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                serve_peer(fd, app, handler, served);
                ::close(fd);
            }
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
