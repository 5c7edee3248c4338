// The yardstick of the program's start: a bare Qt WebEngine window of the
// same size on the same kind of profile, showing one address.
//
//   tolvek_bench_bare_window URL PROFILE_FOLDER   a disk profile there
//   tolvek_bench_bare_window URL                  off the record

#include <QApplication>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s URL [PROFILE_FOLDER]\n", argv[0]);
        return 2;
    }
    const QUrl address(QString::fromUtf8(argv[1]));
    const QString folder = argc == 3 ? QString::fromUtf8(argv[2]) : QString();
    int qt_argc = 1;
    QApplication app(qt_argc, argv);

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
