#pragma once

// The web view's Chromium switches that the platform sets itself. Qt WebEngine
// takes them from QTWEBENGINE_CHROMIUM_FLAGS when that is set (and then
// ignores the ones on the command line), else from the arguments after
// "--webEngineArgs".

#include <string>
#include <string_view>

namespace tolvek::desktop {

// The flags text with the host-resolver rules added: to a
// --host-resolver-rules switch already there (comma-joined), else as a new
// switch at the end. Values with spaces are written in double quotes, as Qt
// reads them.
std::string with_host_resolver_rules(std::string_view flags, std::string_view rules);

}  // namespace tolvek::desktop
