#pragma once

// Why the GUI cannot start here. Qt ends the process with a fatal message
// when its platform plugin cannot connect; the program then asks, so that a
// missing display is reported by name, with exit code 101.

#include "platform/result.h"
#include "platform/shell.h"

namespace tolvek::desktop {

// For the X11 platform (the program's choice where QT_QPA_PLATFORM names no
// other): whether the X display opens. Any other platform is left to Qt.
Result<void, ShellError> check_display();

}  // namespace tolvek::desktop
