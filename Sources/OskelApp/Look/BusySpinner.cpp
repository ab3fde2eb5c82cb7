/*
 * Turns an arc while shown: showEvent starts the timer, hideEvent stops it, timerEvent moves
 * angle_ on and asks for a repaint, and paintEvent draws a 270-degree arc from that angle in the
 * secondary colour.
 */
#include "Look/BusySpinner.hpp"

#include "Look/Palette.hpp"

#include <QPainter>
#include <QTimerEvent>

namespace oskel {

namespace {
// Degrees per frame: about one turn a second.
constexpr int step = 12;
} // namespace

BusySpinner::BusySpinner(QWidget* parent, int side) : QWidget(parent), side_(side) {
    setFixedSize(side, side);
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start(frameMilliseconds, Qt::PreciseTimer, this);
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void BusySpinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
    // Wraps within 0 to 359: 348 + 12 gives 0.
    angle_ = (angle_ + step) % 360;
    update();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // For the small side of 16: a 2 px pen, an inset of 1 + 1 = 2, so the arc's box is 12 px and
    // its stroke stays inside the square.
    const qreal pen = side_ / 8.0;
    const qreal inset = pen / 2 + side_ / 16.0;
    const QRectF box = QRectF((width() - side_) / 2.0, (height() - side_) / 2.0, side_, side_)
                           .adjusted(inset, inset, -inset, -inset);
    painter.setPen(QPen(Palette::secondary(this), pen, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

} // namespace oskel
