/*
 * A FileListCard stacks rows in a column with no margins or spacing, a Divider before each row but
 * the first; a FileListRow lays out a symbol, a column of name and detail that takes the spare
 * width, any extra buttons and the remove button last.
 */
#include "Look/FileList.hpp"

#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/Palette.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

FileListCard::FileListCard(QWidget* parent) : GroupedSurface(parent), stack_(new QVBoxLayout(this)) {
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
}

void FileListCard::addRow(QWidget* row) {
    // The post-increment tests the count before this row: the first row gets no divider, so n rows
    // give n - 1 dividers.
    if (rows_++ > 0) {
        stack_->addWidget(new Divider(this));
        ++dividers_;
    }
    row->setParent(this);
    stack_->addWidget(row);
}

FileListRow::FileListRow(const QString& symbol, const QString& name, QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), texts_(new QVBoxLayout),
      name_(new ElidedLabel(Qt::ElideMiddle, this)), detail_(new QLabel(this)),
      remove_(new QToolButton(this)) {
    row_->setContentsMargins(17, 17, 17, 17);
    row_->setSpacing(12);
    row_->addWidget(new SymbolMark(symbol, 18, Palette::accent, this), 0, Qt::AlignVCenter);

    texts_->setContentsMargins(0, 0, 0, 0);
    texts_->setSpacing(3);
    name_->setFont(pixelFont(font(), 12, QFont::Medium));
    name_->setText(name);
    detail_->setFont(pixelFont(font(), 11));
    detail_->setTextFormat(Qt::PlainText);
    texts_->addWidget(name_);
    texts_->addWidget(detail_);
    // The texts give way to the buttons: a long name is cut, never the buttons.
    row_->addLayout(texts_, 1);

    remove_->setAutoRaise(true);
    remove_->setIconSize(QSize(12, 12));
    row_->addWidget(remove_, 0, Qt::AlignVCenter);
    followAppearance(this, [this] {
        setTextColor(detail_, Palette::secondary(this));
        remove_->setIcon(Symbols::icon(QStringLiteral("xmark"), Palette::text(this)));
    });
}

void FileListRow::addButton(QWidget* button) {
    // Inserting at remove_'s index puts each new button just before it, so buttons keep the order
    // they were added in and remove stays last.
    row_->insertWidget(row_->indexOf(remove_), button, 0, Qt::AlignVCenter);
}

} // namespace oskel
