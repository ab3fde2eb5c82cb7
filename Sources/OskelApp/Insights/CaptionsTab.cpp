// The Captions tab's rows and what they call, the language list and the language check on jobs.

#include "Insights/CaptionsTab.hpp"

#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Kit/Jobs.hpp"
#include "Language/LanguageCodes.hpp"
#include "Look/Divider.hpp"
#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Model/OskelModel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;
using Kind = InsightStatus::Kind;
using Language = CaptionTranslator::Language;

// autoDefault is off so the button never becomes the default one that Enter presses, and its fixed
// size policy keeps it at its text width.
QPushButton* plainButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setAutoDefault(false);
    return button;
}

// The layout is installed on the holder with zero margins, so spacing between items is the only
// gap in the row.
QHBoxLayout* row(QWidget* holder, int spacing) {
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

} // namespace

const QString CaptionsTab::idleText =
    QStringLiteral("Captions are made from what's said, once the words are written down.");
const QString CaptionsTab::switchText =
    QStringLiteral("Add captions to exported videos (a subtitle track players can turn on)");
const QString CaptionsTab::switchOnNote =
    QStringLiteral("Exported videos include these captions. Check the words in Words first.");
const QString CaptionsTab::switchOffNote =
    QStringLiteral("Off unless you turn it on. The saved files above always work.");
const QString CaptionsTab::noLanguageText = QStringLiteral("No other language");
const QString CaptionsTab::readyText = QStringLiteral("Translated");
const QString CaptionsTab::preparedText = QStringLiteral("These languages are ready.");
const QString CaptionsTab::preparationFailure = QStringLiteral("The languages couldn't be prepared: ");
const QString CaptionsTab::footnoteText = QStringLiteral(
    "Captions follow Tighten's approved cuts. Translation runs on your computer, with Apertium "
    "or the on-device language model.");

