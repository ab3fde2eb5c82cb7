/*
 * Builds the batch page: a list with one row per queued recording, and a footer with the settings
 * summary, messages, and either the start button or the running progress. Each row keeps only its
 * item's id and looks the item up in the model when clicked. The page listens to the model's
 * changed signal and, per property, updates rows in place, rebuilds the list, or redraws the
 * footer. Rows are reused while the queue's ids and order are unchanged, so a progress step only
 * changes texts.
 */
#include "Pages/BatchPage.hpp"

#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/ElidedLabel.hpp"
#include "Look/EmptyStatePlaceholder.hpp"
#include "Look/FileList.hpp"
#include "Look/Palette.hpp"
#include "Look/ProgressLine.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Look/WorkspaceHeading.hpp"
#include "Model/OskelModel.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// A small bar of 0...1. It repaints with the window's next paint, not inside the model's update.
ProgressLine* smallBar(QWidget* parent) {
    auto* bar = new ProgressLine(parent);
    // A fixed height keeps the bar thin however its layout stretches it.
    bar->setFixedHeight(6);
    return bar;
}

QString rowName(const BatchRecording& item) {
    // Only the last path component is shown, e.g. /a/b/talk.wav gives talk.wav.
    return QString::fromStdString(item.file.filename().string());
}

} // namespace

// ---------------------------------------------------------------- BatchRow

BatchRow::BatchRow(OskelModel& model, const BatchRecording& item, QWidget* parent)
    : FileListRow(QStringLiteral("waveform.path"), rowName(item), parent), model_(model), id_(item.id),
      name_(nameLabel()), status_(detailLabel()), progress_(smallBar(this)),
      show_(new QPushButton(QStringLiteral("Show"), this)), remove_(removeButton()) {
    // A long failure wraps to as many lines as it needs; it is never cut.
    status_->setWordWrap(true);
    // An ignored width lets the wrapping label shrink to the row instead of widening the row to
    // its longest line; a minimum height lets it grow to all its wrapped lines.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    // progressWidth caps the bar, and Expanding fills the row up to that cap.
    progress_->setMaximumWidth(progressWidth);
    progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The bar takes the row's width up to its limit, at the leading edge; the stretch beside it keeps that
    // limit from narrowing the texts above.
    auto* barRow = new QHBoxLayout;
    barRow->setContentsMargins(0, 0, 0, 0);
    barRow->setSpacing(0);
    barRow->addWidget(progress_, 1);
    barRow->addStretch(0);
    texts()->addLayout(barRow);
    addButton(show_);
    // The accessible name carries the file name, so each remove button is told apart.
    remove_->setAccessibleName(QStringLiteral("Remove ") + name_->text());

    // The exported file as it was written, even when it has moved since: the file manager says so.
    connect(show_, &QPushButton::clicked, this, [this] {
        // The item is looked up by id on each click, as the one passed to the constructor may have
        // changed; an item without an output reveals nothing.
        for (const auto& queued : model_.batchItems())
            if (queued.id == id_ && queued.output) model_.desktopPort().reveal(*queued.output);
    });
    // Removal goes by id, so it stays right when items before this one come and go.
    connect(remove_, &QToolButton::clicked, this, [this] { model_.removeBatchItem(id_); });
    // Updating once here gives a new row the item's state straight away.
    update(item, model.isBatchRunning());
}

void BatchRow::update(const BatchRecording& item, bool running) {
    status_->setText(qstring(item.status));
    // The bar shows only while the item has a progress value.
    progress_->setVisible(item.progress.has_value());
    if (item.progress) progress_->setFraction(*item.progress);
    show_->setVisible(item.output.has_value());
    // No row can be removed while the batch runs.
    remove_->setEnabled(!running);
}

// ---------------------------------------------------------------- BatchWorkspace

