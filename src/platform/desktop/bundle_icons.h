#pragma once

// The bundle's PNG icons (32 x 32, 128 x 128 and 256 x 256 pixels with the
// default icons), compiled in from TOLVEK_BUNDLE_ICON_DIR.

#include <array>
#include <span>

namespace tolvek::desktop {

extern const std::array<std::span<const unsigned char>, 3> BUNDLE_PNG_ICONS;

}  // namespace tolvek::desktop
