// The single-instance guard's listener, on a Qt event loop of its own (no
// display needed): later starts whose messages wait in the socket's queue
// while the running instance is not listening yet. The binary is also the
// later start: with "--later-copy <identifier> ..." it takes the guard and
// ends with 0 once its start was taken over (3: it was not). Also the check
// that keeps main-thread-only state on the main thread.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/instance_guard.h"
#include "platform/desktop/instance_wire.h"
#include "platform/desktop/main_thread.h"
#include "platform/system.h"

extern char** environ;

namespace tolvek::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* IDENTIFIER = "com.tolvek.guard-test";

// What the second-launch handler was given, on the main thread.
struct Handled {
    std::mutex mutex;
    std::vector<std::vector<std::string>> launches;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return launches.size();
    }
};

// Runs the main thread's queued work until done holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

class InstanceGuardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "instance_guard_smoke";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);  // lives as long as the process
        set_main_thread();
        open_main_loop(new QObject);
    }

    void SetUp() override {
        char pattern[] = "/tmp/tolvek-guard-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        auto guard = take_instance_guard(IDENTIFIER);
        ASSERT_TRUE(guard.ok()) << guard.error().message;
        guard_ = *guard;
    }

    void TearDown() override {
        // The listener keeps its socket; the folder goes with the files in it.
        std::string command = "rm -rf '" + folder_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    void listen() {
        auto started = start_instance_listener(
            guard_, AppHandle{},
            [handled = handled_](const AppHandle&, std::vector<std::string> arguments,
                                 std::string) {
                std::lock_guard lock(handled->mutex);
                handled->launches.push_back(std::move(arguments));
            });
        ASSERT_TRUE(started.ok()) << started.error().message;
    }

    std::string folder_;
    InstanceGuard guard_;
    std::shared_ptr<Handled> handled_ = std::make_shared<Handled>();
};

