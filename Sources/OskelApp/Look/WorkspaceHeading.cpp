/*
 * Builds a page heading from two plain-text labels stacked vertically: a larger, tighter-spaced
 * title over a smaller, wrapping subtitle in the secondary colour. headedColumn puts such a
 * heading and an action widget in the top row of a new vertical layout on a page, and returns that
 * layout for the rest of the page.
 */
#include "Look/WorkspaceHeading.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace oskel {

namespace {
using Palette::secondary;
} // namespace

WorkspaceHeading::WorkspaceHeading(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), subtitle_(new QLabel(subtitle, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QFont titleFont = pixelFont(font(), 26, QFont::Medium);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    title_->setFont(titleFont);
    title_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(pixelFont(font(), 13));
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setWordWrap(true);
    // The tint is passed as a function of this widget rather than as a fixed colour.
    tintText(subtitle_, [this] { return secondary(this); });
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
    // A hidden label takes no space in the layout, so an empty subtitle leaves no 6-pixel gap
    // under the title.
    if (subtitle.isEmpty()) subtitle_->hide();
}

QString WorkspaceHeading::title() const {
    return title_->text();
}

QString WorkspaceHeading::subtitle() const {
    return subtitle_->text();
}

QVBoxLayout* headedColumn(QWidget* page, WorkspaceHeading* heading, QWidget* action) {
    // Installs the layout on page; Qt refuses to set a second layout on a widget that already has
    // one.
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    // With stretch 1 the heading takes all spare width, while the action (stretch 0) keeps its own
    // size, 12 pixels to the right.
    header->addWidget(heading, 1, Qt::AlignTop);
    header->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    header->addWidget(action, 0, Qt::AlignTop);
    column->addLayout(header);
    return column;
}

} // namespace oskel
