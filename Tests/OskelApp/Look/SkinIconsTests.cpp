// The skin icons the build draws: every size of every skin but green, their colours from the light
// palette, and what an install lays out.

#include "AppTestEnvironment.hpp"
#include "TestSupport.hpp"
#include "View/Skins.hpp"

#include <QImage>
#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>
#include <set>

using namespace oskel;
namespace fs = std::filesystem;

namespace {

// Checks the PNG icons the build writes under its resources folder. Each skin other than green
// must have every theme size, with a clear corner and an opaque centre. From 48 pixels up, the
// light palette's accent, darker accent and on-accent colours must appear at fixed points, and the
// window picture must equal the 512-pixel icon. A sheet of all icons on white and on dark is saved
// to the test output folder for viewing. A second test installs the SkinIcons component into a
// temporary prefix and compares the whole file list with the expected set.
const fs::path built = fs::path(OSKEL_BUILD_DIR) / "resources";
// The sizes checked and installed; the sheet gives each one a 72-pixel cell, so eight columns.
constexpr int sizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

// Path relative to the build's resources folder, and under an install prefix once "share/" is put
// in front; size 48 gives a "48x48" folder.
std::string themeFile(int size, std::string_view skin) {
    return "icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
           "/apps/com.tidewell.vantor." + std::string(skin) + ".png";
}

// Turns 0–1 channels into bytes, scaled first: a channel of 0.8 with scale 0.75 gives lround(0.6 *
// 255) = 153.
QColor byteColour(const RGB& colour, double scale = 1) {
    const auto channel = [scale](double value) { return int(std::lround(value * scale * 255)); };
    return QColor(channel(colour.red), channel(colour.green), channel(colour.blue));
}

// Within 2 of every channel, fully opaque.
::testing::AssertionResult nearIconColour(QColor actual, QColor expected) {
    // Allows differences of up to 2 per channel but requires alpha of exactly 255, so a partly
    // transparent pixel fails even when its colour matches.
    if (std::abs(actual.red() - expected.red()) <= 2 && std::abs(actual.green() - expected.green()) <= 2 &&
        std::abs(actual.blue() - expected.blue()) <= 2 && actual.alpha() == 255)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.name(QColor::HexArgb).toStdString() << " is not " << expected.name().toStdString();
}

// A point of the 256-unit drawing at `size` pixels.
QColor at(const QImage& image, double x, double y) {
    // Points are given in 256-unit drawing space and truncated: at 48 pixels, (128, 18) becomes
    // pixel (24, 3).
    const double scale = image.width() / 256.0;
    return image.pixelColor(int(x * scale), int(y * scale));
}

} // namespace

TEST(SkinIcons, EverySizeOfEverySkinButGreenInItsColours) {
    // Eight columns, one per size, and room for five skin rows in each half: the top half stays
    // white, the bottom half is filled dark below.
    QImage sheet(8 * 72, 2 * 5 * 72, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.fillRect(0, 5 * 72, sheet.width(), 5 * 72, QColor(0x20, 0x20, 0x20));
    int row = 0;
    for (const auto& [skin, name] : RawValues<Skin>::cases) {
        if (skin == Skin::green) continue;
        SCOPED_TRACE(std::string(name));
        const SkinPalette& light = palette(skin, false);
        int column = 0;
        for (int size : sizes) {
            SCOPED_TRACE(size);
            const QImage image(QString::fromStdString((built / themeFile(size, name)).native()));
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), QSize(size, size));
            EXPECT_TRUE(image.hasAlphaChannel());
            EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // the rounded corner is clear
            EXPECT_EQ(image.pixelColor(size / 2, size / 2).alpha(), 255);
            // Colour probes only from 48 pixels up; smaller icons are checked only for size, alpha
            // and corners.
            if (size >= 48) {
                // The face's top and bottom (beside the bars) and the middle of the tallest bar.
                EXPECT_TRUE(nearIconColour(at(image, 128, 18), byteColour(light.accent)));
                // The bottom probe expects 75% of the accent: an accent channel of 1.0 gives
                // lround(191.25) = 191.
                EXPECT_TRUE(nearIconColour(at(image, 128, 237), byteColour(light.accent, 0.75)));
                EXPECT_TRUE(nearIconColour(at(image, 124, 128), byteColour(light.onAccent)));
            }
            // Icons above 64 pixels are drawn at 64, so each fits its 72-pixel cell with a 4-pixel
            // margin.
            const int step = std::min(size, 64);
            // Half 0 lands in the white band and half 5 in the dark band that starts at y = 5 *
            // 72, so every icon is shown on both backgrounds.
            for (int half : {0, 5})
                painter.drawImage(QRect(column * 72 + 4, (half + row) * 72 + 4, step, step), image);
            ++column;
        }
        // The window's picture is the largest.
        const QImage window(
            QString::fromStdString((built / "SkinIcons" / ("icon-" + std::string(name) + ".png")).native()));
        EXPECT_EQ(window.size(), QSize(512, 512));
        // The window picture must be pixel for pixel the same as the 512-pixel theme icon.
        EXPECT_EQ(window, QImage(QString::fromStdString((built / themeFile(512, name)).native())));
        ++row;
    }
    // Ending the painter before saving makes sure all drawing is in the sheet that gets written.
    painter.end();
    fs::create_directories(test::testOutputFolder());
    sheet.save(QString::fromStdString((test::testOutputFolder() / "skin-icons.png").native()));

    // Green is Vantor's own icon: no picture of its own anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(built))
        EXPECT_EQ(entry.path().filename().native().find("green"), std::string::npos) << entry.path();
}

TEST(SkinIcons, InstallLaysOutEverySizeAndTheWindowPictures) {
    test::TempDir prefix;
    // Runs the install as a shell command; quoting keeps paths with spaces whole, and output is
    // discarded so only the exit status counts.
    const auto install =
        test::runCommand("'" + std::string(VANTOR_CMAKE_COMMAND) +
                         "' --install '" OSKEL_BUILD_DIR "' --component SkinIcons --prefix '" +
                         prefix.path().native() + "' >/dev/null");
    ASSERT_EQ(install.status, 0);
    std::set<std::string> expected;
    for (const auto& [skin, name] : RawValues<Skin>::cases) {
        if (skin == Skin::green) continue;
        expected.insert("share/vantor/SkinIcons/icon-" + std::string(name) + ".png");
        for (int size : sizes)
            expected.insert("share/" + themeFile(size, name));
    }
    // The theme cache file is expected only when haveProgram finds gtk-update-icon-cache.
    if (test::haveProgram("gtk-update-icon-cache")) expected.insert("share/icons/hicolor/icon-theme.cache");
    std::set<std::string> laid;
    // Only files are collected, as paths relative to the prefix, so any extra or missing file
    // breaks the set equality.
    for (const auto& entry : fs::recursive_directory_iterator(prefix.path()))
        if (!entry.is_directory()) laid.insert(fs::relative(entry.path(), prefix.path()).native());
    EXPECT_EQ(laid, expected);
}
