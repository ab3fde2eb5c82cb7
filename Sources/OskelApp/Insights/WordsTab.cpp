/*
 * Builds the Words tab and keeps it in step with the model. The constructor lays out a search bar,
 * an edit row, a line for set-aside fixes, the transcript text and a hint inside content_, and an
 * InsightBody shows that content or a status in its place. modelChanged sends each model property
 * to one refresh: transcriptChanged redraws the text and the search, refreshSearch recomputes the
 * matches, refreshCurrent moves the played word, and refreshEditRow updates the fix controls.
 * Edits are not made here: the sheets and the confirmation call the model through QPointer-guarded
 * lambdas, and the model's change notice then refreshes the tab. query_, matchIndex_ and matches_
 * are shared by the search field, jump and the counter.
 */
#include "Insights/WordsTab.hpp"

#include "Insights/InsightBlocks.hpp"
#include "Insights/TranscriptSheets.hpp"
#include "Insights/TranscriptText.hpp"
#include "Kit/Desktop.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/SymbolMark.hpp"
#include "Look/Symbols.hpp"
#include "Model/OskelModel.hpp"
#include "Transcript/UnicodeText.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QVBoxLayout>

namespace oskel {

namespace {

using Prop = OskelModel::Prop;

// The search bar's ground: the text colour at 0.05 in a rounded rectangle.
class SearchBar final : public QWidget {
public:
    explicit SearchBar(QWidget* parent) : QWidget(parent) {}

protected:
    // No pen, so the rounded rectangle has no outline; its 7 px radius matches the focus ring
    // radius the constructor sets on the bar.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::text(this, 0.05));
        painter.drawRoundedRect(QRectF(rect()), 7, 7);
    }
};

// Flat, fixed-size 11 px buttons for the edit row; autoDefault is off so the button never becomes
// a default button on focus.
QPushButton* borderless(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setFont(pixelFont(button->font(), 11));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Icon-only step buttons: with no text, the tip is given as the accessible name, and the icons are
// set in tint so they follow the palette.
QToolButton* arrow(const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setAccessibleName(tip);
    button->setIconSize(QSize(11, 11));
    return button;
}

} // namespace

const QString WordsTab::idleText = QStringLiteral("What's said appears here once the recording is read.");
const QString WordsTab::hintText = QStringLiteral("Hover over a sentence and click ✎ to fix its words.");
const QString WordsTab::keyboardHintText =
    QStringLiteral("Arrow keys move between words; Return listens from the word, F2 fixes its sentence, the "
                   "menu key opens its menu.");

// text_ is created in the initializer list with content_ as its parent, which relies on content_
// being declared before text_ in the class.
WordsTab::WordsTab(OskelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), content_(new QWidget), text_(new TranscriptText(content_)) {
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The search bar.
    auto* bar = new SearchBar(content_);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 6, 10, 6);
    barRow->setSpacing(8);
    barRow->addWidget(new SymbolMark(QStringLiteral("magnifyingglass"), 12, Palette::secondary, bar));
    search_ = new QLineEdit(bar);
    search_->setFrame(false);
    search_->setPlaceholderText(QStringLiteral("Search what was said"));
    search_->setFont(pixelFont(search_->font(), 12));
    search_->setClearButtonEnabled(false);
    // The bar is the field as the user sees it.
    setFocusRingTarget(search_, bar);
    setFocusRingRadius(bar, 7);
    barRow->addWidget(search_, 1);
    // Starts empty; refreshSearch fills it and shows it only while there is a query.
    counter_ = plainLabel({}, 11, bar);
    barRow->addWidget(counter_);
    up_ = arrow(QStringLiteral("Previous match"), bar);
    down_ = arrow(QStringLiteral("Next match"), bar);
    barRow->addWidget(up_);
    barRow->addWidget(down_);
    barRow->addSpacing(8);
    // Filled by transcriptChanged with the grouped word count.
    wordCount_ = plainLabel({}, 11, bar);
    barRow->addWidget(wordCount_);
    replace_ = new QPushButton(QStringLiteral("Replace…"), bar);
    replace_->setAutoDefault(false);
    replace_->setFont(pixelFont(replace_->font(), 11));
    replace_->setIconSize(QSize(11, 11));
    replace_->setToolTip(QStringLiteral(
        "Find a word or name it got wrong and replace it everywhere in the transcript and captions"));
    barRow->addWidget(replace_);
    column->addWidget(bar);

