/*
 * Keeps QProgressBar's value current at once while holding back the repaint it would do inside
 * setValue or setRange. Every change goes through quietly. setFraction then asks for update() only
 * when the drawn picture would differ, comparing filled lengths in device pixels and the two ends.
 * paints_ counts paint events so that this can be observed.
 */
#include "Look/ProgressLine.hpp"

#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

namespace oskel {

ProgressLine::ProgressLine(QWidget* parent) : QProgressBar(parent) {
    setRange(0, steps);
    setTextVisible(false);
}

template <typename Change> void ProgressLine::quietly(Change change) {
    // What setUpdatesEnabled(false) sets, without the update() that re-enabling always asks for; the bar
    // has no children to pass it on to.
    const bool held = testAttribute(Qt::WA_UpdatesDisabled);
    // The earlier state is restored rather than cleared, so a bar that was already held stays
    // held.
    setAttribute(Qt::WA_UpdatesDisabled, true);
    change();
    setAttribute(Qt::WA_UpdatesDisabled, held);
}

int ProgressLine::filledLength(int value) const {
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    // The contents length in device pixels, rounded up. For example, 200 px at ratio 2 gives 400;
    // value 500 of 1000 then fills 200.
    const double length = std::ceil((orientation() == Qt::Horizontal ? contents.width() : contents.height()) *
                                    devicePixelRatioF());
    // At least 1, so the indeterminate range 0 … 0 never divides by zero.
    const qint64 total = std::max<qint64>(1, qint64(maximum()) - minimum());
    const qint64 done = std::max<qint64>(qint64(value) - minimum(), 0);
    return static_cast<int>(static_cast<qint64>(length) * done / total);
}

void ProgressLine::setFraction(double fraction) {
    // NaN fails `> 0` and becomes 0.
    const double f = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    const int value = static_cast<int>(std::lround(f * steps));
    // After setIndeterminate the range is 0 … 0, so this is false, the early return is skipped and
    // the range is restored below.
    const bool determinate = minimum() == 0 && maximum() == steps;
    if (determinate && value == this->value()) return;
    // The ends are drawn apart from the length (an empty bar draws no chunk at all).
    const bool seen = !determinate || filledLength(value) != filledLength(this->value()) ||
                      (value == 0) != (this->value() <= 0) || (value == steps) != (this->value() == steps);
    quietly([&] {
        setRange(0, steps);
        setValue(value);
    });
    if (seen) update();
}

void ProgressLine::setIndeterminate() {
    // Already indeterminate: nothing to change or paint.
    if (minimum() == 0 && maximum() == 0) return;
    quietly([&] { setRange(0, 0); });
    update();
}

void ProgressLine::paintEvent(QPaintEvent* event) {
    ++paints_;
    QProgressBar::paintEvent(event);
}

} // namespace oskel