BatchWorkspace::BatchWorkspace(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      heading_(new WorkspaceHeading(QStringLiteral("Clean up several recordings at once."),
                                    QStringLiteral("Apply your current settings to each file."), this)),
      add_(new QPushButton(QStringLiteral("Add files"), this)), summary_(new QLabel(this)),
      message_(new QLabel(this)), engineNote_(new QLabel(this)), running_(new QWidget(this)),
      percent_(new QLabel(running_)), overall_(smallBar(running_)),
      stop_(new QPushButton(QStringLiteral("Stop"), running_)),
      start_(new AccentButton(QStringLiteral("Enhance and export all"), this)) {
    QVBoxLayout* column = headedColumn(this, heading_, add_);

    // The list's layout is placed once; showEmpty and showRows change what it holds.
    column->addLayout(list_.layout());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QVBoxLayout;
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(4);
    summary_->setFont(pixelFont(font(), 12, QFont::Medium));
    summary_->setTextFormat(Qt::PlainText);
    message_->setFont(pixelFont(font(), 11));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    engineNote_->setFont(pixelFont(font(), 11));
    engineNote_->setTextFormat(Qt::PlainText);
    engineNote_->setWordWrap(true);
    lines->addWidget(summary_);
    lines->addWidget(message_);
    lines->addWidget(engineNote_);
    footer->addLayout(lines, 1);

    auto* runningRow = new QHBoxLayout(running_);
    runningRow->setContentsMargins(0, 0, 0, 0);
    runningRow->setSpacing(10);
    percent_->setFont(pixelFont(font(), 11));
    percent_->setTextFormat(Qt::PlainText);
    // A fixed width, unlike the row bars, which stretch up to progressWidth.
    overall_->setFixedWidth(overallWidth);
    runningRow->addWidget(percent_, 0, Qt::AlignVCenter);
    runningRow->addWidget(overall_, 0, Qt::AlignVCenter);
    runningRow->addWidget(stop_, 0, Qt::AlignVCenter);
    // running_ and start_ share the footer's trailing place; refreshFooter() shows only one at a
    // time.
    footer->addWidget(running_, 0, Qt::AlignVCenter);
    footer->addWidget(start_, 0, Qt::AlignVCenter);
    column->addLayout(footer);

    connect(add_, &QPushButton::clicked, this, [this] { model_.addBatchFiles(); });
    connect(start_, &QPushButton::clicked, this, [this] { model_.startBatch(); });
    // Only a stop request: the page turns idle when the model says the run has ended.
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (!model_.batchTask.isEmpty()) model_.batchTask.cancel();
    });
    connect(&model_, &ObservableState::changed, this, [this](int prop) {
        switch (static_cast<Prop>(prop)) {
        // A queue change and the run starting or ending both refresh the rows (texts and remove
        // buttons) and the footer (count, buttons).
        case Prop::batchItems:
            refreshQueue();
            refreshFooter();
            break;
        case Prop::isBatchRunning:
            refreshQueue();
            refreshFooter();
            break;
        case Prop::batchMessage:
        case Prop::batchTotal:
        case Prop::batchFinished:
        // The sound settings give the preset name and the engine note in the footer.
        case Prop::sound:
            refreshFooter();
            break;
        default:
            break;
        }
    });
    // Built once here, as refreshQueue() runs only on model changes.
    rebuildList();
    refreshFooter();
    followAppearance(this, [this] {
        // The icon and secondary text colours are taken from the current palette inside this
        // callback.
        add_->setIcon(
            Symbols::icon(QStringLiteral("plus"), palette().color(QPalette::Active, QPalette::ButtonText)));
        for (QLabel* label : {message_, engineNote_, percent_})
            setTextColor(label, Palette::secondary(this));
    });
}

void BatchWorkspace::refreshQueue() {
    const auto& items = model_.batchItems();
    // Rows are reused only when ids match one for one in order: items a,b,c over rows a,b,c update
    // in place, while a,c or b,a,c rebuild.
    const bool same =
        items.size() == list_.rows().size() &&
        std::equal(items.begin(), items.end(), list_.rows().begin(),
                   [](const BatchRecording& item, const BatchRow* row) { return item.id == row->id(); });
    // A progress step changes one row's texts: no new widgets for it.
    if (!same || items.empty() != (list_.card() == nullptr)) {
        rebuildList();
        return;
    }
    const bool running = model_.isBatchRunning();
    // Every row is updated, as the running flag changes each remove button.
    for (std::size_t i = 0; i < items.size(); ++i)
        list_.rows()[i]->update(items[i], running);
}

void BatchWorkspace::rebuildList() {
    const auto& items = model_.batchItems();
    // An empty queue gets a placeholder instead of rows.
    if (items.empty()) {
        list_.showEmpty(new EmptyStatePlaceholder(
            QStringLiteral("square.stack"), QStringLiteral("Your queue is empty"),
            QStringLiteral("Add audio or video recordings to clean them together."), this));
        return;
    }
    // One BatchRow is made per item, inside the card the list passes in.
    list_.showRows(this, items, [this](const BatchRecording& item, QWidget* card) {
        return new BatchRow(model_, item, card);
    });
}

void BatchWorkspace::refreshFooter() {
    const bool running = model_.isBatchRunning();
    const auto& items = model_.batchItems();
    // No files can be added while the batch runs.
    add_->setEnabled(!running);
    summary_->setText(qstring(model_.sound().presetName()) + QStringLiteral(" settings \u00B7 ") +
                      QString::number(items.size()) + QStringLiteral(" files"));
    const std::string& message = model_.batchMessage();
    // An empty batch message falls back to the reassurance line.
    message_->setText(message.empty() ? QStringLiteral("Your original files won\u2019t be changed.")
                                      : qstring(message));
    // Settings that ask for an engine this computer lacks run on another: said here as on the engine row.
    const CleanupEngine wanted = model_.sound().engine;
    const QString note = qstring(substitutionNote(wanted, model_.engineThatRuns(wanted)));
    engineNote_->setText(note);
    // An empty note hides its line, so it takes no space.
    engineNote_->setVisible(!note.isEmpty());
    running_->setVisible(running);
    start_->setVisible(!running);
    // Start is disabled while the queue is empty.
    start_->setEnabled(!items.empty());
    // Percent and bar are set only while running, since they are hidden otherwise and keep their
    // last values then.
    if (running) {
        const double overall = model_.batchOverall();
        // batchOverall() is a fraction of 0...1, given to both the percent text and the bar.
        percent_->setText(QString::number(BatchProgress::percent(overall)) +
                          QStringLiteral("% of the batch"));
        overall_->setFraction(overall);
    }
}

} // namespace oskel
