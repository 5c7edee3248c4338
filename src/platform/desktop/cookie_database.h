#pragma once

// The web view's cookie database file, read once at start. SQLite is loaded
// for that read alone and let go after it: nothing else in the program uses
// it, and its code would otherwise stay in memory for the process's life.

#include <string>
#include <vector>

#include "platform/desktop/cookie_rules.h"
#include "platform/system.h"

namespace tolvek::desktop {

// The library the read loads.
inline constexpr const char* SQLITE_LIBRARY = "libsqlite3.so.0";

// The readable persistent cookies of the file at `path` (partitioned ones
// and those with only an encrypted value are left out); an error text when
// SQLite cannot be loaded from `sqlite_library` or the file cannot be read.
Result<std::vector<StoredCookie>, std::string> read_cookie_database(
    const std::string& path, const char* sqlite_library = SQLITE_LIBRARY);

}  // namespace tolvek::desktop
