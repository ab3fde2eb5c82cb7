#include "Look/PlainLabel.hpp"

#include "Look/SharedLook.hpp"

#include <QLabel>

namespace oskel {

namespace {

// The format comes first, so the text is never looked at as possible rich text.
QLabel* plainTextLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

QLabel* plainLabel(const QString& text, int pixels, QWidget* parent, QFont::Weight weight) {
    QLabel* label = plainTextLabel(text, parent);
    label->setFont(pixelFont(label->font(), pixels, weight));
    return label;
}

QLabel* plainLabel(const QString& text, const QFont& base, int pixels, QFont::Weight weight,
                   QWidget* parent) {
    QLabel* label = plainTextLabel(text, parent);
    label->setFont(pixelFont(base, pixels, weight));
    return label;
}

} // namespace oskel
