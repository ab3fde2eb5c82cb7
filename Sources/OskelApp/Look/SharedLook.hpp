#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

class QPainter;

namespace oskel {

// `base` at a size in pixels and a weight: the views' sizes are logical pixels, never points.
QFont pixelFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal);
// The same for a fractional size (10.5): pixel sizes are whole, so it goes through points at the
// screen's logical resolution.
QFont fractionalPixelFont(const QFont& base, double pixels, QFont::Weight weight = QFont::Normal);
// The widget's text colour, through its palette. The colour stays through later palettes: call it from
// followAppearance, or with a colour that never changes.
void setTextColor(QWidget* widget, const QColor& color);

// The one way a widget keeps colours of its own: `apply` runs now and again after every change of the
// appearance (skin, light or dark, the followed desktop's scheme), once the new palette is in place, and
// after every change of the widget's own palette (a tree given a palette of its own), for as long as
// `widget` lives. Widgets that read their colours when painting need only repaintOnAppearance.
void followAppearance(QWidget* widget, std::function<void()> apply);
// `widget` repaints after every change of the appearance: for skinned colours read when painting, which a
// skin change alone may not repaint.
void repaintOnAppearance(QWidget* widget);
// The text colour of `label` taken from `colour`, now and after every change of the appearance.
void tintText(QWidget* label, std::function<QColor()> colour);

// The accent-filled button of the main actions: skinned fill and text, rounded corners, medium text.
// Small (for the small and mini control sizes): radius 5, 11 px text, paddings 8 × 3; regular: radius 6,
// 13 px text, paddings 12 × 5. Disabled it shows no accent at all; pressed it is drawn at 0.8 opacity.
class AccentButton : public QPushButton {
    Q_OBJECT

public:
    explicit AccentButton(const QString& text = {}, QWidget* parent = nullptr);

    bool isSmall() const { return small_; }
    void setSmall(bool small);

    // A symbol (Symbols) before the text, drawn in the text's colour.
    QString symbol() const { return symbol_; }
    void setSymbol(const QString& name);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    qreal radius() const { return small_ ? 5 : 6; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* event) override;

private:
    void applyFont();
    int symbolSide() const;

    bool small_ = false;
    QString symbol_;
};

// The card look: a rounded rectangle of radius 9 filled with the surface colour and outlined with the
// hairline colour (1 px). Lay the card's content out inside it.
class GroupedSurface : public QWidget {
    Q_OBJECT

public:
    explicit GroupedSurface(QWidget* parent = nullptr);

    static constexpr qreal radius = 9;
    // The same look in any rectangle, resolved for `widget`'s light or dark.
    static void paint(QPainter& painter, const QRectF& rect, const QWidget* widget);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A transparent region that moves its window when pressed and dragged on an empty part of it (children
// that take the press keep it). The move goes to the window manager only once the pointer has gone the
// platform's drag distance with the button held: one asked for on the press alone reaches it after a quick
// click's release, and the window would then follow the pointer until the next click.
class WindowDragArea : public QWidget {
    Q_OBJECT

public:
    explicit WindowDragArea(QWidget* parent = nullptr);

signals:
    // The window manager was asked to move the window.
    void systemMoveRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPointF> pressedAt_; // global, while a left press on the area may still become a drag
};

} // namespace oskel
