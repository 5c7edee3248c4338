/*
 * Saves each download that the profile's web views request into the user's download folder.
 * follow_downloads hands every request to start, which picks a cleaned name, makes the folder and
 * reserves a partial file, then points the engine at that file before accepting. Two handlers
 * share one Saving per download. The size handler cancels a download larger than the folder's free
 * space and marks it too_big. The state handler renames the partial file on completion, or removes
 * it on cancel or interruption, then writes one log line and one notification.
 */
#include "platform/desktop/downloads.h"

#include <QObject>
#include <QString>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

#include <memory>
#include <string>

#include "platform/desktop/app_folders.h"
#include "platform/desktop/custom_scheme.h"
#include "platform/desktop/download_files.h"
#include "platform/desktop/shell_log.h"
#include "platform/notification.h"
#include "platform/outside_text.h"
#include "platform/system.h"

namespace tolvek::desktop {

namespace {

void tell(const AppHandle& app, const std::string& title, const std::string& body) {
    Notification notification = create_notification(app);
    set_notification_title(notification, title);
    set_notification_body(notification, body);
    // On the main thread this only queues; a failure leaves the log line.
    (void)show_notification(std::move(notification));
}

void failed(const AppHandle& app, const std::string& name, const QUrl& from,
            const std::string& why) {
    shell_log("download: " + name + " failed: " + why + " (from " + logged_address(from) + ")");
    tell(app, "Download failed", name + " could not be saved: " + why + ".");
}

// The text the engine gives for an interruption, as a reason of our own.
std::string interruption(const QWebEngineDownloadRequest& download) {
    // A full disk gets the same wording as a download that the size check cancelled, so the user
    // reads one reason for both.
    if (download.interruptReason() == QWebEngineDownloadRequest::FileNoSpace) {
        return "there is not enough free space";
    }
    const std::string text = download.interruptReasonString().toStdString();
    // The engine's text goes through bounded_outside_text. An empty reason falls back to a plain
    // one.
    return text.empty() ? std::string("it was interrupted") : bounded_outside_text(text);
}

// One download on its way: its file, and how it ended.
struct Saving {
    PartialFile file;
    bool too_big = false;  // cancelled for want of space
    bool ended = false;    // told once, whatever the engine reports after
};

void start(const AppHandle& app, QWebEngineDownloadRequest* download) {
    const QUrl from = download->url();

    QString suggested = download->suggestedFileName();
    // When the engine suggests no name, the file name it would use is taken instead.
    if (suggested.isEmpty()) suggested = download->downloadFileName();
    const std::string name = clean_download_name(suggested.toStdString());
    if (download->isSavePageDownload()) {
        // The shell offers no way to save a page; nothing should ask.
        download->cancel();
        return;
    }
    const std::optional<std::string> home = home_folder();
    auto config = config_home();
    // Both folders are needed to choose the download folder. Without either, nothing is written.
    if (!home || !config) {
        download->cancel();
        failed(app, name, from, "the home folder is unknown");
        return;
    }
    const std::string folder = download_folder(*home, *config);
    if (auto made = create_dir_all(folder); !made) {
        download->cancel();
        failed(app, name, from,
               "the folder " + folder + " cannot be made: " + format_io_error(made.error()));
        return;
    }
    // The partial file is reserved before accept. The engine writes under state->file.partial, and
    // only finish_partial_file gives the file its final name.
    auto reserved = reserve_partial_file(folder, name);
    if (!reserved) {
        download->cancel();
        failed(app, name, from, reserved.error());
        return;
    }
    // Shared by both handlers, which outlive this call and keep it alive until the download object
    // goes.
    auto state = std::make_shared<Saving>(Saving{std::move(*reserved), false, false});
    download->setDownloadDirectory(QString::fromStdString(folder));
    download->setDownloadFileName(QString::fromStdString(state->file.partial));
    // The size is known once the answer is in: one the folder cannot hold is
    // cancelled before it is written; one that fills the disk on its way is
    // interrupted by the engine. Either way the partial file goes.
    QObject::connect(download, &QWebEngineDownloadRequest::totalBytesChanged, download,
                     [download, folder, state] {
                         const qint64 total = download->totalBytes();
                         // A total of zero or less means the size is not known yet. Once too_big
                         // is set, the cancel is already under way.
                         if (total <= 0 || state->too_big) return;
                         auto space = free_bytes(folder);
                         // If free space cannot be read, the download goes on. For example, a
                         // total of 5000 bytes with 4000 free is cancelled.
                         if (space && static_cast<std::uint64_t>(total) > *space) {
                             state->too_big = true;
                             download->cancel();
                         }
                     });
    QObject::connect(
        download, &QWebEngineDownloadRequest::stateChanged, download,
        [app, download, folder, state, from](QWebEngineDownloadRequest::DownloadState now) {
            if (state->ended) return;
            const PartialFile& file = state->file;
            switch (now) {
                case QWebEngineDownloadRequest::DownloadCompleted: {
                    state->ended = true;
                    // The log line and notification use the name this call returns, not file.name.
                    auto finished = finish_partial_file(folder, file);
                    // A failed rename removes the partial file so that nothing half-named stays in
                    // the folder.
                    if (!finished) {
                        (void)remove_file(folder + "/" + file.partial);
                        failed(app, file.name, from, finished.error());
                        return;
                    }
                    shell_log("download: " + *finished + " saved in " + folder + " (" +
                              std::to_string(download->receivedBytes()) + " bytes from " +
                              logged_address(from) + ")");
                    tell(app, "Download complete", *finished + " is in " + folder + ".");
                    return;
                }
                case QWebEngineDownloadRequest::DownloadCancelled:
                case QWebEngineDownloadRequest::DownloadInterrupted:
                    state->ended = true;
                    (void)remove_file(folder + "/" + file.partial);
                    // too_big is checked first because the size check ends the download with a
                    // cancel, which would otherwise read as "it was cancelled".
                    failed(app, file.name, from,
                           state->too_big ? std::string("there is not enough free space")
                           : now == QWebEngineDownloadRequest::DownloadCancelled
                               ? std::string("it was cancelled")
                               : interruption(*download));
                    return;
                default:
                    return;
            }
        });
    // Accepted only after both handlers are connected, so no state change is missed.
    download->accept();
}

}  // namespace

void follow_downloads(QWebEngineProfile* profile, const AppHandle& app) {
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [app](QWebEngineDownloadRequest* download) { start(app, download); });
}

}  // namespace tolvek::desktop
