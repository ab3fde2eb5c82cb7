/*
 * Builds the General page of Settings from settings groups whose controls write straight to
 * OskelModel and are refreshed from it. Each constructor fills its controls from the model, and a
 * slot on the model's changed signal refreshes only the property that changed, through follow() or
 * with the control's signals blocked. WordFixSettings adds the list of transcript word fixes and
 * rebuilds its rows whenever that list changes. The export-destination pop-up takes a special
 * path: choosing the folder destination before any folder exists asks the model to choose a folder
 * instead of storing the destination.
 */
#include "Settings/GeneralSettings.hpp"

#include "Files/AppPreferences.hpp"
#include "Kit/QtText.hpp"
#include "Look/Divider.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Settings/LanguageModelCard.hpp"
#include "Transcript/TranscriptCorrections.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// A switch that writes `set` when flipped; the page sets its state with signals blocked.
SettingsSwitch* boundSwitch(const QString& title, bool on, std::function<void(bool)> set) {
    // setChecked runs before the connection is made, so setting the initial state doesn't write
    // back to the model.
    auto* control = new SettingsSwitch(title);
    control->setChecked(on);
    // The switch itself is the connection's context, so the setter is disconnected when the switch
    // is destroyed.
    QObject::connect(control, &QAbstractButton::toggled, control, std::move(set));
    return control;
}

// A fixed-size combo box that grows to fit its longest item; the title is used only as its
// accessible name, since the row shows the visible label.
QComboBox* popup(const QString& title) {
    auto* box = new QComboBox;
    box->setAccessibleName(title);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

} // namespace

// ---------------------------------------------------------------- WordFixSettings

WordFixSettings::WordFixSettings(OskelModel& model, QWidget* parent)
    : SettingsGroup(QStringLiteral("Transcripts"), parent), model_(model) {
    const QString fixesTitle = QStringLiteral("Fix these words in new transcripts");
    // Flipping the switch writes the model; the model's changed signal then reaches modelChanged,
    // which calls follow on this same switch.
    fixesSwitch_ = boundSwitch(fixesTitle, model_.fixesNewTranscripts(),
                               [this](bool on) { model_.setFixesNewTranscripts(on); });
    addRow(
        new SettingsRow(fixesTitle,
                        QStringLiteral("Speech recognition often mishears names and new words. Vantor swaps "
                                       "these in every transcript it writes, so captions, show notes and "
                                       "saved files get them right. Add one here, or with Replace in Enhance "
                                       "▸ Words."),
                        fixesSwitch_));

    // The add row: Find → Replace with, and Add.
    auto* adding = new QWidget;
    adding->setObjectName(QStringLiteral("WordFixAddRow"));
    auto* line = new QHBoxLayout(adding);
    line->setContentsMargins(0, 12, 0, 12);
    line->setSpacing(8);
    find_ = new QLineEdit;
    find_->setPlaceholderText(QStringLiteral("Find, like van tour"));
    find_->setAccessibleName(QStringLiteral("Find"));
    replacement_ = new QLineEdit;
    replacement_->setPlaceholderText(QStringLiteral("Replace with, like Vantor"));
    replacement_->setAccessibleName(QStringLiteral("Replace with"));
    add_ = new QPushButton(QStringLiteral("Add"));
    line->addWidget(find_, 1);
    line->addWidget(new SymbolMark(QStringLiteral("arrow.right"), 14, &Palette::secondary), 0,
                    Qt::AlignVCenter);
    line->addWidget(replacement_, 1);
    line->addWidget(add_);
    // Edits in either field re-check whether Add can be enabled.
    connect(find_, &QLineEdit::textChanged, this, &WordFixSettings::updateAddButton);
    connect(replacement_, &QLineEdit::textChanged, this, &WordFixSettings::updateAddButton);
    // Return adds from the Replace field only.
    connect(replacement_, &QLineEdit::returnPressed, this, &WordFixSettings::add);
    connect(add_, &QPushButton::clicked, this, &WordFixSettings::add);
    // Run once, so Add starts in the state the empty fields give.
    updateAddButton();
    addRow(new Divider);
    addRow(adding);

    const QString tipTitle = QStringLiteral("Show the tip above the transcript");
    tipSwitch_ =
        boundSwitch(tipTitle, model_.showsInsightsTip(), [this](bool on) { model_.setShowsInsightsTip(on); });
    addRow(new Divider);
    addRow(
        new SettingsRow(tipTitle,
                        QStringLiteral("A line under the sound in Enhance that points to Words, Captions and "
                                       "Show notes once a transcript is ready. It hides itself after you "
                                       "open a tab."),
                        tipSwitch_));

    // Fills the list from the model before listening for changes.
    rebuildFixes();
    connect(&model_, &ObservableState::changed, this, &WordFixSettings::modelChanged);
}

// prop carries an OskelModel::Prop value as an int; properties this group doesn't show are
// ignored.
void WordFixSettings::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::fixesNewTranscripts:
        fixesSwitch_->follow(model_.fixesNewTranscripts());
        break;
    case Prop::showsInsightsTip:
        tipSwitch_->follow(model_.showsInsightsTip());
        break;
    case Prop::wordFixes:
        rebuildFixes();
        break;
    default:
        break;
    }
}

