/*
 * A fixed square widget that paints one named symbol centred in itself. It asks the tint function
 * for the colour at every paint, and repaints whenever SkinStore announces a new appearance.
 */
#include "Look/SymbolMark.hpp"

#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"

#include <QPainter>

namespace oskel {

SymbolMark::SymbolMark(QString name, int side, Tint tint, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), side_(side), tint_(std::move(tint)) {
    setFixedSize(side, side);
    repaintOnAppearance(this);
}

void SymbolMark::setName(const QString& name) {
    if (name == name_) return;
    name_ = name;
    update();
}

void SymbolMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box((width() - side_) / 2.0, (height() - side_) / 2.0, side_, side_);
    Symbols::paint(painter, box, name_, tint());
}

} // namespace oskel
