// The program's icon for the tray and the notifications, drawn by Qt on its
// offscreen platform (no display needed): which pixels it draws at a size,
// which sizes it offers a tray host, and when it carries the theme's name.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop/app_icon.h"

namespace tolvek::desktop {
namespace {

constexpr const char* IDENTIFIER = "com.tolvek.desktop";

// A 16-pixel image unlike the bundle's: whatever is drawn from it is red.
QImage given_image() {
    QImage image(16, 16, QImage::Format_RGBA8888);
    image.fill(QColor(255, 0, 0));
    return image;
}

QImage drawn(const QIcon& icon, int size, qreal ratio) {
    QImage target(QSize(size, size) * ratio, QImage::Format_RGBA8888);
    target.setDevicePixelRatio(ratio);
    target.fill(Qt::transparent);
    QPainter painter(&target);
    icon.paint(&painter, QRect(0, 0, size, size));
    painter.end();
    return target;
}

// The largest difference of one channel of one pixel, premultiplied: a
// pixmap keeps its pixels so, and nearly clear ones lose their colour's
// last bits.
int difference(const QImage& first, const QImage& second) {
    const QImage a = first.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QImage b = second.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = QColor::fromRgba(a.pixel(x, y));
            const QColor q = QColor::fromRgba(b.pixel(x, y));
            most = std::max({most, std::abs(p.red() - q.red()), std::abs(p.green() - q.green()),
                             std::abs(p.blue() - q.blue()), std::abs(p.alpha() - q.alpha())});
        }
    }
    return most;
}

const QImage& bundle_image(int width) {
    for (const auto& image : bundle_icon_images()) {
        if (image.width() == width) return image;
    }
    static const QImage none;
    return none;
}

class AppIcon : public testing::Test {
protected:
    void SetUp() override {
        data_ = std::filesystem::temp_directory_path() /
                ("app-icon-smoke-" + std::to_string(::getpid()));
        std::filesystem::remove_all(data_);
        std::filesystem::create_directories(data_);
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (data_ / "none").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(data_); }

    std::filesystem::path data_;
};

TEST_F(AppIcon, HasTheBundleSizesBesideTheGivenOneAndTheCommonPanelSizes) {
    ASSERT_EQ(bundle_icon_images().size(), 3u);
    EXPECT_EQ(bundle_image(32).width(), 32);
    EXPECT_EQ(bundle_image(128).width(), 128);
    EXPECT_EQ(bundle_image(256).width(), 256);
    const QIcon icon = sized_app_icon(given_image(), IDENTIFIER);
    QList<int> widths;
    for (const QSize& size : icon.availableSizes()) {
        EXPECT_EQ(size.width(), size.height());
        widths.push_back(size.width());
    }
    EXPECT_EQ(widths, (QList<int>{16, 22, 24, 32, 48, 64, 128, 256}));
}

TEST_F(AppIcon, DrawsEachSizeFromTheSmallestImageAtLeastAsLarge) {
    const QIcon icon = sized_app_icon(given_image(), IDENTIFIER);
    struct Case {
        int size;
        qreal ratio;
        QImage expected;
    };
    const auto scaled = [](const QImage& image, int width) {
        return image.scaled(width, width, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    };
    const Case cases[] = {
        {16, 1, given_image()},                    // its own size: the given image
        {12, 1, scaled(given_image(), 12)},        // smaller: the given one, scaled down
        {32, 1, bundle_image(32)},                 // a bundle size: that image as it is
        {48, 1, scaled(bundle_image(128), 48)},    // an XEmbed tray of 48: from 128, not 32
        {24, 2, scaled(bundle_image(128), 48)},    // 24 at scale 2 is 48 device pixels
        {300, 1, scaled(bundle_image(256), 300)},  // past the largest: the largest
    };
    for (const auto& c : cases) {
        const QImage image = drawn(icon, c.size, c.ratio);
        EXPECT_LE(difference(image, c.expected), 1)
            << c.size << " at " << c.ratio << ": " << image.width() << " px drawn";
        // What a tray host is handed over D-Bus for a size in device pixels.
        const QImage handed = icon.pixmap(QSize(c.size, c.size) * c.ratio, 1.0).toImage();
        EXPECT_LE(difference(handed, c.expected), 1)
            << "the pixmap of " << c.size << " at " << c.ratio << ": " << handed.width() << " px";
    }
}

TEST_F(AppIcon, IsNamedAfterTheThemeIconOnlyOnceInstalled) {
    EXPECT_TRUE(sized_app_icon(given_image(), IDENTIFIER).name().isEmpty());
    const auto folder = data_ / "icons/hicolor/32x32/apps";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "com.tolvek.desktop.png") << "png";
    EXPECT_EQ(sized_app_icon(given_image(), IDENTIFIER).name(), QString(IDENTIFIER));
}

TEST_F(AppIcon, GivesNotificationsTheImageForOneHundredAndTwentyEightPixels) {
    const QImage& image = notification_image();
    EXPECT_EQ(image.size(), QSize(128, 128));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(difference(image, bundle_image(128)), 0);
}

}  // namespace
}  // namespace tolvek::desktop

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
