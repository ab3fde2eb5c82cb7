/*
 * A slider row that edits one field of the model's sound settings, picked by a pointer to member.
 * The model drives the row through follow(), which sets slider and value label with the slider's
 * signals blocked. The user drives it through the slider's valueChanged, which reaches write() and
 * hands a full settings copy back to the model. The model's change signal for the sound property
 * then calls follow() again, which settles the label without writing back.
 */
#include "Enhance/SoundControl.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <cmath>

namespace oskel {

PercentSlider::PercentSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // Hundredths of a percent: 0...10000 covers 0...100.
    setRange(0, 100 * scale);
    // An arrow key moves one whole percent; Page Up and Page Down move ten.
    setSingleStep(scale);
    setPageStep(10 * scale);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MacSmallSize);
}

bool PercentSlider::event(QEvent* event) {
    // A focused slider keeps its keys, whatever window shortcut uses them.
    if (event->type() == QEvent::ShortcutOverride) {
        // The static cast is safe only because ShortcutOverride events are key events.
        auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
            // Only bare keys are claimed, so a shortcut with Command, Shift or similar on an arrow
            // still reaches the window.
            if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
                // Accepting the override makes Qt deliver the key to the slider as an ordinary key
                // press instead of firing the shortcut.
                event->accept();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QSlider::event(event);
}

SoundControl::SoundControl(OskelModel& model, const QString& title, const QString& hint, Key key,
                           bool showsHint, QWidget* parent)
    : QWidget(parent), model_(model), key_(key), showsHint_(showsHint), title_(new QLabel(title, this)),
      value_(new QLabel(this)), hint_(new QLabel(hint, this)), slider_(new PercentSlider(this)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 11, 0, 11);
    stack->setSpacing(5);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    title_->setFont(pixelFont(font(), 12));
    // The desktop fonts' digits are already of one width, so the value does not jitter while dragging.
    value_->setFont(pixelFont(font(), 11));
    // A fixed width keeps the title from shifting as the value grows from "0%" to "100%".
    value_->setFixedWidth(35);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    hint_->setFont(pixelFont(font(), 11));
    // A hint longer than the column goes on to a second line rather than being cut.
    hint_->setWordWrap(true);
    line->addWidget(title_, 0, Qt::AlignVCenter);
    line->addStretch(1);
    line->addWidget(value_, 0, Qt::AlignVCenter);
    stack->addLayout(line);
    stack->addWidget(hint_);
    stack->addWidget(slider_);
    slider_->setAccessibleName(title);
    hint_->setVisible(showsHint_);
    followAppearance(this, [this] { recolor(); });
    // Fills slider and label from the model before the valueChanged connection exists, so this
    // first fill cannot write.
    follow();

    connect(slider_, &QSlider::valueChanged, this, &SoundControl::write);
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (static_cast<OskelModel::Prop>(prop) == OskelModel::Prop::sound) follow();
    });
}

void SoundControl::setShowsHint(bool shows) {
    showsHint_ = shows;
    hint_->setVisible(shows);
}

QString SoundControl::valueText(double percent) {
    // llround on the whole percent: 64.5 becomes 65, 64.49 becomes 64.
    return QString::number(static_cast<long long>(std::llround(percent))) + QLatin1Char('%');
}

void SoundControl::follow() {
    const double value = model_.sound().*key_;
    // Set from the model, the slider must never write back: a rounded value would turn a preset into
    // "Custom" and be saved.
    const QSignalBlocker quiet(slider_);
    // For example, 64.537 times 100 rounds to 6454.
    slider_->setValue(static_cast<int>(std::lround(value * PercentSlider::scale)));
    value_->setText(valueText(value));
}

void SoundControl::write(int hundredths) {
    SoundSettings settings = model_.sound();
    // The inverse of follow's scaling: 6454 becomes 64.54, so values finer than a hundredth are
    // lost only when the user moves the slider.
    settings.*key_ = static_cast<double>(hundredths) / PercentSlider::scale;
    model_.setSound(settings);
}

void SoundControl::recolor() {
    for (QLabel* label : {value_, hint_}) setTextColor(label, Palette::secondary(this));
}

} // namespace oskel