CaptionsTab::CaptionsTab(OskelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // ready starts without a parent; it is handed to InsightBody with the idle text at the end of
    // the constructor.
    auto* ready = new QWidget;
    auto* column = new QVBoxLayout(ready);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1. Save the captions or the transcript.
    auto* saveRow = new QWidget(ready);
    auto* saves = row(saveRow, 8);
    saves->addWidget(plainLabel(QStringLiteral("Save"), 12, saveRow, QFont::Medium), 0, Qt::AlignVCenter);
    // There is one save button for each CaptionFile case, stored at the enum's value in
    // saveButtons_. The false flag saves the original captions; the translated buttons below pass
    // true.
    for (CaptionFile file : allCases<CaptionFile>()) {
        // The raw value is a view, so its data and size are passed explicitly instead of relying
        // on a terminating null.
        auto* button = smallButton(QString::fromUtf8(rawValue(file).data(), rawValue(file).size()), saveRow);
        connect(button, &QPushButton::clicked, this, [this, file] { model_.saveCaptions(file, false); });
        saveButtons_[static_cast<std::size_t>(file)] = button;
        saves->addWidget(button, 0, Qt::AlignVCenter);
    }
    saves->addStretch(1);
    column->addWidget(saveRow);

    // 2. The video captions switch and its note.
    auto* videoGroup = new QWidget(ready);
    auto* video = new QVBoxLayout(videoGroup);
    video->setContentsMargins(0, 0, 0, 0);
    video->setSpacing(3);
    videoSwitch_ = new FramedCheckBox(switchText, videoGroup);
    videoSwitch_->setFont(pixelFont(videoSwitch_->font(), 12));
    videoNote_ = plainLabel({}, 11, videoGroup);
    videoNote_->setWordWrap(true);
    videoNote_->setContentsMargins(20, 0, 0, 0);
    video->addWidget(videoSwitch_);
    video->addWidget(videoNote_);
    // toggled also fires on setChecked, but showSwitch sets the box under a blocker, so only user
    // toggles reach the model.
    connect(videoSwitch_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setCaptionsInVideos(on);
        // The note is updated right away. The model's captionsInVideos change runs showSwitch
        // again, which has no further effect.
        showSwitch();
    });
    column->addWidget(videoGroup);

    // 3.
    column->addWidget(new Divider(ready));

    // 4. The language to translate into and the two buttons for it.
    auto* translateRow = new QWidget(ready);
    auto* translating = row(translateRow, 10);
    picker_ = new QComboBox(translateRow);
    picker_->setFixedWidth(220);
    picker_->setAccessibleName(QStringLiteral("Translate captions into"));
    translate_ = plainButton(QStringLiteral("Translate"), translateRow);
    check_ = plainButton(QStringLiteral("Check Languages"), translateRow);
    translating->addWidget(plainLabel(QStringLiteral("Also in"), 12, translateRow), 0, Qt::AlignVCenter);
    translating->addWidget(picker_, 0, Qt::AlignVCenter);
    translating->addWidget(translate_, 0, Qt::AlignVCenter);
    translating->addWidget(check_, 0, Qt::AlignVCenter);
    translating->addStretch(1);
    // activated fires only on user choices; fillPicker's own selection changes are also blocked.
    connect(picker_, &QComboBox::activated, this, &CaptionsTab::pick);
    connect(translate_, &QPushButton::clicked, this, [this] { model_.translateCaptions(); });
    connect(check_, &QPushButton::clicked, this, &CaptionsTab::startDownload);
    column->addWidget(translateRow);

    // 5. The translation's status, or the translated captions to save.
    translationNote_ = new InsightNote({}, false, false, ready);
    column->addWidget(translationNote_);
    translatedRow_ = new QWidget(ready);
    auto* translated = row(translatedRow_, 8);
    auto* mark = new QWidget(translatedRow_);
    auto* label = row(mark, 4);
    label->addWidget(new SymbolMark(QStringLiteral("checkmark.circle"), 13, Palette::accent, mark), 0,
                     Qt::AlignVCenter);
    translatedLabel_ = plainLabel(readyText, 12, mark);
    label->addWidget(translatedLabel_, 0, Qt::AlignVCenter);
    translated->addWidget(mark, 0, Qt::AlignVCenter);
    // The translated buttons offer only srt and vtt, and saveTranslated_[i] matches formats[i].
    const std::array<std::pair<CaptionFile, QString>, 2> formats{
        {{CaptionFile::srt, QStringLiteral("Save translated .srt")},
         {CaptionFile::vtt, QStringLiteral("Save translated .vtt")}}};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        auto* button = smallButton(formats[i].second, translatedRow_);
        connect(button, &QPushButton::clicked, this,
                [this, file = formats[i].first] { model_.saveCaptions(file, true); });
        saveTranslated_[i] = button;
        translated->addWidget(button, 0, Qt::AlignVCenter);
    }
    translated->addStretch(1);
    column->addWidget(translatedRow_);

    // 6. The last language check.
    checkNote_ = new InsightNote({}, false, false, ready);
    column->addWidget(checkNote_);

    // 7.
    footnote_ = plainLabel(footnoteText, 11, ready);
    footnote_->setWordWrap(true);
    column->addWidget(footnote_);
    column->addStretch(1); // a taller panel leaves its room below, never between the rows

    // The tab's layout holds only the body; modelChanged passes later transcript statuses to it.
    body_ = new InsightBody(model_.transcriptStatus(), idleText, ready, this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(body_);

    followAppearance(this, [this] { tint(); });
    connect(&model_, &ObservableState::changed, this, &CaptionsTab::modelChanged);
    // fillPicker runs before any languages arrive, so the stored language already gets its own
    // entry. loadLanguages fills the picker again when the list comes in.
    showSwitch();
    fillPicker();
    showLanguage();
    showTranslation();
    showCheck();
    loadLanguages();
}

void CaptionsTab::tint() {
    setTextColor(videoNote_, Palette::secondary(this));
    setTextColor(footnote_, Palette::secondary(this));
    setTextColor(translatedLabel_, Palette::accent(this));
}

// The switch, picker and translation row each follow only their own properties. A language change
// refills the picker so that a language missing from languages_ gets its extra entry.
void CaptionsTab::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::transcriptStatus:
        body_->setStatus(model_.transcriptStatus());
        break;
    case Prop::captionsInVideos:
        showSwitch();
        break;
    case Prop::captionLanguage:
        fillPicker();
        showLanguage();
        break;
    case Prop::translationStatus:
    case Prop::translatedCaptions:
        showTranslation();
        break;
    default:
        break;
    }
}

// Whatever the transcript's status; a list that comes after the tab was left is dropped by runJob.
void CaptionsTab::loadLanguages() {
    // The job captures the translator returned by captionTranslation() and never looks at its stop
    // token.
    runJob(
        Jobs::user(), this,
        [translator = model_.captionTranslation()](std::stop_token) {
            return translator->supportedLanguages();
        },
        [this](Expected<std::vector<Language>> result) {
            // On failure languages_ keeps what it had, so the picker stays as it was.
            if (!result.hasValue()) return; // reported nowhere, like an empty list
            languages_ = std::move(*result);
            fillPicker();
        });
}