    // The edit row.
    editRow_ = new QWidget(content_);
    auto* editRow = new QHBoxLayout(editRow_);
    editRow->setContentsMargins(0, 0, 0, 0);
    editRow->setSpacing(8);
    editRow->addWidget(new SymbolMark(QStringLiteral("pencil"), 11, Palette::accent, editRow_));
    editText_ = plainLabel({}, 11, editRow_);
    editRow->addWidget(editText_);
    editRow->addStretch(1);
    editRow->addSpacing(4);
    undo_ = borderless(QStringLiteral("Undo"), editRow_);
    restore_ = borderless(QStringLiteral("Restore Original…"), editRow_);
    restore_->setToolTip(QStringLiteral("Go back to the words speech recognition wrote"));
    editRow->addWidget(undo_);
    editRow->addWidget(restore_);
    column->addWidget(editRow_);
    // Fixes whose words a new transcript no longer holds: set aside, listed, never put on other words.
    unapplied_ = plainLabel({}, 11, content_);
    unapplied_->setWordWrap(true);
    column->addWidget(unapplied_);

    column->addWidget(text_);
    hint_ = plainLabel(hintText, 11, content_);
    // One line in a window of the least width; a larger font wraps rather than widening the window.
    hint_->setWordWrap(true);
    column->addWidget(hint_);
    // Spare height goes below the hint, never into the bars.
    column->addStretch(1);

