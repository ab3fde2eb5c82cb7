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
    dateLine_->setText(dates.line(session));
    addButton(open_);
    remove_->setToolTip(QStringLiteral("Remove from Recent. The recording stays where it is."));
    remove_->setAccessibleName(QStringLiteral("Remove ") + name_->text() + QStringLiteral(" from Recent"));

    // A copy: the list may change under the open before the page switches.
    connect(open_, &QPushButton::clicked, this, [&model, session] {
        model.openSession(session, false);
        model.setPage(WorkspacePage::enhance);
    });
    connect(remove_, &QToolButton::clicked, this, [&model, id = id_] { model.removeSessions({id}); });
}

void RecentRow::setBusy(bool busy) {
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
      clear_(new QPushButton(QStringLiteral("Clear Recent\u2026"), this)), listPlace_(new QVBoxLayout) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(heading_, 1, Qt::AlignTop);
    header->addSpacerItem(new QSpacerItem(12, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    header->addWidget(clear_, 0, Qt::AlignTop);
    column->addLayout(header);
    listPlace_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(listPlace_);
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
    // A row's own remove button can lead here: the old widgets go once its click has returned.
    for (QWidget* old : {static_cast<QWidget*>(card_), static_cast<QWidget*>(placeholder_)}) {
        if (!old) continue;
        listPlace_->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    card_ = nullptr;
    placeholder_ = nullptr;
    rows_.clear();
    dividers_ = 0;

    const auto& sessions = model_.sessions();
    clear_->setVisible(!sessions.empty());
    if (sessions.empty()) {
        placeholder_ = new EmptyStatePlaceholder(
            QStringLiteral("clock"), QStringLiteral("No recent recordings"),
            QStringLiteral(
                "Recordings you clean up appear here, so you can open them again with the same settings."),
            this);
        listPlace_->addWidget(placeholder_);
        return;
    }
    auto* card = new FileListCard(this);
    card_ = card;
    for (const SavedSession& session : sessions) {
        auto* row = new RecentRow(model_, session, dates_, card);
        rows_.push_back(row);
        card->addRow(row);
    }
    dividers_ = card->dividers();
    refreshBusy();
    listPlace_->addWidget(card_);
}

void LibraryWorkspace::refreshBusy() {
    const bool now = model_.isBusy();
    for (RecentRow* row : rows_)
        row->setBusy(now);
}

void LibraryWorkspace::confirmClear() {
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
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Only the destructive button clears; Escape, Cancel and closing the window leave everything.
    connect(box, &QMessageBox::finished, this, [this, box, clear] {
        if (box->clickedButton() == clear) model_.clearSessions();
    });
    confirmation_ = box;
    box->open();
}

} // namespace oskel
