#pragma once

// Labels for text that is never markup: names, file names, the model's and a language model's words.

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace oskel {

// A label in the font it inherits from `parent`, at a size in pixels and a weight.
QLabel* plainLabel(const QString& text, int pixels, QWidget* parent, QFont::Weight weight = QFont::Normal);
// The same in `base` at that size and weight: for a label made before it goes into the widget whose font
// it takes.
QLabel* plainLabel(const QString& text, const QFont& base, int pixels, QFont::Weight weight = QFont::Normal,
                   QWidget* parent = nullptr);

} // namespace oskel
