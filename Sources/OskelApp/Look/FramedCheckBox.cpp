/*
 * Paints the check box as the style does, then draws its own 1 px frame on the indicator, in a
 * colour mixed from text and window until it stands out against both the window and the base.
 */
#include "Look/FramedCheckBox.hpp"

#include "View/Skins.hpp"

#include <QPainter>
#include <QStyleOptionButton>

namespace oskel {

namespace {

RGB rgbOf(const QColor& c) {
    return RGB(c.redF(), c.greenF(), c.blueF());
}

} // namespace

FramedCheckBox::FramedCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

QColor FramedCheckBox::frameColor(const QPalette& palette) {
    const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    QColor mixed = text;
    // Raises the text's share from 30% in 2% steps and stops at the first mix that contrasts
    // enough with both backgrounds; if none does, the loop ends on 100%, the text colour itself.
    for (int percent = 30; percent <= 100; percent += 2) {
        const float a = static_cast<float>(percent) / 100.0f;
        mixed = QColor::fromRgbF(text.redF() * a + window.redF() * (1 - a),
                                 text.greenF() * a + window.greenF() * (1 - a),
                                 text.blueF() * a + window.blueF() * (1 - a));
        // A little above 3 : 1, so the frame keeps it once drawn in 8-bit colour.
        if (RGB::contrast(rgbOf(mixed), rgbOf(window)) >= 3.2 &&
            RGB::contrast(rgbOf(mixed), rgbOf(base)) >= 3.2)
            break;
    }
    return mixed;
}

void FramedCheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    // As Fusion draws it: a 1 px line on the pixels just inside the indicator's edge.
    painter.setRenderHint(QPainter::Antialiasing);
    QColor frame = frameColor(palette());
    if (!isEnabled()) frame.setAlphaF(0.5f);
    painter.setPen(QPen(frame, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the antialiased 1 px line on the indicator's edge pixels instead
    // of spreading it over two.
    painter.drawRect(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace oskel
