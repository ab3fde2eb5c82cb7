/*
 * Colours and fonts of the sound band. Each colour is derived from a skin's dark palette, whatever
 * the application's current mode. The overloads without a skin read the current skin from
 * SkinStore::shared() at every call, so they never hold a stale skin. Fonts are built once per
 * size, weight and kind, then returned from a cache. drawText places a string by its anchor, with
 * its text box vertically centred on the point.
 */
#include "Look/SoundLook.hpp"

#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <cmath>
#include <map>
#include <tuple>

namespace oskel::SoundLook {

QColor bandBackground(Skin skin) {
    const RGB& w = palette(skin, true).window;
    // Each channel is scaled by 0.68. Example: a window channel of 0.2 becomes 0.136.
    return Palette::color(RGB(w.red * 0.68, w.green * 0.68, w.blue * 0.68));
}

QColor bandBackground() {
    return bandBackground(SkinStore::shared().preference().skin);
}

QColor rulerBand(Skin skin) {
    const RGB& w = palette(skin, true).window;
    return Palette::color(RGB(w.red * 0.84, w.green * 0.84, w.blue * 0.84));
}

QColor rulerBand() {
    return rulerBand(SkinStore::shared().preference().skin);
}

QColor originalWave() {
    return Palette::color(RGB(0.59, 0.63, 0.61));
}

QColor laneInk(double opacity) {
    return Palette::color(RGB(0.90, 0.93, 0.91), opacity);
}

QColor accent() {
    return Palette::color(palette(SkinStore::shared().preference().skin, true).accent);
}

QFont font(double pixels, QFont::Weight weight, bool monospaced) {
    // Made once per kind: the band's few fonts are asked for on every drawing.
    static std::map<std::tuple<double, int, bool>, QFont> made;
    const auto key = std::make_tuple(pixels, static_cast<int>(weight), monospaced);
    if (const auto it = made.find(key); it != made.end()) return it->second;
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QGuiApplication::font();
    // Whole sizes become pixel sizes. Fractions become points at a fixed 96 dpi; for example, 10.5
    // px becomes 7.875 pt.
    if (pixels == std::round(pixels))
        f.setPixelSize(static_cast<int>(pixels));
    else
        f.setPointSizeF(pixels * 72.0 / 96.0); // pixel sizes are whole; at 96 dpi a point is 4/3 px
    f.setWeight(weight);
    made.emplace(key, f);
    return f;
}

void drawText(QPainter& painter, const QPointF& at, Anchor anchor, const QString& text) {
    const QFontMetricsF metrics(painter.font(), painter.device());
    const double width = metrics.horizontalAdvance(text);
    double x = at.x();
    if (anchor == Anchor::centre) x -= width / 2;
    if (anchor == Anchor::trailing) x -= width;
    // The text box (ascent over descent) centred on the point.
    const double baseline = at.y() + (metrics.ascent() - metrics.descent()) / 2;
    painter.drawText(QPointF(x, baseline), text);
}

} // namespace oskel::SoundLook