// Removing and hiding take the old rows out of the layout at once, and deleteLater frees them
// after the current event. This matters when the change came from a click on one of their own
// remove buttons.
void WordFixSettings::rebuildFixes() {
    for (QWidget* widget : fixWidgets_) {
        rows()->removeWidget(widget);
        widget->hide();
        widget->deleteLater();
    }
    fixWidgets_.clear();
    fixRows_.clear();
    // After the fixes switch, each fix as a divider and its row.
    int index = 1;
    for (const WordFix& fix : model_.wordFixes()) {
        auto* remove = new QToolButton;
        remove->setAutoRaise(true);
        followAppearance(remove, [this, remove] {
            remove->setIcon(Symbols::icon(QStringLiteral("minus.circle"), Palette::secondary(this)));
        });
        remove->setIconSize(QSize(16, 16));
        remove->setToolTip(QStringLiteral("Remove this word"));
        remove->setAccessibleName(QStringLiteral("Remove this word"));
        remove->setCursor(Qt::PointingHandCursor);
        // Captures the fix's id rather than its position, so the button removes that fix even if
        // the list changes before it is clicked.
        connect(remove, &QToolButton::clicked, this, [this, id = fix.id] { model_.removeWordFix(id); });
        auto* divider = new Divider;
        auto* row =
            new SettingsRow(qstring(fix.find) + QStringLiteral("  →  ") + qstring(fix.replace), {}, remove);
        insertRow(index++, divider);
        insertRow(index++, row);
        fixWidgets_.push_back(divider);
        fixWidgets_.push_back(row);
        fixRows_.push_back(row);
    }
}

void WordFixSettings::updateAddButton() {
    // Builds a throwaway fix with a random id only to ask isUsable about the two texts.
    add_->setEnabled(
        WordFix(Uuid::random(), find_->text().toStdString(), replacement_->text().toStdString()).isUsable());
}

void WordFixSettings::add() {
    // Checked again here, because Return in the Replace field reaches add() whatever Add's enabled
    // state.
    const WordFix fix(Uuid::random(), find_->text().toStdString(), replacement_->text().toStdString());
    if (!fix.isUsable()) return;
    // WordFix::adding builds the new list from this fix and the current ones; the model's change
    // then rebuilds the rows.
    model_.setWordFixes(WordFix::adding(fix, model_.wordFixes()));
    // Clearing the fields re-runs updateAddButton through textChanged.
    find_->clear();
    replacement_->clear();
}

// ---------------------------------------------------------------- GeneralSettings