// "No other language", the offered languages, and the stored one when it is not among them: a combo box
// always shows some entry, and it must never be "No other language" while a language is chosen.
void CaptionsTab::fillPicker() {
    const QSignalBlocker blocker(picker_);
    picker_->clear();
    // The first row carries an empty code as its data. pick() turns an empty code into an empty
    // option, meaning no language.
    picker_->addItem(noLanguageText, QString());
    for (const Language& language : languages_)
        picker_->addItem(QString::fromStdString(language.name), QString::fromStdString(language.code));
    const auto& chosen = model_.captionLanguage();
    if (!chosen) {
        picker_->setCurrentIndex(0);
        return;
    }
    const QString code = QString::fromStdString(*chosen);
    // Example: with a stored code that languages_ doesn't list, findData gives -1. A row named by
    // languageName is appended and selected, so the picker never falls back to row 0.
    int index = picker_->findData(code);
    if (index < 0) {
        picker_->addItem(QString::fromStdString(languageName(*chosen)), code);
        index = picker_->count() - 1;
    }
    picker_->setCurrentIndex(index);
}

void CaptionsTab::pick(int index) {
    const QString code = picker_->itemData(index).toString();
    // An empty code becomes an empty option; any other code is wrapped as the chosen language.
    TextOption language = code.isEmpty() ? TextOption() : TextOption(code.toStdString());
    // Every assignment drops the held translation: an unchanged choice is no assignment.
    if (language != model_.captionLanguage()) model_.setCaptionLanguage(std::move(language));
}

void CaptionsTab::showSwitch() {
    const bool on = model_.captionsInVideos();
    {
        const QSignalBlocker blocker(videoSwitch_);
        videoSwitch_->setChecked(on);
    }
    videoNote_->setText(on ? switchOnNote : switchOffNote);
}

void CaptionsTab::showLanguage() {
    const bool chosen = model_.captionLanguage().has_value();
    translate_->setVisible(chosen);
    check_->setVisible(chosen);
    // Translate stays disabled while a translation runs; showTranslation applies the same rule
    // when the status changes.
    translate_->setEnabled(model_.translationStatus().kind != Kind::working);
}

// The translated row only while a translation is held: once another language or transcript removed it,
// its buttons would save nothing.
void CaptionsTab::showTranslation() {
    const InsightStatus& status = model_.translationStatus();
    // Only a working or failed status shows the note. A ready status instead shows the translated
    // row, provided translated captions are held.
    const bool note = status.kind == Kind::working || status.kind == Kind::failed;
    if (note) {
        translationNote_->setText(QString::fromStdString(status.text));
        translationNote_->setWorking(status.kind == Kind::working);
        translationNote_->setWarning(status.kind == Kind::failed);
    }
    translationNote_->setVisible(note);
    translatedRow_->setVisible(status.kind == Kind::ready && model_.translatedCaptions().has_value());
    translate_->setEnabled(status.kind != Kind::working);
}

void CaptionsTab::showCheck() {
    // A failure message takes precedence over the prepared text. With neither, the note hides and
    // keeps its old text.
    if (downloadMessage_) {
        checkNote_->setText(*downloadMessage_);
        checkNote_->setWarning(true);
    } else if (prepared_) {
        checkNote_->setText(preparedText);
        checkNote_->setWarning(false);
    }
    checkNote_->setVisible(downloadMessage_ || prepared_);
}

void CaptionsTab::startDownload() {
    const auto& target = model_.captionLanguage();
    const auto& transcript = model_.transcript();
    // Without a target language or a transcript the press does nothing and shows no message.
    if (!target || !transcript) return;
    // The previous result is cleared and the note hidden before the new check starts, so an old
    // answer never shows next to a running check.
    downloadMessage_.reset();
    prepared_ = false;
    showCheck();
    // Every press checks again, for the same pair too; a newer press decides what shows.
    const std::uint64_t check = ++checks_;
    runJob(
        Jobs::user(), this,
        [translator = model_.captionTranslation(), from = bcp47Tag(transcript->localeIdentifier),
         to = *target](std::stop_token) -> std::optional<std::string> {
            // The translator's reason is meant for the user; any other failure gets the general wording.
            try {
                // The source language is the BCP 47 tag of the transcript's locale; the target is
                // the chosen code.
                translator->prepare(from, to);
            } catch (const TranslationError& error) {
                return std::string(error.what());
            }
            return std::nullopt;
        },
        [this, check](Expected<std::optional<std::string>> result) {
            // Example: two quick presses give checks 1 and 2. If result 1 arrives after the second
            // press, it is dropped here.
            if (check != checks_) return;
            const std::optional<std::string> reason =
                result.hasValue() ? *result : std::optional(result.errorMessage());
            if (reason)
                downloadMessage_ = preparationFailure + QString::fromStdString(*reason);
            else
                prepared_ = true;
            showCheck();
        });
}

} // namespace oskel
