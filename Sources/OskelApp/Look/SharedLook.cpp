/*
 * Shared drawing pieces: the accent button, the card surface, a drag region that moves its window,
 * pixel-sized fonts, and hooks that recolour widgets when SkinStore announces a new appearance.
 * Widgets that read colours while painting use repaintOnAppearance. Widgets that keep a colour in
 * their palette use followAppearance, which runs the colour step at once and again on each
 * appearance or palette change. It does this through a follower object parented to the widget, so
 * the hook dies with the widget. AccentButton holds its own font size and weight and reapplies
 * them whenever a font change moves them away.
 */
#include "Look/SharedLook.hpp"

#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWindow>

namespace oskel {

namespace {
// The gap between symbol and text, used only when both are present.
constexpr int symbolSpacing = 4;
} // namespace

AccentButton::AccentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    applyFont();
    repaintOnAppearance(this);
}

void AccentButton::setSmall(bool small) {
    if (small == small_) return;
    small_ = small;
    applyFont();
}

void AccentButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

void AccentButton::applyFont() {
    QFont f = font();
    f.setPixelSize(small_ ? 11 : 13);
    f.setWeight(QFont::Medium);
    setFont(f);
    // The focus ring radius follows the size, because radius() depends on small_.
    setFocusRingRadius(this, radius());
    updateGeometry();
    update();
}

// The symbol square is as tall as a line of text.
int AccentButton::symbolSide() const {
    return fontMetrics().height();
}

QSize AccentButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    int width = metrics.horizontalAdvance(text());
    // Example, regular size: text 40 px wide with a 16 px line and a symbol gives 40+16+4=60, plus
    // 2×12 padding, so 84 × 26.
    if (!symbol_.isEmpty()) width += symbolSide() + (text().isEmpty() ? 0 : symbolSpacing);
    const int horizontal = small_ ? 8 : 12, vertical = small_ ? 3 : 5;
    return {width + 2 * horizontal, metrics.height() + 2 * vertical};
}

void AccentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity covers the fill, the symbol and the text alike.
    if (isDown()) painter.setOpacity(0.8);

    QColor fill, foreground;
    if (isEnabled()) {
        fill = Palette::accent(this);
        foreground = Palette::onAccent(this);
    } else {
        // Primary text at 0.07 behind secondary text (primary at half strength) at 0.55.
        fill = foreground = palette().color(QPalette::Active, QPalette::WindowText);
        fill.setAlphaF(0.07f);
        foreground.setAlphaF(0.5f * 0.55f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), radius(), radius());

    const QFontMetrics metrics = fontMetrics();
    const int textWidth = metrics.horizontalAdvance(text());
    const int side = symbol_.isEmpty() ? 0 : symbolSide();
    const int gap = side && textWidth ? symbolSpacing : 0;
    // Centres the symbol-gap-text group. Example: width 84 with content 60 gives x = 12.
    int x = (width() - (side + gap + textWidth)) / 2;
    if (side) {
        Symbols::paint(painter, QRectF(x, (height() - side) / 2.0, side, side), symbol_, foreground);
        x += side + gap;
    }
    painter.setPen(foreground);
    painter.drawText(QRect(x, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     text());
}

bool AccentButton::hitButton(const QPoint& pos) const {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), radius(), radius());
    // Presses count only inside the rounded shape, so clicks in the corners outside the curve
    // miss. The half-pixel shift tests the centre of the pixel.
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void AccentButton::changeEvent(QEvent* event) {
    // The base class handles the event first. The FontChange test below reapplies only when the
    // size or weight differs. This ends the loop caused by applyFont's own setFont, which raises
    // another FontChange.
    QPushButton::changeEvent(event);
    // The font is ours whatever the application sets.
    if (event->type() == QEvent::FontChange &&
        (font().pixelSize() != (small_ ? 11 : 13) || font().weight() != QFont::Medium))
        applyFont();
}

GroupedSurface::GroupedSurface(QWidget* parent) : QWidget(parent) {
    repaintOnAppearance(this);
}

void GroupedSurface::paint(QPainter& painter, const QRectF& rect, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The 1 px stroke is centred on the edge of the shape, which sits half a pixel inside the rectangle.
    const QRectF shape = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Palette::hairline(widget), 1));
    painter.setBrush(Palette::surface(widget));
    painter.drawRoundedRect(shape, radius, radius);
    painter.restore();
}

void GroupedSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), this);
}

WindowDragArea::WindowDragArea(QWidget* parent) : QWidget(parent) {}

void WindowDragArea::mousePressEvent(QMouseEvent* event) {
    // Presses by other buttons go to QWidget's handling; only a left press can start a drag.
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    pressedAt_ = event->globalPosition();
    // Accepting the press makes this widget receive the move events that follow.
    event->accept();
}

void WindowDragArea::mouseMoveEvent(QMouseEvent* event) {
    // A move with no pending press, or with the left button no longer held, clears the pending
    // state and passes the event on.
    if (!pressedAt_ || !(event->buttons() & Qt::LeftButton)) {
        pressedAt_.reset();
        return QWidget::mouseMoveEvent(event);
    }
    event->accept();
    // Below the platform's drag distance the press stays pending.
    if ((event->globalPosition() - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before asking, so one drag makes one request.
    pressedAt_.reset();
    // When the window has no native handle yet, no move is started, but the signal is still
    // emitted.
    if (QWindow* handle = window()->windowHandle()) handle->startSystemMove();
    emit systemMoveRequested();
}

void WindowDragArea::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // A release before the drag distance is reached ends the pending press without moving the
    // window.
    pressedAt_.reset();
    event->accept();
}

QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight) {
    QFont f = base;
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

QFont fractionalPixelFont(const QFont& base, double pixels, QFont::Weight weight) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Falls back to 96 dpi when there is no screen.
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    QFont f = base;
    // Example: 10.5 px at 96 dpi gives 10.5 × 72 / 96 = 7.875 pt.
    f.setPointSizeF(pixels * 72.0 / dpi);
    f.setWeight(weight);
    return f;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    widget->setPalette(p);
}

namespace {

// Runs its widget's colour step at each change of the appearance and each change of the widget's own
// palette (a tree with a palette of its own, as the sound band's, changes nothing application-wide).
class AppearanceFollower final : public QObject {
public:
    AppearanceFollower(QWidget* widget, std::function<void()> apply)
        : QObject(widget), apply_(std::move(apply)) {
        // The filter sees the widget's own events, including its PaletteChange.
        widget->installEventFilter(this);
        connect(&SkinStore::shared(), &SkinStore::appearanceChanged, this, [this] { apply_(); });
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) apply_();
        // Returns false, so the widget still handles the palette change itself.
        return false;
    }

private:
    std::function<void()> apply_;
};

} // namespace

void followAppearance(QWidget* widget, std::function<void()> apply) {
    // apply runs once before the follower exists. The follower is parented to the widget and is
    // deleted with it, which ends both its filter and its connection.
    apply();
    new AppearanceFollower(widget, std::move(apply));
}

void repaintOnAppearance(QWidget* widget) {
    // The widget is the connection's context, so the connection drops when the widget is
    // destroyed. qOverload selects the update overload that takes no arguments.
    QObject::connect(&SkinStore::shared(), &SkinStore::appearanceChanged, widget,
                     qOverload<>(&QWidget::update));
}

void tintText(QWidget* label, std::function<QColor()> colour) {
    // colour is called again on each run, so the label always takes the current skin's value.
    followAppearance(label, [label, colour = std::move(colour)] { setTextColor(label, colour()); });
}

} // namespace oskel
