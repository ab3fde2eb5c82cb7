#pragma once

// The General settings page: launch, opening, export, listening, the remembered word fixes and the
// on-device language model, each control writing straight into the model.

#include "Settings/SettingsBlocks.hpp"

#include <QWidget>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace oskel {

class OskelModel;
class LanguageModelCard;
struct WordFix;

// The "Transcripts" card: the switch for fixing new transcripts, one row per remembered fix (newest
// first) with its remove button, the row that adds a fix, and the tip switch.
class WordFixSettings : public SettingsGroup {
    Q_OBJECT

public:
    explicit WordFixSettings(OskelModel& model, QWidget* parent = nullptr);

    // Adds the typed fix when it is usable and empties both fields; otherwise changes nothing.
    void add();

    SettingsSwitch* fixesSwitch() const { return fixesSwitch_; }
    SettingsSwitch* tipSwitch() const { return tipSwitch_; }
    QLineEdit* findField() const { return find_; }
    QLineEdit* replaceField() const { return replacement_; }
    QPushButton* addButton() const { return add_; }
    // The rows of the fixes, in the list's order.
    const std::vector<SettingsRow*>& fixRows() const { return fixRows_; }

private:
    void modelChanged(int prop);
    void rebuildFixes();
    void updateAddButton();

    OskelModel& model_;
    SettingsSwitch* fixesSwitch_;
    SettingsSwitch* tipSwitch_;
    QLineEdit* find_;
    QLineEdit* replacement_;
    QPushButton* add_;
    std::vector<QWidget*> fixWidgets_; // each fix's divider and row
    std::vector<SettingsRow*> fixRows_;
};

class GeneralSettings : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettings(OskelModel& model, QWidget* parent = nullptr);

    QComboBox* startPagePopup() const { return startPage_; }
    SettingsSwitch* reopenSwitch() const { return reopen_; }
    SettingsSwitch* cleanOnOpenSwitch() const { return cleansOnOpen_; }
    QComboBox* destinationPopup() const { return destination_; }
    // Shown only while exports go to a folder.
    SettingsRow* folderRow() const { return folderRow_; }
    QWidget* folderDivider() const { return folderDivider_; }
    QPushButton* chooseFolderButton() const { return chooseFolder_; }
    SettingsSwitch* captionsSwitch() const { return captions_; }
    SettingsSwitch* matchedListeningSwitch() const { return matched_; }
    WordFixSettings* wordFixes() const { return wordFixes_; }
    LanguageModelCard* languageModelCard() const { return languageModel_; }

private:
    void modelChanged(int prop);
    void showStartPage();
    void showDestination();
    void destinationChosen(int index);

    OskelModel& model_;
    QComboBox* startPage_;
    SettingsSwitch* reopen_;
    SettingsSwitch* cleansOnOpen_;
    QComboBox* destination_;
    QWidget* folderDivider_;
    SettingsRow* folderRow_;
    QPushButton* chooseFolder_;
    SettingsSwitch* captions_;
    SettingsSwitch* matched_;
    WordFixSettings* wordFixes_;
    LanguageModelCard* languageModel_;
};

} // namespace oskel
