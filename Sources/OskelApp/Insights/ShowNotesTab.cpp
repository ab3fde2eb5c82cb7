// Which of the show notes' states the tab shows, and the buttons that start a write.

#include "Insights/ShowNotesTab.hpp"

#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/ShowNotesView.hpp"
#include "Look/SharedLook.hpp"
#include "Model/OskelModel.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace oskel {

namespace {
using Prop = OskelModel::Prop;
using Kind = InsightStatus::Kind;
} // namespace

const QString ShowNotesTab::noTranscriptText =
    QStringLiteral("Show notes are written by the on-device language model from what's said, once the words "
                   "are written down.");
const QString ShowNotesTab::offerText = QStringLiteral(
    "The on-device language model can write a title, a summary, chapters and quotes from what's "
    "said, on your computer.");
const QString ShowNotesTab::idleText = QStringLiteral("Not ready yet.");

ShowNotesTab::ShowNotesTab(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QVBoxLayout(this)) {
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
    connect(&model_, &ObservableState::changed, this, &ShowNotesTab::modelChanged);
    present(true);
}

ShowNotesView* ShowNotesTab::view() const {
    return body_ ? qobject_cast<ShowNotesView*>(body_->content()) : nullptr;
}

ShowNotesTab::Case ShowNotesTab::currentCase() const {
    if (!model_.transcript()) return Case::noTranscript;
    switch (model_.showNotesStatus().kind) {
    case Kind::idle:
        return Case::idle;
    case Kind::failed:
        return Case::failed;
    default:
        return Case::body;
    }
}

void ShowNotesTab::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::transcript:
    case Prop::showNotesStatus:
        present(false);
        break;
    case Prop::showNotes:
        present(true);
        break;
    default:
        break;
    }
}

// Called from a click of the tab's own buttons too (a write sets the status at once): what goes is
// deleted once that click is done.
void ShowNotesTab::present(bool notesChanged) {
    const Case now = currentCase();
    const InsightStatus& status = model_.showNotesStatus();
    // Writing again puts the working note in place of the notes until the new ones arrive: meanwhile the tab
    // keeps the height the notes had, so the page around it doesn't jump up (and back down once they come).
    const ShowNotesView* notes = view();
    if (now == Case::body && status.kind == Kind::working) {
        if (notes && notes->isVisible()) setMinimumHeight(height());
    } else {
        setMinimumHeight(0);
    }
    if (shown_ && now == case_) {
        if (now == Case::failed) note_->setText(QString::fromStdString(status.text));
        if (now == Case::body) {
            body_->setStatus(status);
            if (notesChanged)
                body_->setContent(model_.showNotes() ? new ShowNotesView(model_, *model_.showNotes())
                                                     : nullptr);
        }
        return;
    }
    clear();
    case_ = now;
    switch (now) {
    case Case::noTranscript:
        note_ = new InsightNote(noTranscriptText, false, false);
        shown_ = note_;
        break;
    case Case::idle: {
        note_ = new InsightNote(offerText, false, false);
        write_ = new AccentButton(QStringLiteral("Write show notes"));
        connect(write_, &QPushButton::clicked, this, [this] { model_.writeShowNotes(); });
        shown_ = noteRow(note_, write_);
        break;
    }
    case Case::failed: {
        note_ = new InsightNote(QString::fromStdString(status.text), false, true);
        tryAgain_ = new QPushButton(QStringLiteral("Try again"));
        tryAgain_->setAutoDefault(false);
        connect(tryAgain_, &QPushButton::clicked, this, [this] { model_.writeShowNotes(); });
        shown_ = noteRow(note_, tryAgain_);
        break;
    }
    case Case::body:
        body_ = new InsightBody(
            status, idleText, model_.showNotes() ? new ShowNotesView(model_, *model_.showNotes()) : nullptr);
        shown_ = body_;
        break;
    }
    shown_->setParent(this);
    stack_->addWidget(shown_);
    // setVisible rather than show(): a tab not yet on screen must not show its parts as windows.
    shown_->setVisible(true);
}

void ShowNotesTab::clear() {
    if (shown_) {
        stack_->removeWidget(shown_);
        shown_->hide();
        shown_->deleteLater();
    }
    shown_ = nullptr;
    note_ = nullptr;
    write_ = nullptr;
    tryAgain_ = nullptr;
    body_ = nullptr;
}

// The note beside its button, vertically centred, the desktop's default spacing.
QWidget* ShowNotesTab::noteRow(InsightNote* note, QPushButton* button) {
    auto* row = new QWidget;
    auto* stack = new QHBoxLayout(row);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(note, 1, Qt::AlignVCenter);
    stack->addWidget(button, 0, Qt::AlignVCenter);
    return row;
}

} // namespace oskel