// A later start as bytes on the socket: it sends its message and either waits
// for the answer or leaves at once.
class Peer {
public:
    Peer(const std::string& socket_path, const LaunchMessage& message) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
        const auto bytes = encode_launch_message(message);
        connected_ =
            fd_ >= 0 && bytes &&
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            send(fd_, bytes->data(), bytes->size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes->size());
    }
    ~Peer() { leave(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    void leave() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // The answer, read on a thread of its own so that many peers wait at once.
    std::future<std::string> answer() {
        return std::async(std::launch::async, [fd = fd_] {
            std::string got(LAUNCH_ACK.size(), '\0');
            std::size_t done = 0;
            while (done < got.size()) {
                ssize_t n = recv(fd, got.data() + done, got.size() - done, 0);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            got.resize(done);
            return got;
        });
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct PeerPlan {
    std::string id;
    std::string argument;
    bool waits;  // false: gone before the listener reads it
};

struct QueueCase {
    const char* name;
    std::vector<PeerPlan> peers;
    std::vector<std::string> handled;  // the arguments the handler got, in order
};
void PrintTo(const QueueCase& row, std::ostream* out) { *out << row.name; }

class QueuedLaunchTest : public InstanceGuardTest,
                         public ::testing::WithParamInterface<QueueCase> {};

TEST_P(QueuedLaunchTest, EachStartRunsTheHandlerOnceAndOnlyWhileItWaits) {
    const QueueCase& row = GetParam();
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::future<std::string>> answers;
    for (const auto& plan : row.peers) {
        peers.push_back(std::make_unique<Peer>(
            guard_.socket_path, LaunchMessage{{"tolvek", plan.argument}, "/", plan.id}));
        ASSERT_TRUE(peers.back()->connected());
        if (plan.waits) {
            answers.push_back(peers.back()->answer());
        } else {
            peers.back()->leave();
        }
    }
    // Every message is in the socket's queue before anybody listens.
    listen();

    for (auto& answer : answers) {
        ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), "OK") << "a waiting start is answered";
    }
    // Each answer follows the queueing of its launch, and the queue is served in order.
    QCoreApplication::processEvents();
    std::vector<std::string> handled;
    for (const auto& launch : handled_->launches) handled.push_back(launch.at(1));
    EXPECT_EQ(handled, row.handled);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, QueuedLaunchTest,
    ::testing::Values(
        QueueCase{"one_waiting", {{"a", "--one", true}}, {"--one"}},
        QueueCase{
            "gone_then_waiting", {{"a", "--gone", false}, {"b", "--waiting", true}}, {"--waiting"}},
        QueueCase{"a_retry_after_its_abandoned_try",
                  {{"a", "--try", false}, {"a", "--retry", true}},
                  {"--retry"}},
        QueueCase{"one_id_twice_both_waiting",
                  {{"a", "--first", true}, {"a", "--again", true}},
                  {"--first"}},
        QueueCase{"two_starts", {{"a", "--one", true}, {"b", "--two", true}}, {"--one", "--two"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections of the same user that send nothing, or only part of a
// message, and stay: none of them keeps a later start from being served at
// once, and each is dropped after a short time.
TEST_F(InstanceGuardTest, IdleAndStalledConnectionsHoldNoLaterStartUp) {
    listen();
    const auto message = encode_launch_message(LaunchMessage{{"tolvek", "--real"}, "/", "r"});
    ASSERT_TRUE(message);
    std::vector<int> holders;
    for (int i = 0; i < 40; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", guard_.socket_path.c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        // Nothing, half a header, or a header and half its payload.
        const std::size_t sent[] = {0, 3, LAUNCH_HEADER_SIZE + 5};
        const std::size_t size = sent[i % 3];
        ASSERT_EQ(send(fd, message->data(), size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        holders.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);

    const auto started = Clock::now();
    Peer later(guard_.socket_path, LaunchMessage{{"tolvek", "--real"}, "/", "r"});
    ASSERT_TRUE(later.connected());
    auto answer = later.answer();
    ASSERT_TRUE(pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), "OK");
    EXPECT_LT(Clock::now() - started, 1s) << "served at once, whatever the others do";
    ASSERT_TRUE(pump_until([&] { return handled_->count() == 1; }));
    EXPECT_EQ(handled_->launches[0].at(1), "--real");

    // The idle ones are let go: each sees its end within a few seconds.
    const auto deadline = Clock::now() + 10s;
    std::size_t ended = 0;
    for (int fd : holders) {
        pollfd peer{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        char byte = 0;
        if (poll(&peer, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1) {
            const ssize_t got = recv(fd, &byte, 1, 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET)) {
                ++ended;
            } else {
                ADD_FAILURE() << "recv gave " << got << ", " << std::strerror(errno);
            }
        }
        close(fd);
    }
    EXPECT_EQ(ended, holders.size());
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(InstanceGuardTest, ALaterStartWhileTheListenerIsLateRunsTheHandlerOnce) {
    auto self = get_current_exe_path();
    ASSERT_TRUE(self.ok());
    std::vector<std::string> args{*self, "--later-copy", IDENTIFIER, "--hello"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self->c_str(), nullptr, nullptr, argv.data(), environ), 0);
    auto exit_code = std::async(std::launch::async, [pid] { return wait_exit(pid); });

    // Past the later start's wait for its first answer: it tries again.
    std::this_thread::sleep_for(6s);
    listen();

    ASSERT_TRUE(pump_until([&] { return exit_code.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(exit_code.get(), 0) << "the later start was taken over";
    QCoreApplication::processEvents();
    ASSERT_EQ(handled_->count(), 1u) << "one start, one run of the handler";
    std::lock_guard lock(handled_->mutex);
    EXPECT_EQ(handled_->launches[0],
              (std::vector<std::string>{*self, "--later-copy", IDENTIFIER, "--hello"}));
}

// The main thread's own state, which the listener's handlers share: touched
// on another thread, a debug build stops at the place of the fault; a release
// build keeps the bare value.
TEST(MainThreadOnlyDeathTest, AnotherThreadsTouchStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_main_thread();
    MainThreadOnly<int> value{7};
    EXPECT_EQ(value.get(), 7);
    auto touch_elsewhere = [&] { std::thread([&] { value.get() = 8; }).join(); };
#ifdef NDEBUG
    touch_elsewhere();
    EXPECT_EQ(value.get(), 8);
#else
    EXPECT_DEATH(touch_elsewhere(),
                 "instance_guard_smoke.cpp:[0-9]+: main-thread-only state touched on another "
                 "thread");
    value.get() = 9;
    EXPECT_EQ(value.get(), 9) << "the main thread itself may";
#endif
}

}  // namespace
}  // namespace tolvek::desktop

int main(int argc, char** argv) {
    tolvek::set_command_line(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "--later-copy") == 0) {
        // Returns only when it became the first instance or gave up.
        auto guard = tolvek::desktop::take_instance_guard(argv[2]);
        std::fprintf(stderr, "later copy: %s\n",
                     guard ? "it became the first instance" : guard.error().message.c_str());
        return 3;
    }
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    ::_exit(result);
}
