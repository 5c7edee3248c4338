#pragma once

// Whether the GUI can start here. Qt ends the process with an abort when its
// platform plugin cannot connect; the program asks first, so a missing
// display is an error it can report with exit code 101.

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek::desktop {

// For the X11 platform (Qt's choice when QT_QPA_PLATFORM names it or names
// nothing and no Wayland display is set): whether the X display opens. Any
// other platform is left to Qt.
Result<void, ShellError> check_display();

}  // namespace tolvek::desktop
