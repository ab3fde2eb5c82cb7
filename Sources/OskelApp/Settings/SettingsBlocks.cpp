#include "Settings/SettingsBlocks.hpp"

#include "Look/CheckableAccessible.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace oskel {

namespace {

// Screen readers hear the switch as the check box it behaves as.
QAccessibleInterface* switchFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("oskel::SettingsSwitch") && object && object->isWidgetType())
        return new CheckableAccessible(static_cast<QWidget*>(object), QAccessible::CheckBox);
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- SettingsLabel

SettingsLabel::SettingsLabel(const QString& text, int pixels, QFont::Weight weight, Tone tone,
                             QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
    setTextFormat(Qt::PlainText);
    setFont(pixelFont(font(), pixels, weight));
    followAppearance(this, [this] { applyColor(); });
}

void SettingsLabel::setTone(Tone tone) {
    tone_ = tone;
    applyColor();
}

void SettingsLabel::applyColor() {
    switch (tone_) {
    case Tone::primary:
        setTextColor(this, Palette::text(parentWidget() ? parentWidget() : this));
        break;
    case Tone::secondary:
        setTextColor(this, Palette::secondary(parentWidget() ? parentWidget() : this));
        break;
    case Tone::accent:
        setTextColor(this, Palette::accent(this));
        break;
    case Tone::warning:
        setTextColor(this, Palette::warningText(this));
        break;
    }
}

void SettingsLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The tone is worked out from the parent's colours.
    if (event->type() == QEvent::ParentChange) {
        const QSignalBlocker guard(this);
        applyColor();
    }
}

// ---------------------------------------------------------------- SettingsGroup

SettingsGroup::SettingsGroup(const QString& title, QWidget* parent)
    : QWidget(parent), card_(new GroupedSurface(this)), rows_(new QVBoxLayout(card_)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    if (!title.isEmpty()) {
        title_ = new SettingsLabel(title, 11, QFont::DemiBold, SettingsLabel::Tone::secondary, this);
        title_->setContentsMargins(4, 0, 0, 0);
        stack->addWidget(title_);
    }
    // The rows bring their own space above and below.
    rows_->setContentsMargins(16, 0, 16, 0);
    rows_->setSpacing(0);
    card_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stack->addWidget(card_);
}

void SettingsGroup::addRow(QWidget* row) {
    rows_->addWidget(row);
}

void SettingsGroup::insertRow(int index, QWidget* row) {
    rows_->insertWidget(index, row);
}

// ---------------------------------------------------------------- SettingsRow

SettingsRow::SettingsRow(const QString& title, const QString& help, QWidget* control, QWidget* parent)
    : QWidget(parent), title_(new SettingsLabel(title, 13)),
      help_(new SettingsLabel(help, 11, QFont::Normal, SettingsLabel::Tone::secondary)), control_(control) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 12, 0, 12);
    row->setSpacing(16);
    auto* text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(3);
    // Wrapping labels report a height for their width; their size policy is left as wrapping sets it,
    // since replacing it drops that and the label asks for the height of its guessed, narrower shape.
    title_->setWordWrap(true);
    help_->setWordWrap(true);
    // Any height the row gets beyond its text goes above and below it, never between title and help.
    text->addStretch(1);
    text->addWidget(title_);
    text->addWidget(help_);
    text->addStretch(1);
    // Only hidden here, never shown: shown before the row takes it in, the label would open as a window of
    // its own for a moment and take the focus from the main window.
    if (help.isEmpty()) help_->hide();
    row->addLayout(text, 1);
    // The flexible space of at least 12 px, of which the spacing gives 16 already.
    if (control_) row->addWidget(control_, 0, Qt::AlignVCenter | Qt::AlignRight);
    title_->setParent(this);
    help_->setParent(this);
}

QString SettingsRow::title() const {
    return title_->text();
}

QString SettingsRow::help() const {
    return help_->text();
}

void SettingsRow::setTitle(const QString& title) {
    title_->setText(title);
}

void SettingsRow::setHelp(const QString& help) {
    help_->setText(help);
    help_->setVisible(!help.isEmpty());
}

// ---------------------------------------------------------------- SettingsSwitch

SettingsSwitch::SettingsSwitch(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(switchFactory);
        return true;
    }();
    (void)installed;
    setCheckable(true);
    setAccessibleName(title);
    setToolTip({});
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusRingRadius(this, focusRingRound);
}

void SettingsSwitch::follow(bool on) {
    const QSignalBlocker quiet(this);
    setChecked(on);
}

void SettingsSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? Palette::accent(this) : Palette::text(this, 0.18);
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.45f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // The knob, white in light and dark, at the end the switch points to.
    const qreal knob = track.height() - 3;
    const qreal x = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    painter.setBrush(QColor(255, 255, 255, isEnabled() ? 255 : 190));
    painter.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
}

} // namespace oskel
