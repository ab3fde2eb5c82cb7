#include "Insights/InsightNote.hpp"

#include "Look/BusySpinner.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SymbolMark.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

namespace oskel {

InsightNote::InsightNote(const QString& text, bool working, bool warning, QWidget* parent)
    : QWidget(parent), working_(working), warning_(warning), spinner_(new BusySpinner(this)),
      mark_(new SymbolMark(QStringLiteral("exclamationmark.triangle"), 14, Palette::warningText, this)),
      label_(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // File names and language-model answers land here: never read as markup.
    label_->setTextFormat(Qt::PlainText);
    QSizePolicy wide(QSizePolicy::Expanding, QSizePolicy::Preferred);
    wide.setHeightForWidth(true); // its height follows the width it gets
    label_->setSizePolicy(wide);
    label_->setWordWrap(true);
    label_->setFont(pixelFont(font(), 12));
    label_->setText(text);
    tintText(label_, [this] { return Palette::secondary(this); });
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addWidget(mark_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    showFlags();
}

QString InsightNote::text() const {
    return label_->text();
}

void InsightNote::setText(const QString& text) {
    label_->setText(text);
}

void InsightNote::setWorking(bool working) {
    working_ = working;
    showFlags();
}

void InsightNote::setWarning(bool warning) {
    warning_ = warning;
    showFlags();
}

void InsightNote::showFlags() {
    // setVisible rather than show(): a note not yet on screen must not show its parts as windows.
    spinner_->setVisible(working_);
    mark_->setVisible(!working_ && warning_);
}

} // namespace oskel
