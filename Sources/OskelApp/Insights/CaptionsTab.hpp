#pragma once

// The Captions tab: saving the captions or the transcript, the video captions switch, the language to
// translate into, checking that pair, and saving the translation.

#include "Language/CaptionTranslator.hpp"
#include "Model/ModelTypes.hpp"

#include <QWidget>
#include <array>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace oskel {

class InsightBody;
class InsightNote;
class OskelModel;

// Everything shown follows the model, but for the offered languages and the outcome of the last
// language check, which live as long as the tab does (the panel makes a new tab each time it is shown).
class CaptionsTab : public QWidget {
    Q_OBJECT

public:
    static const QString idleText;
    static const QString switchText;
    static const QString switchOnNote;
    static const QString switchOffNote;
    static const QString noLanguageText;
    static const QString readyText;
    static const QString preparedText;
    static const QString preparationFailure;
    static const QString footnoteText;

    explicit CaptionsTab(OskelModel& model, QWidget* parent = nullptr);

    // Checks that the chosen language can be translated into from the transcript's, on a job; only the
    // newest check's outcome shows. Nothing without a language or a transcript.
    void startDownload();

    const std::vector<CaptionTranslator::Language>& languages() const { return languages_; }
    const std::optional<QString>& downloadMessage() const { return downloadMessage_; }

    InsightBody* body() const { return body_; }
    // In CaptionFile's order.
    const std::array<QPushButton*, 4>& saveButtons() const { return saveButtons_; }
    QCheckBox* videoSwitch() const { return videoSwitch_; }
    QLabel* videoNote() const { return videoNote_; }
    QComboBox* picker() const { return picker_; }
    QPushButton* translateButton() const { return translate_; }
    QPushButton* checkButton() const { return check_; }
    // The translation's working or failed status.
    InsightNote* translationNote() const { return translationNote_; }
    QWidget* translatedRow() const { return translatedRow_; }
    // SubRip, then WebVTT.
    const std::array<QPushButton*, 2>& saveTranslatedButtons() const { return saveTranslated_; }
    // The last language check's failure, or that the pair is ready.
    InsightNote* checkNote() const { return checkNote_; }
    QLabel* footnote() const { return footnote_; }

private:
    void modelChanged(int prop);
    void loadLanguages();
    void fillPicker();
    void pick(int index);
    void showSwitch();
    void showLanguage();
    void showTranslation();
    void showCheck();
    void tint();

    OskelModel& model_;
    std::vector<CaptionTranslator::Language> languages_;
    std::optional<QString> downloadMessage_;
    bool prepared_ = false;    // the last check found the pair ready
    std::uint64_t checks_ = 0; // checks started: only the newest one's outcome is shown

    InsightBody* body_;
    std::array<QPushButton*, 4> saveButtons_{};
    QCheckBox* videoSwitch_;
    QLabel* videoNote_;
    QComboBox* picker_;
    QPushButton* translate_;
    QPushButton* check_;
    InsightNote* translationNote_;
    QWidget* translatedRow_;
    QLabel* translatedLabel_;
    std::array<QPushButton*, 2> saveTranslated_{};
    InsightNote* checkNote_;
    QLabel* footnote_;
};

} // namespace oskel
