#pragma once

// The web view's downloads (a link the server sends as an attachment, an
// <a download>, a blob the page makes): saved as the desktop's own web view
// saves them, in the user's download folder (download_files.h), with one log
// line and a notification when each one is complete or has failed.

#include "platform/shell.h"

class QWebEngineProfile;

namespace tolvek::desktop {

// Takes every download of the profile's web views from now on. Main thread.
void follow_downloads(QWebEngineProfile* profile, const AppHandle& app);

}  // namespace tolvek::desktop
