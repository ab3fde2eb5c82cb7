/*
 * Fills its whole 1 px height with the active text colour at 12% alpha, so it follows light and
 * dark palettes.
 */
#include "Look/Divider.hpp"

#include <QPainter>

namespace oskel {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor line = palette().color(QPalette::Active, QPalette::WindowText);
    line.setAlphaF(0.12f);
    painter.fillRect(rect(), line);
}

} // namespace oskel
