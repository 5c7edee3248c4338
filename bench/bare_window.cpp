// The yardstick of the program's start: a bare Qt WebEngine window of the
// same size on the same kind of profile, showing one address.
//
//   tolvek_bench_bare_window [--tick] URL PROFILE_FOLDER   a disk profile there
//   tolvek_bench_bare_window [--tick] URL                  off the record
//
// With --tick the window also keeps the program's hang-watch tick and
// nothing else of it: a thread that wakes once a second and posts one task,
// through an eventfd, to the main thread, which stores two values. Its idle
// figures are the floor that tick puts under the program's.

#include <QApplication>
#include <QSocketNotifier>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<std::uint64_t> LAST_ANSWER_MS{0};
std::atomic<bool> PENDING{false};

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void start_tick(QObject* owner) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [fd] {
        std::uint64_t count = 0;
        (void)::read(fd, &count, sizeof count);
        LAST_ANSWER_MS.store(now_ms());
        PENDING.store(false);
    });
    std::thread([fd] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (!PENDING.exchange(true)) {
                const std::uint64_t one = 1;
                (void)::write(fd, &one, sizeof one);
            }
            // What the program's watchdog reads each tick.
            (void)(now_ms() - LAST_ANSWER_MS.load());
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool tick = argc > 1 && std::strcmp(argv[1], "--tick") == 0;
    if (tick) ++first;
    if (argc - first < 1 || argc - first > 2) {
        std::fprintf(stderr, "usage: %s [--tick] URL [PROFILE_FOLDER]\n", argv[0]);
        return 2;
    }
    const QUrl address(QString::fromUtf8(argv[first]));
    const QString folder = argc - first == 2 ? QString::fromUtf8(argv[first + 1]) : QString();
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    if (tick) start_tick(&app);

    QWebEngineProfile* profile = nullptr;
    if (folder.isEmpty()) {
        profile = new QWebEngineProfile();
    } else {
        profile = new QWebEngineProfile(QStringLiteral("default"));
        profile->setPersistentStoragePath(folder + QStringLiteral("/webview"));
        profile->setCachePath(folder + QStringLiteral("/cache"));
        profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    }
    auto* view = new QWebEngineView();
    view->setPage(new QWebEnginePage(profile, view));
    view->resize(1440, 900);
    view->load(address);
    view->show();
    return app.exec();
}
