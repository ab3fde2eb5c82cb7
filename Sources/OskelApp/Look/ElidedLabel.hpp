#pragma once

// A one-line label that elides its text to the width it gets.

#include <QColor>
#include <QWidget>

namespace oskel {

// One line of text cut to the width it gets, in the middle or at the end; it asks for its whole text's
// width but can be squeezed to nothing.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    // What is drawn at the current width.
    QString shownText() const;
    void setColor(const QColor& color);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Qt::TextElideMode mode_;
    QColor color_;
};

} // namespace oskel
