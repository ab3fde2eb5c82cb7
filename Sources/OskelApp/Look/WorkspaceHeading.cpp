#include "Look/WorkspaceHeading.hpp"

#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"

#include <QEvent>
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
    tintText(subtitle_, [this] { return secondary(this); });
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
    if (subtitle.isEmpty()) subtitle_->hide();
}

QString WorkspaceHeading::title() const {
    return title_->text();
}

QString WorkspaceHeading::subtitle() const {
    return subtitle_->text();
}

} // namespace oskel
