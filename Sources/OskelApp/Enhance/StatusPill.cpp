/*
 * Turns the open recording's phase, plus whether the settings changed, into a Content and paints
 * it in one line. content() is a static pure mapping. setState stores its result, shows the child
 * BusySpinner only for loading, and asks for new geometry because the width follows the text.
 * sizeHint and paintEvent share one layout: an optional symbol square the height of the font, a 4
 * px gap, then the text.
 */
#include "Enhance/StatusPill.hpp"

#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"

#include <QPainter>
#include <cmath>

namespace oskel {

using Palette::secondary;

// Example: ready with changes gives orange "Playing your previous settings"; ready without changes
// gives accent "Preview ready"; empty gives no text, symbol or spinner.
StatusPill::Content StatusPill::content(const Phase& phase, bool hasChanges) {
    switch (phase.kind) {
    case Phase::Kind::empty:
        return {};
    case Phase::Kind::loading:
        return {{}, {}, Tone::secondary, true};
    case Phase::Kind::original:
        return {QStringLiteral("Not cleaned yet"), QStringLiteral("circle"), Tone::secondary, false};
    case Phase::Kind::ready:
        if (hasChanges)
            return {QStringLiteral("Playing your previous settings"), QStringLiteral("circle.fill"), Tone::orange,
                    false};
        return {QStringLiteral("Preview ready"), QStringLiteral("checkmark.circle"), Tone::accent, false};
    case Phase::Kind::cleaning: {
        // Truncated, so 99.9 % still reads 99 % until the result is there.
        const double percent = std::isfinite(phase.progress) ? std::trunc(phase.progress * 100) : 0;
        return {QString::number(static_cast<long long>(percent)) + QLatin1Char('%'), {}, Tone::accent, false};
    }
    }
    // This is reached only for a kind value that none of the cases above handles.
    return {};
}

StatusPill::StatusPill(QWidget* parent) : QWidget(parent), spinner_(new BusySpinner(this)) {
    setFont(pixelFont(font(), 11));
    spinner_->setVisible(false);
    repaintOnAppearance(this);
}

void StatusPill::setState(const Phase& phase, bool hasChanges) {
    content_ = content(phase, hasChanges);
    spinner_->setVisible(content_.spinner);
    // sizeHint depends on the content, so the layout has to be told before the repaint.
    updateGeometry();
    update();
}

QSize StatusPill::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // The spinner is 16 px wide and at least 16 px tall, even with a smaller font.
    if (content_.spinner) return {16, std::max(16, metrics.height())};
    if (content_.text.isEmpty()) return {0, metrics.height()};
    // Example: font height 14 and text advance 80 give 14 + 4 + 80 = 98 px; with no symbol it is
    // 80.
    const int symbol = content_.symbol.isEmpty() ? 0 : metrics.height() + 4;
    return {symbol + metrics.horizontalAdvance(content_.text), metrics.height()};
}

void StatusPill::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The spinner is kept at the left edge and centred vertically on each resize.
    spinner_->move(0, (height() - spinner_->height()) / 2);
}

void StatusPill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = content_.tone == Tone::accent   ? Palette::accent(this)
                         : content_.tone == Tone::orange ? Palette::warningText(this)
                                                         : secondary(this);
    // While the spinner shows, nothing is painted here; the child draws itself.
    if (content_.spinner) return;
    int x = 0;
    const int side = fontMetrics().height();
    if (!content_.symbol.isEmpty()) {
        // The symbol square is inset by 1 px on each side so the symbol clears the row's edges.
        Symbols::paint(painter, QRectF(0, (height() - side) / 2.0, side, side).adjusted(1, 1, -1, -1),
                       content_.symbol, color);
        x += side + 4;
    }
    painter.setPen(color);
    painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, content_.text);
}

} // namespace oskel
