#include "Look/AllClearLine.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SymbolMark.hpp"

#include <QHBoxLayout>
#include <QLabel>

namespace oskel {

AllClearLine::AllClearLine(const QString& text, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text, this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* check = new SymbolMark(QStringLiteral("checkmark.circle"), 13, Palette::accent, this);
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    label_->setFont(pixelFont(font(), 12));
    // The line's own palette, not the label's: the label keeps the accent it was given.
    tintText(label_, [this] { return Palette::accent(this); });
    row->addWidget(check, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1);
}

} // namespace oskel
