#pragma once

// The application's symbols: our own SVG drawings in the program's resources, tinted to any colour.

#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>

class QPainter;
class QRectF;

namespace oskel {

// The application's own symbols (small stroked SVG drawings in the program's resources, never the
// desktop's icon theme), drawn in one colour.
namespace Symbols {

// Every symbol name there is, e.g. "play.fill", "wand.and.stars".
QStringList names();
bool has(const QString& name);

// The symbol drawn in `tint` at any size; a null icon for an unknown name. Disabled icons are drawn at
// reduced opacity.
QIcon icon(const QString& name, const QColor& tint);

// Draws the symbol into `target` (kept square, centred) in `tint`; nothing for an unknown name.
void paint(QPainter& painter, const QRectF& target, const QString& name, const QColor& tint);

} // namespace Symbols
} // namespace oskel
