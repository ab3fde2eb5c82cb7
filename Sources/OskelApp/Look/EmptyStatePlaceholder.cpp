/*
 * Built once in the constructor: equal stretches above and below centre the column vertically,
 * with 12 px between symbol and title and 6 px between title and description.
 */
#include "Look/EmptyStatePlaceholder.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SymbolMark.hpp"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace oskel {

EmptyStatePlaceholder::EmptyStatePlaceholder(const QString& symbol, const QString& title,
                                             const QString& description, QWidget* parent)
    : QWidget(parent), symbol_(new SymbolMark(symbol, 36, Palette::secondary, this)),
      title_(new QLabel(title, this)), description_(new QLabel(description, this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(symbol_, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    // Plain text keeps markup in a title or description from being read as rich text; word wrap
    // lets long lines break within the width.
    for (QLabel* label : {title_, description_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setWordWrap(true);
    }
    title_->setFont(pixelFont(font(), 17, QFont::DemiBold));
    description_->setFont(pixelFont(font(), 13));
    tintText(description_, [this] { return Palette::secondary(this); });
    column->addWidget(title_);
    column->addSpacing(6);
    column->addWidget(description_);
    column->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

} // namespace oskel
