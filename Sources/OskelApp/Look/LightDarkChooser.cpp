/*
 * A segmented control for the light and dark look: the chooser lays out one checkable segment per
 * AppearanceMode in a padded row over a rounded track. A click on a segment calls the chooser's
 * callback with that segment's mode. The owner shows the current choice through setSelection,
 * which checks the matching segment and unchecks the rest. An accessibility factory, installed the
 * first time a chooser is built, presents the chooser as a group and each segment as a radio
 * button.
 */
#include "Look/LightDarkChooser.hpp"

#include "Look/CheckableAccessible.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>

namespace oskel {

namespace {

// The track shows trackPadding px round the segments and segmentSpacing px between them;
// verticalPadding goes above and below each segment's text.
constexpr int trackPadding = 2;
constexpr int segmentSpacing = 2;
constexpr int verticalPadding = 4;

// Qt asks this for each object by class name; null for any other class leaves it to other
// factories or the default.
QAccessibleInterface* chooserFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("oskel::LightDarkSegment"))
        return new CheckableAccessible(widget, QAccessible::RadioButton);
    if (className == QLatin1String("oskel::LightDarkChooser"))
        return new QAccessibleWidget(widget, QAccessible::Grouping, QStringLiteral("Light and dark"));
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- LightDarkSegment

LightDarkSegment::LightDarkSegment(AppearanceMode mode, QWidget* parent)
    : QAbstractButton(parent), mode_(mode) {
    setText(LightDarkChooser::titleOf(mode));
    setCheckable(true);
    // Tab focus only, so a click leaves no focus for Space to press again; the ring's 5 px corners
    // match the painted segment.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusRingRadius(this, 5);
}

QSize LightDarkSegment::sizeHint() const {
    // Sized for the medium weight, so selecting a segment never makes the row grow.
    const QFontMetrics metrics(pixelFont(font(), 11, QFont::Medium));
    // For example, a text advance of 40 px and a line height of 14 px give 48 × 22.
    return {metrics.horizontalAdvance(text()) + 8, metrics.height() + 2 * verticalPadding};
}

void LightDarkSegment::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const QRectF shape(rect());
    if (selected) {
        // The shadow: a line of black half a pixel below the segment's edge, no blur.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 31));
        // The shadow is shifted half a pixel down, and the surface above it stops half a pixel
        // short, so a half-pixel sliver shows along the bottom edge.
        painter.drawRoundedRect(shape.adjusted(0, 0.5, 0, 0.5), 5, 5);
        painter.setBrush(Palette::surface(this));
        painter.drawRoundedRect(shape.adjusted(0, 0, 0, -0.5), 5, 5);
    }
    painter.setFont(pixelFont(font(), 11, selected ? QFont::Medium : QFont::Normal));
    painter.setPen(selected ? Palette::text(this) : Palette::secondary(this));
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void LightDarkSegment::keyPressEvent(QKeyEvent* event) {
    // Return and Enter press the segment, as Space does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// ---------------------------------------------------------------- LightDarkChooser

LightDarkChooser::LightDarkChooser(std::function<void(AppearanceMode)> choose, QWidget* parent)
    : QWidget(parent), choose_(std::move(choose)) {
    // The function-local static runs the install once per process, however many choosers are made.
    static const bool installed = [] {
        QAccessible::installFactory(chooserFactory);
        return true;
    }();
    (void)installed;
    setAccessibleName(QStringLiteral("Light and dark"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(trackPadding, trackPadding, trackPadding, trackPadding);
    row->setSpacing(segmentSpacing);
    std::size_t i = 0;
    for (AppearanceMode mode : allCases<AppearanceMode>()) {
        auto* segment = new LightDarkSegment(mode, this);
        segments_[i++] = segment;
        row->addWidget(segment, 1);
        // Each connection carries its own mode; an empty callback is skipped.
        connect(segment, &QAbstractButton::clicked, this, [this, mode] {
            if (choose_) choose_(mode);
        });
    }
    // Checks the segment for the initial selection_.
    setSelection(selection_);
}

void LightDarkChooser::setSelection(AppearanceMode mode) {
    selection_ = mode;
    for (LightDarkSegment* segment : segments_) {
        // The blocker keeps setChecked from emitting toggled signals while the choice is set from
        // code.
        const QSignalBlocker quiet(segment);
        segment->setChecked(segment->mode() == mode);
        segment->update();
    }
}

LightDarkSegment* LightDarkChooser::segment(AppearanceMode mode) const {
    for (LightDarkSegment* segment : segments_)
        if (segment->mode() == mode) return segment;
    return nullptr;
}

QString LightDarkChooser::titleOf(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::followMac:
        return QStringLiteral("Follow system");
    case AppearanceMode::light:
        return QStringLiteral("Light");
    case AppearanceMode::dark:
        return QStringLiteral("Dark");
    }
    // Reached only for a value outside the three listed cases.
    return {};
}

void LightDarkChooser::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The track's 7 px corners are the segments' 5 px plus the 2 px padding, so the two outlines
    // run parallel.
    painter.setBrush(Palette::text(this, 0.07));
    painter.drawRoundedRect(QRectF(rect()), 7, 7);
}

} // namespace oskel
