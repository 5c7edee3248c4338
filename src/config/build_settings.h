#pragma once

// Values that the builder of the program supplies (CMake cache variables
// TOLVEK_VERSION, TOLVEK_APP_URL, TOLVEK_UPDATE_PUBKEY, TOLVEK_WINDOW_ICON,
// TOLVEK_SIGN_IN_HOSTS), checked at configure time and compiled into a
// settings library of their own.

#include <array>
#include <cstdint>
#include <string_view>

namespace tolvek {

// The program's version: a semantic version.
extern const std::string_view BUILD_VERSION;
// The web application's address: an absolute root address ending in "/".
extern const std::string_view BUILD_APP_URL;
// Base64 of the two-line minisign public-key file that signs the installers.
extern const std::string_view BUILD_UPDATE_PUBKEY;
// The identity provider's two sign-in hosts that the main window may show
// over https, as the URL library writes hosts (lower-case ASCII).
extern const std::array<std::string_view, 2> BUILD_SIGN_IN_HOSTS;
// 16 x 16 RGBA pixels, 1,024 bytes.
extern const std::uint8_t* const BUILD_WINDOW_ICON_PIXELS;

}  // namespace tolvek
