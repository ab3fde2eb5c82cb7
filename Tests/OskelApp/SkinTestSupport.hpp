#pragma once

// For tests that change the shared skin store or make one of their own: guards that put back the user's
// choice and the application's look, counters of what the store applied, and colour probes on pictures.

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace oskel::test {

// Puts back the shared store's preference, its stored keys, the palette and the window icon.
struct SkinStoreGuard {
    SkinPreference saved = SkinStore::shared().preference();
    QIcon icon = QApplication::windowIcon();
    ~SkinStoreGuard() {
        SkinStore::shared().update(saved);
        SkinStore::shared().applyAppearance();
        QApplication::setWindowIcon(icon);
    }
    // Another preference as the user would choose it (saved and applied), or only drawn.
    static void choose(const SkinPreference& preference) {
        SkinStore::shared().update(preference);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
    }
    static void show(Skin skin, bool dark) {
        SkinPreference p = SkinStore::shared().preference();
        p.skin = skin;
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStore::shared().setPreference(p);
        SkinStore::shared().applyAppearance();
        QApplication::processEvents();
    }
};

// A store of a test's own sets the application's palette, style and window icon just as the shared one
// does, but no guard above knows it: this puts back what the test found, so that the tests after it in the
// same process draw as they would alone.
struct ApplicationLookGuard {
    QPalette palette = QApplication::palette();
    bool ringed = isRingedFusionStyle(QApplication::style());
    QString style = QApplication::style()->name();
    QIcon icon = QApplication::windowIcon();
    ~ApplicationLookGuard() {
        if (ringed && !isRingedFusionStyle(QApplication::style()))
            QApplication::setStyle(ringedFusionStyle());
        else if (!ringed && QApplication::style()->name().compare(style, Qt::CaseInsensitive) != 0)
            QApplication::setStyle(style);
        QApplication::setPalette(palette);
        QApplication::setWindowIcon(icon);
    }
};

// How often the shared store notified and applied while it lives.
struct SkinStoreCounts {
    int changed = 0;
    int appearance = 0;
    int icon = 0;
    QObject scope;
    SkinStoreCounts() {
        SkinStore& store = SkinStore::shared();
        QObject::connect(&store, &SkinStore::changed, &scope, [this] { ++changed; });
        QObject::connect(&store, &SkinStore::appearanceApplied, &scope, [this] { ++appearance; });
        QObject::connect(&store, &SkinStore::appIconApplied, &scope, [this] { ++icon; });
    }
};

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The largest difference of one channel between two colours.
inline int colourDistance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// `below` with `above` laid on it at `alpha`, in floating point (no rounding to 8 bits on the way).
inline QColor layered(const QColor& below, const QColor& above, double alpha) {
    return QColor::fromRgbF(below.redF() + (above.redF() - below.redF()) * alpha,
                            below.greenF() + (above.greenF() - below.greenF()) * alpha,
                            below.blueF() + (above.blueF() - below.blueF()) * alpha);
}

// `over` with `top` laid on it at `alpha`.
inline QColor blend(const QColor& over, const QColor& top, double alpha) {
    auto mix = [alpha](int a, int b) { return static_cast<int>(std::lround(a * (1 - alpha) + b * alpha)); };
    return QColor(mix(over.red(), top.red()), mix(over.green(), top.green()), mix(over.blue(), top.blue()));
}

// `control` as its window draws it, with the margin round it where the focus ring lies.
inline QImage drawnWithRing(const QWidget* control) {
    QWidget* window = control->window();
    const QRect around = QRect(control->mapTo(window, QPoint(0, 0)), control->size()).adjusted(-8, -8, 8, 8);
    return window->grab(around & window->rect()).toImage();
}

inline QColor pixel(const QImage& picture, QPoint at) {
    return picture.pixelColor(at);
}

inline QColor rgb(const RGB& colour) {
    return Palette::color(colour);
}

inline std::string describe(const QColor& c) {
    return c.name().toStdString();
}

} // namespace oskel::test
