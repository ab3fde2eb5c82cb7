#pragma once

#include "View/Skins.hpp"

#include <QColor>
#include <QPalette>

class QWidget;

namespace oskel {

// The skinned colours, resolved when a widget paints: the skin is the shared store's current one, and
// light or dark is the widget's own (its palette's window colour), so a tree that sets a dark palette
// on itself resolves dark inside whatever the application shows.
namespace Palette {

// Lightness of the effective window colour below 128; the application palette for no widget.
bool isDark(const QWidget* widget);

QColor accent(const QWidget* widget);
QColor onAccent(const QWidget* widget);
QColor window(const QWidget* widget);
QColor surface(const QWidget* widget);
QColor mist(const QWidget* widget);           // accent at 0.22: unfilled seek-bar track
QColor waveBackground(const QWidget* widget); // accent at 0.055 light, 0.07 dark: faint tint
QColor hairline(const QWidget* widget);       // accent at 0.14 light, 0.16 dark: card outlines
QColor text(const QWidget* widget, double opacity = 1); // the widget's text colour, at an opacity
// The widget's text colour at half strength, or as much stronger as it takes to read at 4.5 : 1 on its
// window and its cards.
QColor secondary(const QWidget* widget);
// `text` at half strength over `background`, made only as much stronger as it takes to read at 4.5 : 1 there
// (the least contrast for small text); opaque. For small secondary text that must stay legible.
QColor readableSecondary(const QColor& text, const QColor& background);
QColor systemOrange(const QWidget* widget);   // the desktop's warning orange, lighter in dark: for fills
// The warning orange for text and thin signs: in light, darker than the fill so it reads at 4.5 : 1 or more
// on every skin's window and surface (the fill's orange reads at about 2 : 1 there); in dark, the fill's own.
QColor warningText(const QWidget* widget);

QColor color(const RGB& rgb, double alpha = 1);

// A whole Qt palette from a skin: window, surfaces, accent highlight and plain light or dark text.
QPalette qtPalette(Skin skin, bool dark);

} // namespace Palette

namespace StudioPalette {
// The heat ramp of the current skin, always from its dark palette.
std::array<RGB, heatColorCount> heatColors();
} // namespace StudioPalette

} // namespace oskel
