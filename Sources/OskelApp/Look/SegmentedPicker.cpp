/*
 * Lays out one checkable segment per title in a row where each segment gets an equal share of the
 * width, and paints a faint rounded fill behind the row. A click only emits picked with that
 * segment's index. Segment's empty nextCheckState stops the click from checking the segment, so
 * the checked look changes only when the owner calls setCurrent. setCurrent checks the matching
 * segment and unchecks the rest. Each segment draws its own raised box when it is checked, and
 * elides its title to fit its width.
 */
#include "Look/SegmentedPicker.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QHBoxLayout>
#include <QPainter>

namespace oskel {

namespace {

class Segment final : public QAbstractButton {
public:
    Segment(const QString& title, QWidget* parent) : QAbstractButton(parent) {
        setText(title);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setFont(pixelFont(font(), 12));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    QSize sizeHint() const override {
        // Wide enough for the title plus 8 px on each side. The height is pinned to pickerHeight,
        // so the row never grows taller.
        return {fontMetrics().horizontalAdvance(text()) + 16, SegmentedPicker::pickerHeight};
    }
    // An 8 px minimum lets a crowded row squeeze its segments; paintEvent then elides their
    // titles.
    QSize minimumSizeHint() const override { return {8, SegmentedPicker::pickerHeight}; }

protected:
    // Checked only through the picker's setCurrent: a click asks, the owner decides.
    void nextCheckState() override {}

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            // The 2 px inset lets the picker's fill show around the raised box. The further half
            // pixel centres the 1 px stroke on pixel edges.
            const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
            p.setPen(QPen(Palette::hairline(this), 1));
            p.setBrush(Palette::surface(this));
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        }
        QFont f = font();
        f.setWeight(isChecked() ? QFont::Medium : QFont::Normal);
        p.setFont(f);
        // Text alpha is 1.0 when checked, 0.75 when unchecked and 0.35 when disabled.
        p.setPen(Palette::text(this, isEnabled() ? (isChecked() ? 1.0 : 0.75) : 0.35));
        p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, width() - 6));
    }
};

} // namespace

SegmentedPicker::SegmentedPicker(const QStringList& titles, const QString& label, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < titles.size(); ++i) {
        auto* segment = new Segment(titles[i], this);
        // i is captured by value, so each lambda reports its own segment. It emits even when that
        // segment is already checked.
        connect(segment, &QAbstractButton::clicked, this, [this, i] { emit picked(i); });
        segments_.push_back(segment);
        row->addWidget(segment, 1);
    }
    setFixedHeight(pickerHeight);
}

void SegmentedPicker::setCurrent(int index) {
    // The index is stored as given. An index outside 0 to count()-1, such as -1, leaves every
    // segment unchecked.
    current_ = index;
    for (int i = 0; i < count(); ++i)
        segments_[static_cast<std::size_t>(i)]->setChecked(i == index);
}

void SegmentedPicker::setSegmentFont(const QFont& font) {
    for (QAbstractButton* segment : segments_)
        segment->setFont(font);
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The fill alpha is 0.1 on dark and 0.07 on light.
    p.setBrush(Palette::text(this, Palette::isDark(this) ? 0.1 : 0.07));
    p.drawRoundedRect(QRectF(rect()), 7, 7);
}

} // namespace oskel
