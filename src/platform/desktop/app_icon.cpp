/*
 * Builds the program's QIcon from the bundle's decoded PNGs and an optional given image, through
 * an icon engine that answers every size from one stored image. bundle_icon_images decodes the
 * bundle once into a never-freed list sorted by width, and both sized_app_icon and
 * notification_image draw from it. The engine keeps the images and their widths in two lists of
 * the same order, so the index that icon_for_size returns for a wanted size picks the image. Any
 * image whose width differs from the wanted size is scaled smoothly to it.
 */
#include "platform/desktop/app_icon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QString>

#include <algorithm>
#include <optional>

#include "platform/desktop/bundle_icons.h"
#include "platform/desktop/icon_theme.h"

namespace tolvek::desktop {

namespace {

// The sizes panels and trays ask for most: 22 and 24 on small panels, 48 and
// 64 on large ones or at scale 2. Qt's StatusNotifierItem leaves out pixmaps
// above 64 pixels, so 64 is the largest a tray host gets over the bus.
constexpr int PANEL_SIZES[] = {22, 24, 48, 64};
constexpr int NOTIFICATION_SIZE = 128;

class AppIconEngine : public QIconEngine {
public:
    AppIconEngine(std::vector<QImage> images, QString name)
        : images_(std::move(images)), name_(std::move(name)) {
        // widths_ follows images_ index for index, which image_for relies on when it uses the
        // index chosen from widths_ to pick from images_.
        for (const auto& image : images_) widths_.push_back(image.width());
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return QPixmap::fromImage(image_for(size));
    }

    // Qt asks in device pixels already; the ratio is for the caller to set.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal) override {
        return pixmap(size, mode, state);
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        // The rect is in logical pixels: a 24 x 24 rect on a device with ratio 2 asks for a
        // 48-pixel image, which is then drawn into the 24-pixel rect so it stays sharp. Without a
        // device the ratio is taken as 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize device = (QSizeF(rect.size()) * ratio).toSize();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(rect, image_for(device));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        std::vector<int> widths = widths_;
        // Panel sizes are offered only when there is an image, so an empty engine reports no
        // sizes; bundle widths 32, 128 and 256 give 22, 24, 32, 48, 64, 128, 256 after the sort
        // and dedup.
        if (!widths.empty())
            widths.insert(widths.end(), std::begin(PANEL_SIZES), std::end(PANEL_SIZES));
        std::sort(widths.begin(), widths.end());
        widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
        QList<QSize> sizes;
        for (int width : widths) sizes.push_back(QSize(width, width));
        return sizes;
    }

    QString iconName() override { return name_; }
    bool isNull() override { return images_.empty(); }
    QString key() const override { return QStringLiteral("tolvek-app-icon"); }
    QIconEngine* clone() const override { return new AppIconEngine(*this); }

private:
    QImage image_for(const QSize& size) const {
        // A non-square request uses its smaller side, and a 0 x 0 request is treated as 1 pixel.
        const int wanted = std::max(1, std::min(size.width(), size.height()));
        const std::optional<std::size_t> chosen = icon_for_size(widths_, wanted);
        // With no images there is nothing to pick, and a null image is returned.
        if (!chosen) return QImage();
        const QImage& image = images_[*chosen];
        if (image.width() == wanted) return image;
        return image.scaled(wanted, wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }

    std::vector<QImage> images_;
    std::vector<int> widths_;
    QString name_;
};

}  // namespace

const std::vector<QImage>& bundle_icon_images() {
    static const auto* images = [] {
        // Allocated and never freed, so the returned reference stays valid even while statics are
        // destroyed at exit.
        auto* decoded = new std::vector<QImage>;  // never destroyed
        for (const auto& png : BUNDLE_PNG_ICONS) {
            QImage image;
            // Data that fails to decode as PNG is skipped, so the list can hold fewer images than
            // the bundle has.
            if (image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) {
                decoded->push_back(image.convertToFormat(QImage::Format_RGBA8888));
            }
        }
        std::sort(decoded->begin(), decoded->end(),
                  [](const QImage& a, const QImage& b) { return a.width() < b.width(); });
        return decoded;
    }();
    return *images;
}

QIcon sized_app_icon(const QImage& given, const std::string& identifier) {
    std::vector<QImage> images;
    if (!given.isNull()) images.push_back(given.convertToFormat(QImage::Format_RGBA8888));
    for (const auto& image : bundle_icon_images()) {
        // A bundle image as wide as the given one is dropped, so only the given image serves that
        // width.
        if (given.isNull() || image.width() != given.width()) images.push_back(image);
    }
    // Without an installed theme icon the engine's name is an empty QString.
    const auto name = installed_icon_name(identifier);
    return QIcon(
        new AppIconEngine(std::move(images), name ? QString::fromStdString(*name) : QString()));
}

const QImage& notification_image() {
    static const auto* image = [] {
        const auto& images = bundle_icon_images();
        std::vector<int> widths;
        for (const auto& each : images) widths.push_back(each.width());
        // With an empty bundle nothing is chosen and the cached image is null.
        const auto chosen = icon_for_size(widths, NOTIFICATION_SIZE);
        return new QImage(chosen ? images[*chosen] : QImage());  // never destroyed
    }();
    return *image;
}

}  // namespace tolvek::desktop