GeneralSettings::GeneralSettings(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("GeneralSettings"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(22);

    // When Vantor opens
    auto* opens = new SettingsGroup(QStringLiteral("When Vantor opens"));
    startPage_ = popup(QStringLiteral("Start on"));
    for (WorkspacePage page : WorkspacePages::startChoices())
        startPage_->addItem(qstring(rawValue(page)), static_cast<int>(page));
    showStartPage();
    // activated fires only on a user's choice, not on setCurrentIndex, so showing the model's
    // value doesn't write it back.
    connect(startPage_, &QComboBox::activated, this, [this](int index) {
        model_.setStartPage(static_cast<WorkspacePage>(startPage_->itemData(index).toInt()));
    });
    opens->addRow(
        new SettingsRow(QStringLiteral("Start on"), QStringLiteral("The tab you see first."), startPage_));
    opens->addRow(new Divider);
    const QString reopenTitle = QStringLiteral("Reopen the last recording");
    reopen_ = boundSwitch(reopenTitle, model_.reopensLastRecording(),
                          [this](bool on) { model_.setReopensLastRecording(on); });
    opens->addRow(
        new SettingsRow(reopenTitle,
                        QStringLiteral("Opens the latest recording in Recent with its settings. Vantor "
                                       "usually won't clean it again."),
                        reopen_));
    stack->addWidget(opens);

    // Opening a recording
    auto* opening = new SettingsGroup(QStringLiteral("Opening a recording"));
    const QString cleanTitle = QStringLiteral("Start cleaning as soon as a file opens");
    cleansOnOpen_ =
        boundSwitch(cleanTitle, model_.cleansOnOpen(), [this](bool on) { model_.setCleansOnOpen(on); });
    opening->addRow(
        new SettingsRow(cleanTitle,
                        QStringLiteral("When this is off, Vantor shows the original and waits for "
                                       "Clean audio, so you can choose your settings first. "
                                       "Recordings you cleaned before open ready either way."),
                        cleansOnOpen_));
    stack->addWidget(opening);

    // Exporting
    auto* exporting = new SettingsGroup(QStringLiteral("Exporting"));
    destination_ = popup(QStringLiteral("Save cleaned files"));
    for (ExportDestination destination : allCases<ExportDestination>())
        destination_->addItem(qstring(title(destination)), static_cast<int>(destination));
    // Goes through destinationChosen rather than straight to the model, because of the folder
    // case.
    connect(destination_, &QComboBox::activated, this, &GeneralSettings::destinationChosen);
    exporting->addRow(new SettingsRow(QStringLiteral("Save cleaned files"),
                                      QStringLiteral("Applies to Export and Batch. Existing files are never "
                                                     "replaced."),
                                      destination_));
    folderDivider_ = new Divider;
    chooseFolder_ = new QPushButton(QStringLiteral("Choose…"));
    chooseFolder_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The model does the folder picking; a picked folder comes back as an exportFolder change.
    connect(chooseFolder_, &QPushButton::clicked, this, [this] { model_.chooseExportFolder(); });
    folderRow_ = new SettingsRow(QStringLiteral("Folder"), {}, chooseFolder_);
    exporting->addRow(folderDivider_);
    exporting->addRow(folderRow_);
    exporting->addRow(new Divider);
    // A help-only row with no control.
    exporting->addRow(
        new SettingsRow(QStringLiteral("File name"),
                        QStringLiteral("For example, “Interview.m4a” becomes “Interview "
                                       "(Vantor).wav”. Videos keep their picture and file format."),
                        nullptr));
    exporting->addRow(new Divider);
    const QString captionsTitle = QStringLiteral("Add captions to exported videos");
    captions_ = boundSwitch(captionsTitle, model_.captionsInVideos(),
                            [this](bool on) { model_.setCaptionsInVideos(on); });
    exporting->addRow(new SettingsRow(
        captionsTitle,
        QStringLiteral(
            "Off unless you turn it on. The transcript goes into the video as a subtitle track that "
            "players can turn on; check its words in Enhance ▸ Words first. Captions can also be "
            "saved as files from Enhance."),
        captions_));
    // Sets the pop-up and the folder row's visibility from the model before the group is added.
    showDestination();
    stack->addWidget(exporting);

    // Listening
    auto* listening = new SettingsGroup(QStringLiteral("Listening"));
    const QString matchedTitle = QStringLiteral("Match listening volume for comparison");
    matched_ = boundSwitch(matchedTitle, model_.matchedListening(),
                           [this](bool on) { model_.setMatchedListening(on); });
    listening->addRow(new SettingsRow(matchedTitle,
                                      QStringLiteral("This is the same switch beside Play in Enhance. Vantor "
                                                     "remembers your choice."),
                                      matched_));
    stack->addWidget(listening);

    // The word-fix and language-model cards each watch the model themselves.
    wordFixes_ = new WordFixSettings(model_);
    stack->addWidget(wordFixes_);
    languageModel_ = new LanguageModelCard(model_);
    stack->addWidget(languageModel_);

    connect(&model_, &ObservableState::changed, this, &GeneralSettings::modelChanged);
}

void GeneralSettings::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::startPage:
        showStartPage();
        break;
    case Prop::reopensLastRecording:
        reopen_->follow(model_.reopensLastRecording());
        break;
    case Prop::cleansOnOpen:
        cleansOnOpen_->follow(model_.cleansOnOpen());
        break;
    // Both properties redraw the destination, because the folder row's visibility and help text
    // depend on both.
    case Prop::exportDestination:
    case Prop::exportFolder:
        showDestination();
        break;
    case Prop::captionsInVideos:
        captions_->follow(model_.captionsInVideos());
        break;
    case Prop::matchedListening:
        matched_->follow(model_.matchedListening());
        break;
    default:
        break;
    }
}

void GeneralSettings::showStartPage() {
    const QSignalBlocker quiet(startPage_);
    // findData returns -1 when the stored page isn't among the start choices, which leaves the
    // pop-up with no selection.
    startPage_->setCurrentIndex(startPage_->findData(static_cast<int>(model_.startPage())));
}

void GeneralSettings::showDestination() {
    {
        // Blocked in its own scope, so only the index change is silenced.
        const QSignalBlocker quiet(destination_);
        destination_->setCurrentIndex(destination_->findData(static_cast<int>(model_.exportDestination())));
    }
    // The folder row and its divider show only for the folder destination; the row's help shows
    // the chosen folder's path, or nothing while no folder is set.
    const bool toFolder = model_.exportDestination() == ExportDestination::folder;
    folderDivider_->setVisible(toFolder);
    folderRow_->setVisible(toFolder);
    const auto& folder = model_.exportFolder();
    folderRow_->setHelp(folder ? QString::fromStdString(folder->string()) : QString());
}

void GeneralSettings::destinationChosen(int index) {
    const auto chosen = static_cast<ExportDestination>(destination_->itemData(index).toInt());
    // With no folder yet, the destination isn't stored: the pop-up is reset from the model, and
    // the model is asked to choose a folder.
    if (chosen == ExportDestination::folder && !model_.exportFolder()) {
        // The pop-up stays on the earlier choice until a picked folder changes the model.
        showDestination();
        model_.chooseExportFolder();
        return;
    }
    // Any other choice, or the folder choice once a folder exists, is stored, and the page is then
    // redrawn from the model.
    model_.setExportDestination(chosen);
    showDestination();
}

} // namespace oskel
