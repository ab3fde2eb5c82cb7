// Build-time tool: the application's own SVG icon recoloured for each skin other than green, rendered as
// PNG pictures for the window (SkinIcons/icon-<skin>.png) and the icon theme (icons/hicolor/...).
//
// Usage: RenderSkinIcons <own icon.svg> <output folder>

#include "View/Skins.hpp"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace {

using namespace oskel;

// The own icon's three colours: the face's top and bottom stops and the bars.
constexpr std::array<const char*, 3> ownSlots{"#2f8f6b", "#1d6b4f", "#f4fbf7"};
// Each size becomes one <size>x<size> folder of the icon theme, so every skin other than green
// gets eight theme PNGs and one window picture.
constexpr std::array<int, 8> sizes{16, 24, 32, 48, 64, 128, 256, 512};
constexpr int windowSize = 512;

// Clamps the channel to 0…1 before scaling, so a scaled channel can never pass 255; lround rounds
// half away from zero, so 0.5 gives 127.5 and then 128.
int byte(double channel) {
    return static_cast<int>(std::lround(std::clamp(channel, 0.0, 1.0) * 255));
}

// Gives "#rrggbb" in lowercase hex, each channel zero-padded to two digits. The scale multiplies
// every channel before clamping: a red of 1.0 at 0.75 gives 191.25, which rounds to 191 and prints
// as "bf".
QByteArray hex(const RGB& colour, double scale = 1) {
    return QStringLiteral("#%1%2%3")
        .arg(byte(colour.red * scale), 2, 16, QLatin1Char('0'))
        .arg(byte(colour.green * scale), 2, 16, QLatin1Char('0'))
        .arg(byte(colour.blue * scale), 2, 16, QLatin1Char('0'))
        .toLatin1();
}

// Draws onto a premultiplied image cleared to transparent, so the area outside the drawing stays
// clear. Ends the painter before converting to straight ARGB32, which is the form the PNG is saved
// from.
QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Creates the file's folder first. Either failure prints the path and gives false, and main then
// stops with status 1 at the first file it cannot write.
bool save(const QImage& image, const QString& file) {
    if (!QDir().mkpath(QFileInfo(file).path()) || !image.save(file, "PNG")) {
        std::fprintf(stderr, "RenderSkinIcons: cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

} // namespace

// Status 2 is a wrong argument count; status 1 is an unreadable source, a missing colour, a
// drawing that does not parse or a write that fails; 0 means every skin was written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: RenderSkinIcons <own icon.svg> <output folder>\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "RenderSkinIcons: cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray own = source.readAll();
    // A recoloured drawing must not keep a colour of the own icon by accident.
    for (const char* slot : ownSlots)
        if (own.count(slot) != 1) {
            std::fprintf(stderr, "RenderSkinIcons: %s must hold %s exactly once\n", argv[1], slot);
            return 1;
        }
    const QString out = QString::fromLocal8Bit(argv[2]);
    // Walks every skin listed for Skin and skips green, whose picture is the source drawing
    // itself.
    for (const auto& [skin, name] : RawValues<Skin>::cases) {
        if (skin == Skin::green) continue; // green is the own icon
        const SkinPalette& light = palette(skin, false);
        // Starts from a fresh copy of the source for each skin, so one skin's colours never carry
        // into the next.
        QByteArray svg = own;
        svg.replace(ownSlots[0], hex(light.accent));
        // The bottom stop is the accent at three quarters of each channel, so it is always a
        // darker shade of the top stop.
        svg.replace(ownSlots[1], hex(light.accent, 0.75));
        svg.replace(ownSlots[2], hex(light.onAccent));
        QSvgRenderer renderer(svg);
        // Exits with status 1 and names the skin when the recoloured SVG does not parse.
        if (!renderer.isValid()) {
            std::fprintf(stderr, "RenderSkinIcons: the drawing for %s does not parse\n", name.data());
            return 1;
        }
        const QString skinName = QString::fromLatin1(name.data(), static_cast<int>(name.size()));
        for (int size : sizes) {
            // %2 is used twice, so size 48 and skin "sky" give <out>/icons/hicolor/48x48/apps/,
            // then the application id, then ".sky.png".
            const QString file = QStringLiteral("%1/icons/hicolor/%2x%2/apps/com.tidewell.vantor.%3.png")
                                     .arg(out)
                                     .arg(size)
                                     .arg(skinName);
            if (!save(render(renderer, size), file)) return 1;
        }
        // The window picture is drawn again at 512 into SkinIcons/icon-<skin>.png, rather than
        // reusing the 512 theme file.
        if (!save(render(renderer, windowSize),
                  QStringLiteral("%1/SkinIcons/icon-%2.png").arg(out, skinName)))
            return 1;
    }
    return 0;
}
