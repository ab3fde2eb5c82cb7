#pragma once

// What an empty list shows instead of itself: a symbol, a title and a line saying how to fill it.

#include <QWidget>

class QLabel;

namespace oskel {

class SymbolMark;

// A centred column: the symbol at 36 px in the secondary colour, the title at 17 px semibold and the
// description at 13 px in the secondary colour, wrapped. Texts are shown as plain text.
class EmptyStatePlaceholder : public QWidget {
    Q_OBJECT

public:
    EmptyStatePlaceholder(const QString& symbol, const QString& title, const QString& description,
                          QWidget* parent = nullptr);

    SymbolMark* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }

private:
    SymbolMark* symbol_;
    QLabel* title_;
    QLabel* description_;
};

} // namespace oskel
