// The chips' measuring and drawing.

#include "Insights/FlowChips.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QEvent>
#include <QPainter>
#include <algorithm>

namespace oskel {

namespace {
// Gap between neighbouring chips, in the row and in the column alike; padX and padY are the
// padding between a chip's edge and its text.
constexpr int spacing = 6;
constexpr int padX = 8;
constexpr int padY = 3;
} // namespace

// Height-for-width in the policy makes layouts ask heightForWidth, so the widget gets one chip's
// height as a row or the full column's height when it wraps.
FlowChips::FlowChips(QStringList items, QWidget* parent) : QWidget(parent), items_(std::move(items)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FlowChips::setItems(const QStringList& items) {
    // An equal list returns at once, so resetting the same items causes no relayout or repaint.
    if (items == items_) return;
    items_ = items;
    updateGeometry();
    update();
}

QFont FlowChips::chipFont() const {
    return pixelFont(font(), 11);
}

QSize FlowChips::chipSize(int index) const {
    const QFontMetrics metrics(chipFont());
    // The text advance plus the horizontal padding by the line height plus the vertical padding: a
    // 40 px label at a 14 px line height gives a 56 × 20 chip.
    return {metrics.horizontalAdvance(items_[index]) + 2 * padX, metrics.height() + 2 * padY};
}

int FlowChips::rowWidth() const {
    // The chip widths plus one spacing between each pair: chips of 56 and 40 px give 56 + 6 + 40 =
    // 102.
    int width = 0;
    for (int i = 0; i < items_.size(); ++i)
        width += chipSize(i).width() + (i > 0 ? spacing : 0);
    return width;
}

int FlowChips::columnWidth() const {
    int width = 0;
    for (int i = 0; i < items_.size(); ++i)
        width = std::max(width, chipSize(i).width());
    return width;
}

int FlowChips::columnHeight() const {
    if (items_.isEmpty()) return 0;
    // Every chip uses the same font, so the first chip's height stands for all of them.
    const int chip = chipSize(0).height();
    // For three 20 px chips: 3 × 20 + 2 × 6 = 72.
    return static_cast<int>(items_.size()) * chip + (static_cast<int>(items_.size()) - 1) * spacing;
}

bool FlowChips::fitsInRow(int width) const {
    return rowWidth() <= width;
}

int FlowChips::heightForWidth(int width) const {
    if (items_.isEmpty()) return 0;
    // At or above the row width this is one chip's height; any narrower width gets the whole
    // column.
    return fitsInRow(width) ? chipSize(0).height() : columnHeight();
}

QSize FlowChips::sizeHint() const {
    if (items_.isEmpty()) return {0, 0};
    return {rowWidth(), chipSize(0).height()};
}

// Narrower than the widest chip would cut it; the column is as narrow as the chips can go.
QSize FlowChips::minimumSizeHint() const {
    // With a single chip, the row and the column are the same, so heightForWidth gives one chip's
    // height either way.
    return {columnWidth(), heightForWidth(columnWidth())};
}

QRect FlowChips::chipRect(int index) const {
    // This uses the same test as heightForWidth, so the drawn layout matches the height the layout
    // was given.
    const bool row = fitsInRow(width());
    int x = 0;
    int y = 0;
    // Each chip's position is the sum of the chips before it, plus their spacing, along the one
    // axis in use.
    for (int i = 0; i < index; ++i) {
        const QSize size = chipSize(i);
        if (row)
            x += size.width() + spacing;
        else
            y += size.height() + spacing;
    }
    return {QPoint(x, y), chipSize(index)};
}

void FlowChips::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(chipFont());
    const QColor fill = Palette::text(this, 0.07);
    const QColor ink = Palette::text(this);
    for (int i = 0; i < items_.size(); ++i) {
        const QRectF rect = chipRect(i);
        // A radius of half the height turns the ends into full semicircles.
        const double radius = rect.height() / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect, radius, radius);
        painter.setPen(ink);
        painter.drawText(rect, Qt::AlignCenter, items_[i]);
    }
}

void FlowChips::changeEvent(QEvent* event) {
    // chipFont derives from font(), so a font change alters every chip's size: geometry and
    // painting are both redone.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        update();
    }
    // The base handler still runs for every event, FontChange included.
    QWidget::changeEvent(event);
}

} // namespace oskel
