#pragma once

// The web application's address of the end-to-end program. The harness starts
// the test web app on a free port and names it in the variable
// TOLVEK_E2E_APP_URL; only the end-to-end build's settings link this, so the
// product never reads the variable.

#include <string_view>

namespace tolvek {

// given (null: the variable is not set) when it has the test web app's form
// "http://127.0.0.1:<port>/", else built.
std::string_view choose_e2e_app_url(const char* given, std::string_view built);

// Read once, at the first call; the view stays valid until the process ends.
std::string_view e2e_app_url_from_environment(std::string_view built);

}  // namespace tolvek
