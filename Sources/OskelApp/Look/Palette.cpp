/*
 * Resolves the skinned colours at paint time. Each getter looks up the shared store's current
 * skin, picks its light or dark palette by the widget's own window lightness, and converts one RGB
 * entry to a QColor, some at a fixed alpha. qtPalette builds a whole Qt palette from a skin. text
 * and secondary read back from the widget's actual palette, so they follow whatever palette was
 * set on it. Both secondary helpers search upward from half strength in steps of one percent for
 * the least strength that reaches 4.5 : 1.
 */
#include "Look/Palette.hpp"

#include "Look/SkinStore.hpp"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <initializer_list>

namespace oskel::Palette {

namespace {

// Reads the store's preference on every call and caches nothing, so a skin change shows with the
// next paint.
const SkinPalette& current(const QWidget* widget) {
    return palette(SkinStore::shared().preference().skin, isDark(widget));
}

} // namespace

bool isDark(const QWidget* widget) {
    const QPalette& p = widget ? widget->palette() : QApplication::palette();
    // QColor lightness runs 0 … 255, so 128 splits it in half; for example the dark text colour
    // 0x1D1D1F has a lightness near 30 and would count as dark.
    return p.color(QPalette::Window).lightness() < 128;
}

// The RGB components are taken as fractions 0 … 1, as fromRgbF expects.
QColor color(const RGB& rgb, double alpha) {
    return QColor::fromRgbF(rgb.red, rgb.green, rgb.blue, alpha);
}

QColor accent(const QWidget* widget) {
    return color(current(widget).accent);
}
QColor onAccent(const QWidget* widget) {
    return color(current(widget).onAccent);
}
QColor window(const QWidget* widget) {
    return color(current(widget).window);
}
QColor surface(const QWidget* widget) {
    return color(current(widget).surface);
}
QColor mist(const QWidget* widget) {
    return color(current(widget).accent, 0.22);
}
QColor waveBackground(const QWidget* widget) {
    // The dark skins get a slightly stronger tint, since the same alpha of accent shows less on a
    // dark window.
    return color(current(widget).accent, isDark(widget) ? 0.07 : 0.055);
}
QColor hairline(const QWidget* widget) {
    return color(current(widget).accent, isDark(widget) ? 0.16 : 0.14);
}

QPalette qtPalette(Skin skin, bool dark) {
    const SkinPalette& skinned = palette(skin, dark);
    const QColor window = color(skinned.window), surface = color(skinned.surface);
    // Text is not skinned: only light or dark decides it.
    const QColor text = dark ? QColor(0xEC, 0xEC, 0xEE) : QColor(0x1D, 0x1D, 0x1F);
    QColor placeholder = text;
    placeholder.setAlphaF(0.5f);
    QColor disabledText = text;
    disabledText.setAlphaF(0.35f);

    QPalette p(surface, window); // button, window: Qt derives the bevel shades from these
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Base, surface);
    // Alternating rows take the window colour, so they stand apart from the surface-coloured base.
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, placeholder);
    p.setColor(QPalette::Highlight, color(skinned.accent));
    p.setColor(QPalette::HighlightedText, color(skinned.onAccent));
    p.setColor(QPalette::Link, color(skinned.accent));
    p.setColor(QPalette::LinkVisited, color(skinned.accent));
    // Only these three text roles get a disabled colour; every other disabled role keeps what Qt
    // derived from the button and window colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    return p;
}

QColor text(const QWidget* widget, double opacity) {
    // The Active group is read, so the result does not dim when the widget is disabled or its
    // window is inactive. The opacity multiplies the existing alpha: opaque ink at 0.5 gives alpha
    // 0.5.
    QColor c = widget->palette().color(QPalette::Active, QPalette::WindowText);
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}

namespace {

// The least opacity from one half up at which `text` reads at 4.5 : 1 on every ground given. Half strength
// alone reads at about 3.2 : 1 on the light skins' windows.
double legibleOpacity(const QColor& text, std::initializer_list<QColor> grounds) {
    const auto rgb = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    const auto over = [](double top, double below, double a) { return top * a + below * (1 - a); };
    // Tries 0.50, 0.51 … 0.99 and falls back to fully opaque. With no grounds, all_of holds at
    // once and the answer is 0.5.
    for (int percent = 50; percent < 100; ++percent) {
        const double a = percent / 100.0;
        const bool legible = std::all_of(grounds.begin(), grounds.end(), [&](const QColor& g) {
            // Composites the ink over the ground at alpha `a`, as the painter would draw it, so
            // the contrast is measured on the colour that reaches the screen.
            const RGB mixed(over(text.redF(), g.redF(), a), over(text.greenF(), g.greenF(), a),
                            over(text.blueF(), g.blueF(), a));
            return RGB::contrast(mixed, rgb(g)) >= 4.5;
        });
        if (legible) return a;
    }
    return 1;
}

} // namespace

QColor secondary(const QWidget* widget) {
    // Both the ink and the grounds come from the Active group, matching what text() reads.
    const QPalette& p = widget->palette();
    const QColor ink = p.color(QPalette::Active, QPalette::WindowText);
    // The grounds secondary text lies on: the window and the cards.
    return text(widget, legibleOpacity(ink, {p.color(QPalette::Active, QPalette::Window),
                                             p.color(QPalette::Active, QPalette::Base)}));
}

QColor readableSecondary(const QColor& text, const QColor& background) {
    const auto rgb = [](const QColor& c) { return RGB(c.redF(), c.greenF(), c.blueF()); };
    const RGB ground = rgb(background);
    QColor mixed;
    // The bound includes 100, so if no blend reaches 4.5 : 1 the loop ends with `mixed` equal to
    // `text` itself at full strength.
    for (int percent = 50; percent <= 100; ++percent) {
        const double a = percent / 100.0;
        // The blend is made here rather than given an alpha, so the result stays opaque and only
        // suits the one background it was computed for.
        mixed = QColor::fromRgbF(static_cast<float>(text.redF() * a + background.redF() * (1 - a)),
                                 static_cast<float>(text.greenF() * a + background.greenF() * (1 - a)),
                                 static_cast<float>(text.blueF() * a + background.blueF() * (1 - a)));
        if (RGB::contrast(rgb(mixed), ground) >= 4.5) break;
    }
    return mixed;
}

QColor systemOrange(const QWidget* widget) {
    // Two fixed colours, chosen by the widget's lightness only; the skin plays no part.
    return isDark(widget) ? QColor(0xff, 0x9f, 0x0a) : QColor(0xff, 0x95, 0x00);
}

QColor warningText(const QWidget* widget) {
    return isDark(widget) ? QColor(0xff, 0x9f, 0x0a) : QColor(0xa6, 0x51, 0x00);
}

} // namespace oskel::Palette

namespace oskel::StudioPalette {

std::array<RGB, heatColorCount> heatColors() {
    // Reads the store's skin on each call, like the other getters.
    return heatColors(SkinStore::shared().preference().skin);
}

} // namespace oskel::StudioPalette
