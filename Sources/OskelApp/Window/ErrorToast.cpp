/*
 * Shows the model's error message on a floating rounded card with a hand-drawn shadow. The
 * constructor builds a row of symbol, wrapping message and dismiss button, then listens to the
 * model's change signal. refresh() reads the message again, redraws both icons in the current
 * palette colours, shows or hides the widget, and emits messageChanged(). The dismiss button
 * clears the model's error, and that change comes back through the same signal to hide the toast.
 * The owner sizes it with sizeFor(), and paintEvent() draws the card inside a border of `shadow`
 * pixels on every side.
 */
#include "Window/ErrorToast.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Palette::secondary;

constexpr int toastPadding = 13;
constexpr int toastSpacing = 10;
constexpr qreal toastRadius = 10;

} // namespace

ErrorToast::ErrorToast(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), symbol_(new QLabel(this)), message_(new QLabel(this)),
      dismiss_(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    // The margins hold both the shadow ring and the card's padding, 8 + 13 = 21 px on each side,
    // so the content sits inside the painted card.
    const int m = shadow + toastPadding;
    layout->setContentsMargins(m, m, m, m);
    layout->setSpacing(toastSpacing);
    message_->setWordWrap(true);
    // Plain text, so a message that contains markup is shown as written and not interpreted.
    message_->setTextFormat(Qt::PlainText);
    message_->setFont(pixelFont(font(), 12));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dismiss_->setAutoRaise(true);
    dismiss_->setAccessibleName(QStringLiteral("Dismiss message"));
    dismiss_->setToolTip(QStringLiteral("Dismiss message"));
    dismiss_->setCursor(Qt::ArrowCursor);
    layout->addWidget(symbol_, 0, Qt::AlignVCenter);
    layout->addWidget(message_, 1, Qt::AlignVCenter);
    layout->addWidget(dismiss_, 0, Qt::AlignVCenter);
    // The timer is the model's: clearError() stops it, so it never clears a later message.
    connect(dismiss_, &QToolButton::clicked, this, [this] { model_.clearError(); });
    // Only changes to the error message redraw the toast; every other property the model announces
    // is ignored here.
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        if (prop == static_cast<int>(Prop::errorMessage)) refresh();
    });
    followAppearance(this, [this] { refresh(); });
}

QString ErrorToast::message() const {
    // An empty QString when the model holds no message.
    return model_.errorMessage() ? QString::fromStdString(*model_.errorMessage()) : QString();
}

void ErrorToast::refresh() {
    // Both icons are scaled to the message font's line height, so they follow the font size.
    const int side = message_->fontMetrics().height();
    const QColor text = palette().color(QPalette::Active, QPalette::WindowText);
    symbol_->setPixmap(Symbols::icon(QStringLiteral("exclamationmark.circle"), text).pixmap(side, side));
    dismiss_->setIcon(Symbols::icon(QStringLiteral("xmark"), secondary(this)));
    // The dismiss icon is drawn 2 px smaller than the symbol.
    dismiss_->setIconSize(QSize(side - 2, side - 2));
    message_->setText(message());
    // Hidden while the model has no message, so the toast exists on screen only while there is an
    // error.
    setVisible(model_.errorMessage().has_value());
    emit messageChanged();
}

QSize ErrorToast::sizeFor(int available) const {
    const auto* layout = this->layout();
    const QMargins margins = layout->contentsMargins();
    // Everything except the message text: the margins, the two icons and the two gaps between the
    // three items.
    const int fixedParts = margins.left() + margins.right() + symbol_->sizeHint().width() +
                           dismiss_->sizeHint().width() + 2 * toastSpacing;
    // The +2 leaves a little slack so the label doesn't wrap a line that only just fits.
    const int natural = fixedParts + message_->fontMetrics().horizontalAdvance(message_->text()) + 2;
    // The result is clamped to [fixedParts + 40, available] but never exceeds the natural width.
    // For example, with fixedParts 100 and a natural width of 500, an available width of 300 gives
    // 300, while an available width of 60 still gives 140.
    const int width = std::max(std::min(available, natural), fixedParts + 40);
    // The height comes from the layout at that width, so a message that wraps makes the card
    // taller.
    return {width, layout->heightForWidth(width)};
}

void ErrorToast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(shadow, shadow, -shadow, -shadow);
    // A soft black shadow (0.33 at the edge, fading over 8 px): rings of falling strength.
    painter.setPen(Qt::NoPen);
    // Rings are drawn from the outermost inward, and each one covers the smaller ones, so their
    // alpha adds up toward the card. With shadow 8, the ring at i = 8 gets alpha 0, and the ring
    // at i = 1 has fade 8/9 and gets alpha 16.
    for (int i = shadow; i >= 1; --i) {
        const double fade = 1.0 - static_cast<double>(i) / (shadow + 1);
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * 0.33 * fade * fade / 4)));
        painter.drawRoundedRect(card.adjusted(-i, -i, i, i), toastRadius + i, toastRadius + i);
    }
    // Widgets have no blur behind them: the surface colour, slightly translucent, stands for the material.
    QColor fill = Palette::surface(this);
    fill.setAlphaF(0.94f);
    painter.setBrush(fill);
    painter.drawRoundedRect(card, toastRadius, toastRadius);
}

} // namespace oskel