    // content_ is handed to the body, which shows it or the status text that showStatus chooses.
    body_ = new InsightBody(model.transcriptStatus(), idleText, content_, this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(body_);

    // textChanged fires on every edit of the field; queryChanged drops repeats of the same query.
    connect(search_, &QLineEdit::textChanged, this, &WordsTab::queryChanged);
    // Return in the field steps forward, the same as the down arrow.
    connect(search_, &QLineEdit::returnPressed, this, [this] { jump(+1); });
    connect(up_, &QToolButton::clicked, this, [this] { jump(-1); });
    connect(down_, &QToolButton::clicked, this, [this] { jump(+1); });
    connect(replace_, &QPushButton::clicked, this, &WordsTab::openReplace);
    connect(undo_, &QPushButton::clicked, this, [this] { model_.undoCorrection(); });
    connect(restore_, &QPushButton::clicked, this, &WordsTab::confirmRestore);
    connect(text_, &TranscriptText::linkActivated, this, &WordsTab::openLink);
    // The index is checked against the current sentences, so an index beyond them is ignored.
    connect(text_, &TranscriptText::fixRequested, this, [this](std::size_t sentence) {
        if (sentence < text_->sentences().size()) fix(text_->sentences()[sentence]);
    });
    // The list loses the focus as the tab goes, after the tab's own part is gone: the hint answers.
    connect(text_, &TranscriptText::wordFocusShownChanged, hint_,
            [hint = hint_](bool shown) { hint->setText(shown ? keyboardHintText : hintText); });
    // Every model change goes through modelChanged, which picks the refresh by property.
    connect(&model_, &ObservableState::changed, this, &WordsTab::modelChanged);

    // tint is given to followAppearance so the label colours and the icons are redone when the
    // appearance changes.
    followAppearance(this, [this] { tint(); });
    // The first fill; transcriptChanged does not touch the edit row, so refreshEditRow is called
    // after it.
    transcriptChanged();
    refreshEditRow();
}

// The first number is capped at count: index 0 of 7 gives "1 of 7", and index 6 with only 4
// matches left gives "4 of 4".
QString WordsTab::counterText(int matchIndex, std::size_t count) {
    if (count == 0) return QStringLiteral("Not found");
    const auto shown = std::min(static_cast<std::size_t>(matchIndex) + 1, count);
    return QString::number(shown) + QStringLiteral(" of ") + QString::number(count);
}

// The play position changes with every ticker step: it reaches only the current word, which does nothing
// while that word stays.
void WordsTab::modelChanged(int prop) {
    switch (static_cast<Prop>(prop)) {
    case Prop::position:
    case Prop::isPlaying:
        refreshCurrent();
        break;
    case Prop::transcript:
        transcriptChanged();
        // The edit row depends on the transcript's corrected state, so a new transcript refreshes
        // it too.
        refreshEditRow();
        break;
    case Prop::transcriptStatus:
        showStatus();
        break;
    case Prop::wordIssues:
        // New issues only restyle the text; the search and the counter are left as they are.
        text_->setIssues(model_.wordIssues());
        break;
    case Prop::corrections:
    case Prop::unappliedCorrections:
    case Prop::skipsWordFixes:
    case Prop::recognizedTranscript:
        refreshEditRow();
        break;
    default:
        break;
    }
}

// The content only with a transcript: without one a finished status reads as idle.
void WordsTab::showStatus() {
    InsightStatus status = model_.transcriptStatus();
    // A ready status with no transcript is shown as idle, so the body never shows empty content.
    if (!model_.transcript() && status.kind == InsightStatus::Kind::ready) status = InsightStatus::idle();
    body_->setStatus(status);
}

void WordsTab::transcriptChanged() {
    showStatus();
    const auto& transcript = model_.transcript();
    if (!transcript) {
        // Another recording, or none: what the sheets were opened on is gone.
        closeSheets();
        // With matches_ cleared, jump returns at once until a transcript comes back.
        matches_.clear();
        return;
    }
    text_->setTranscript(*transcript);
    text_->setIssues(model_.wordIssues());
    // Grouped as the user's numbers are written: "9,000 words", not "9000".
    wordCount_->setText(QLocale().toString(static_cast<qulonglong>(transcript->words.size())) +
                        QStringLiteral(" words · click a word to listen there"));
    // The query and the match index stay; the counter caps its first number at the new count.
    refreshSearch();
    refreshCurrent();
    // An open replace sheet is handed the new transcript.
    if (replaceSheet_) replaceSheet_->setTranscript(*transcript);
}

void WordsTab::queryChanged(const QString& query) {
    // A changed query starts again at the first match.
    if (query == query_) return;
    query_ = query;
    matchIndex_ = 0;
    refreshSearch();
}

void WordsTab::refreshSearch() {
    const auto& transcript = model_.transcript();
    // The matches are recomputed in full on each call and handed to text_ to be marked.
    matches_ = transcript ? transcript->matches(query_.toStdString()) : std::vector<IndexRange>{};
    text_->setMarks(matches_);
    // The counter and the arrows are hidden while the query is empty; with a query and no matches
    // they show "Not found" with the arrows disabled.
    const bool searching = !query_.isEmpty();
    counter_->setVisible(searching);
    up_->setVisible(searching);
    down_->setVisible(searching);
    counter_->setText(counterText(matchIndex_, matches_.size()));
    up_->setEnabled(!matches_.empty());
    down_->setEnabled(!matches_.empty());
}

void WordsTab::jump(int step) {
    const auto& transcript = model_.transcript();
    if (!transcript || matches_.empty()) return;
    const int count = static_cast<int>(matches_.size());
    // Wraps in both directions: with 3 matches, index 0 and step -1 give ((-1 % 3) + 3) % 3 = 2,
    // the last match.
    matchIndex_ = ((matchIndex_ + step) % count + count) % count;
    counter_->setText(counterText(matchIndex_, matches_.size()));
    // Seeks to the start of the match's first word, then centres the view on the position the seek
    // set.
    model_.seekToSeconds(transcript->words[matches_[static_cast<std::size_t>(matchIndex_)].lower].start);
    model_.centerView(model_.position());
}

void WordsTab::openLink(const QString& link) {
    const auto& transcript = model_.transcript();
    const std::optional<std::size_t> word =
        TranscriptText::wordOfLink(link, transcript ? transcript->words.size() : 0);
    if (!word) {
        // Any link that is not a word link goes to the desktop port.
        model_.desktopPort().openUrl(QUrl(link));
        return;
    }
    model_.seekToSeconds(transcript->words[*word].start);
    // Playback is started only when paused, so a click during playback does not pause it.
    if (!model_.isPlaying()) model_.togglePlayback();
}

std::optional<std::size_t> WordsTab::current() const {
    const auto& transcript = model_.transcript();
    // Paused at position 0 gives no current word, so nothing is highlighted before playback
    // starts.
    if (!transcript || !(model_.isPlaying() || model_.position() > 0)) return std::nullopt;
    return transcript->wordIndex(model_.position());
}

void WordsTab::refreshCurrent() {
    text_->setCurrent(current(), model_.isPlaying());
}

// correctionHistory notifies nobody; one of the properties this follows changes with it.
void WordsTab::refreshEditRow() {
    const bool corrected = model_.isTranscriptCorrected();
    // A non-empty history keeps the row visible and Undo enabled even when the transcript no
    // longer counts as corrected; Restore shows only while it does.
    const bool history = !model_.correctionHistory.empty();
    editRow_->setVisible(corrected || history);
    editText_->setText(
        corrected ? QStringLiteral("Includes your fixes. Captions, saved files and exports use them.")
                  : QStringLiteral("Showing the words as they were heard."));
    undo_->setEnabled(history);
    restore_->setVisible(corrected);
    const QString unapplied = unappliedText(model_.unappliedCorrections());
    unapplied_->setText(unapplied);
    unapplied_->setVisible(!unapplied.isEmpty());
}

QString WordsTab::unappliedText(const std::vector<TranscriptCorrection>& corrections) {
    // An empty result is what makes refreshEditRow hide the label.
    if (corrections.empty()) return {};
    QStringList fixes;
    for (const auto& correction : corrections) {
        // A Replace is shown as “find” → “with”; any other correction is read as a Sentence and
        // shown as its trimmed text.
        if (const auto* r = std::get_if<TranscriptCorrection::Replace>(&correction.value))
            fixes << QStringLiteral("“%1” → “%2”")
                         .arg(QString::fromStdString(r->find), QString::fromStdString(r->with));
        else
            fixes << QStringLiteral("“%1”").arg(QString::fromStdString(std::string(unicode::trim(
                std::get<TranscriptCorrection::Sentence>(correction.value).text, unicode::isWhitespace))));
    }
    // One correction gives "its words", two or more give "their words", followed by the fixes
    // joined with commas.
    return (corrections.size() == 1
                ? QStringLiteral("Not applied, its words aren't in this transcript: ")
                : QStringLiteral("Not applied, their words aren't in this transcript: ")) +
           fixes.join(QStringLiteral(", "));
}

// ---------------------------------------------------------------- sheets

void WordsTab::fix(const TranscriptSentence& sentence) {
    // Only one fix sheet at a time: fixSheet_ is a QPointer, so it turns null once the sheet is
    // deleted on close.
    if (!model_.transcript() || fixSheet_) return;
    // The lambda may outlive the tab; through the QPointer, a save after the tab is gone does
    // nothing.
    const QPointer<WordsTab> self(this);
    // The sentence's start and end are captured by value, so the lambda holds no reference into
    // text_'s sentences.
    auto save = [self, start = sentence.start, end = sentence.end](const std::string& text) {
        if (self) self->model_.correctSentence(start, end, text);
    };
    const bool fromKeyboard = text_->showsWordFocus();
    fixSheet_ = new FixSentenceSheet(SentenceToFix{sentence}, save, this);
    // Only a fix opened from the keyboard's word focus hands the focus back to that word when the
    // sheet finishes.
    if (fromKeyboard) connect(fixSheet_, &QDialog::finished, text_, &TranscriptText::showWordFocus);
    fixSheet_->open();
}

void WordsTab::openReplace() {
    if (!model_.transcript() || replaceSheet_) return;
    const QPointer<WordsTab> self(this);
    auto replace = [self](const std::string& find, const std::string& replacement, bool remember) {
        if (self) self->model_.replaceWords(find, replacement, remember);
    };
    // The current search query is handed to the sheet along with the transcript.
    replaceSheet_ = new ReplaceWordsSheet(*model_.transcript(), replace, query_, this);
    replaceSheet_->open();
}

void WordsTab::confirmRestore() {
    // Only one confirmation at a time; confirmation_ turns null once the box is deleted on close.
    if (confirmation_) return;
    auto* box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal, and open() returns at once; the outcome arrives only through the button's
    // signal.
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Question);
    box->setText(QStringLiteral("Restore the original transcript?"));
    box->setInformativeText(QStringLiteral(
        "Your fixes to this recording are removed and Words to fix are left out, so you see the words as "
        "speech recognition heard them. Undo brings your fixes back."));
    QPushButton* restore = box->addButton(QStringLiteral("Restore Original"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(restore);
    const QPointer<WordsTab> self(this);
    // Only the Restore button reaches the model; Cancel just closes the box.
    connect(restore, &QPushButton::clicked, this, [self] {
        if (self) self->model_.restoreOriginalTranscript();
    });
    confirmation_ = box;
    box->open();
}

void WordsTab::closeSheets() {
    // Closed without their actions; deleted on close.
    if (fixSheet_) fixSheet_->close();
    if (replaceSheet_) replaceSheet_->close();
    if (confirmation_) confirmation_->close();
}

// ---------------------------------------------------------------- look

void WordsTab::tint() {
    const QColor secondary = Palette::secondary(this);
    // These are all the tab's secondary-text labels; each is recoloured whenever tint runs.
    for (QLabel* label : {counter_, wordCount_, editText_, unapplied_, hint_})
        setTextColor(label, secondary);
    const QColor ink = palette().color(QPalette::ButtonText);
    up_->setIcon(Symbols::icon(QStringLiteral("chevron.up"), ink));
    down_->setIcon(Symbols::icon(QStringLiteral("chevron.down"), ink));
    replace_->setIcon(Symbols::icon(QStringLiteral("character.cursor.ibeam"), ink));
    // The field lies on the bar's own ground.
    QPalette field = search_->palette();
    field.setColor(QPalette::Base, Qt::transparent);
    search_->setPalette(field);
}

} // namespace oskel
