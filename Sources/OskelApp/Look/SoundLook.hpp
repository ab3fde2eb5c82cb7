#pragma once

// The sound view's own colours and text, taken from the skin's dark palette.

#include "View/Skins.hpp"

#include <QColor>
#include <QFont>
#include <QPointF>

class QPainter;
class QString;

namespace oskel {

// Colours and text of the sound view (the dark band: canvas, meter): always the current skin's dark
// palette, whatever the window shows.
namespace SoundLook {

// The band behind the sound: the dark window colour at 0.68 of each channel.
QColor bandBackground(Skin skin);
QColor bandBackground(); // of the current skin
// The time ruler's strip over the sound, and the overview strip: the dark window colour at 0.84.
QColor rulerBand(Skin skin);
QColor rulerBand();
// The original sound's grey-green; also its legend swatch.
QColor originalWave();
// Titles and frequency labels on the band.
QColor laneInk(double opacity = 1);
// The dark palette's accent of the current skin.
QColor accent();

// A font of `pixels` logical pixels (fractions kept), optionally monospaced.
QFont font(double pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// Where a text sits relative to its anchor point: vertically always centred.
enum class Anchor { leading, centre, trailing };
// Draws `text` in the painter's current font and pen.
void drawText(QPainter& painter, const QPointF& at, Anchor anchor, const QString& text);

} // namespace SoundLook
} // namespace oskel
