/*
 * Builds the Recent page: one row per saved session in the model, or an empty-state placeholder
 * when there are none. Rows act only through the model: Open reopens the session and switches to
 * Enhance, and remove drops that one session. The page rebuilds every row whenever the model's
 * sessions change and re-applies the busy state on phase or export changes. Clearing the whole
 * list goes through a single confirmation dialog at a time, tracked by a `QPointer` that goes null
 * once the dialog closes and deletes itself.
 */
#include "Pages/RecentPage.hpp"

#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/FileList.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

} // namespace

// ---------------------------------------------------------------- RecentRow

RecentRow::RecentRow(OskelModel& model, const SavedSession& session, const SessionDateFormat& dates,
                     QWidget* parent)
    : FileListRow(QStringLiteral("waveform"), qstring(session.name), parent), id_(session.id),
      name_(nameLabel()), dateLine_(detailLabel()), open_(new QPushButton(QStringLiteral("Open"), this)),
      remove_(removeButton()) {
    // The date text comes from the formatter the page owns and passes to every row.
    dateLine_->setText(dates.line(session));
    addButton(open_);
    remove_->setToolTip(QStringLiteral("Remove from Recent. The recording stays where it is."));
    // Names the session, so screen readers can tell one remove button from another.
    remove_->setAccessibleName(QStringLiteral("Remove ") + name_->text() + QStringLiteral(" from Recent"));

    // A copy: the list may change under the open before the page switches.
    connect(open_, &QPushButton::clicked, this, [&model, session] {
        // The session is opened before the page switches, so Enhance shows it at once.
        model.openSession(session, false);
        model.setPage(WorkspacePage::enhance);
    });
    // Captures only a copy of the id, not the row, so the handler reads no row state when it runs.
    connect(remove_, &QToolButton::clicked, this, [&model, id = id_] { model.removeSessions({id}); });
}

void RecentRow::setBusy(bool busy) {
    // Only Open is locked while busy; removing an entry stays possible.
    open_->setEnabled(!busy);
}

// ---------------------------------------------------------------- LibraryWorkspace

LibraryWorkspace::LibraryWorkspace(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      heading_(new WorkspaceHeading(QStringLiteral("Recent recordings"),
                                    QStringLiteral("Recordings you've cleaned up, with the settings you last "
                                                   "used. Open one to carry on where you left off, without "
                                                   "waiting for it to clean again."),
                                    this)),
      clear_(new QPushButton(QStringLiteral("Clear Recent\u2026"), this)) {
    // The heading and Clear button sit above the list, whose layout goes below them.
    QVBoxLayout* column = headedColumn(this, heading_, clear_);
    column->addLayout(list_.layout());
    rebuildList();

    connect(clear_, &QPushButton::clicked, this, &LibraryWorkspace::confirmClear);
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        case Prop::sessions:
            rebuildList();
            break;
        case Prop::phase:
        case Prop::isExporting:
            refreshBusy();
            break;
        default:
            break;
        }
    });
}

void LibraryWorkspace::rebuildList() {
    const auto& sessions = model_.sessions();
    // Clear is hidden when there is nothing to clear.
    clear_->setVisible(!sessions.empty());
    if (sessions.empty()) {
        // The early return skips `refreshBusy`, since the empty state has no rows.
        list_.showEmpty(new EmptyStatePlaceholder(
            QStringLiteral("clock"), QStringLiteral("No recent recordings"),
            QStringLiteral(
                "Recordings you clean up appear here, so you can open them again with the same settings."),
            this));
        return;
    }
    // Rows are created fresh on each rebuild and start enabled, so the busy state has to be
    // applied again straight after.
    list_.showRows(this, sessions, [this](const SavedSession& session, QWidget* card) {
        return new RecentRow(model_, session, dates_, card);
    });
    refreshBusy();
}

void LibraryWorkspace::refreshBusy() {
    const bool now = model_.isBusy();
    for (RecentRow* row : list_.rows())
        row->setBusy(now);
}

void LibraryWorkspace::confirmClear() {
    // A second click while the dialog is open does nothing; once the dialog deletes itself on
    // close, `confirmation_` goes null and a new one may open.
    if (confirmation_) return;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Clear your recent recordings?"));
    box->setInformativeText(
        QStringLiteral("This clears the list and deletes the cleaned audio Vantor kept so "
                       "recordings open faster. Your original recordings and exported "
                       "copies stay where they are."));
    QPushButton* clear = box->addButton(QStringLiteral("Clear Recent"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Enter and Escape both land on Cancel, so only a deliberate click on the destructive button
    // clears.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only the destructive button clears; Escape, Cancel and closing the window leave everything.
    connect(box, &QMessageBox::finished, this, [this, box, clear] {
        if (box->clickedButton() == clear) model_.clearSessions();
    });
    confirmation_ = box;
    // `open()` shows the box window-modal and returns at once; the outcome arrives later through
    // `finished`.
    box->open();
}

} // namespace oskel
