#pragma once

// The program's icon for the tray and the notifications: the bundle's
// pixels at every size they come in, and the icon theme's name where the icon
// is installed, so that a panel of any size or scale draws it sharply.

#include <QIcon>
#include <QImage>

#include <string>
#include <vector>

namespace tolvek::desktop {

// The bundle's PNG icons, decoded once, as RGBA images, smallest first.
const std::vector<QImage>& bundle_icon_images();

// An icon of these images (the given one first, a bundle image of the same
// width after it left out), drawn at any size from the image that
// icon_for_size picks and scaled smoothly; it offers the common panel sizes
// besides its own, and names itself after the theme icon where the icon is
// installed. Main thread.
QIcon sized_app_icon(const QImage& given, const std::string& identifier);

// The bundle image for a notification's picture: the one that draws 128
// pixels, as notification servers show their icons at up to that on a
// scaled screen.
const QImage& notification_image();

}  // namespace tolvek::desktop
