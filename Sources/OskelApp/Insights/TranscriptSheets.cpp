/*
 * Builds two modal sheets for fixing transcript words: FixSentenceSheet edits one sentence, and
 * ReplaceWordsSheet replaces a word or name throughout the transcript. Both use sheetColumn for
 * the fixed-width modal frame and addButtons for the Cancel and confirm row. Each hands its result
 * to a callback given at construction instead of changing a transcript itself. A finished_ flag
 * lets that callback run at most once even when Return and the default button both fire; the sheet
 * then closes with accept(). Cancel closes with reject() and runs nothing.
 */
#include "Insights/TranscriptSheets.hpp"

#include "Look/FramedCheckBox.hpp"
#include "Look/Palette.hpp"
#include "Look/PlainLabel.hpp"
#include "Look/SharedLook.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Transcript/TranscriptCorrections.hpp"
#include "Transcript/UnicodeText.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace oskel {

namespace {

constexpr int padding = 20;

QLabel* noteLabel(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, 11, parent);
    label->setWordWrap(true);
    // The tint lambda captures parent, so the note takes its secondary colour from the sheet it
    // sits in.
    tintText(label, [parent] { return Palette::secondary(parent); });
    return label;
}

// A column of the sheet's parts and the Cancel / confirming button row.
QVBoxLayout* sheetColumn(QDialog* sheet, int width) {
    // WindowModal blocks only the parent's window, and WA_DeleteOnClose deletes the sheet once it
    // closes, so no pointer to it may be kept afterwards.
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Only the width is fixed; the height follows the contents.
    sheet->setFixedWidth(width);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(12);
    return column;
}

void addButtons(QVBoxLayout* column, QPushButton* cancel, QPushButton* confirm) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(confirm);
    // Neither button becomes default just by taking focus; only confirm is the default, so Return
    // pressed in the dialog goes to it and never to Cancel.
    cancel->setAutoDefault(false);
    confirm->setAutoDefault(false);
    confirm->setDefault(true);
    column->addLayout(row);
}

std::string trimmed(const QString& text) {
    // Trims with unicode::isWhitespace, so a text made only of such characters becomes empty.
    return std::string(unicode::trim(text.toStdString(), unicode::isWhitespace));
}

} // namespace

// ---------------------------------------------------------------- FixSentenceSheet

FixSentenceSheet::FixSentenceSheet(SentenceToFix target, Save save, QWidget* parent)
    : QDialog(parent), target_(std::move(target)), action_(std::move(save)) {
    setWindowTitle(QStringLiteral("Fix Words"));
    QVBoxLayout* column = sheetColumn(this, sheetWidth);
    column->addWidget(plainLabel(QStringLiteral("Fix Words"), 13, this, QFont::DemiBold));
    at_ = plainLabel(
        QStringLiteral("At ") + QString::fromStdString(TimeFormat::clock(target_.sentence.start)), 11, this);
    tintText(at_, [this] { return Palette::secondary(this); });
    column->addWidget(at_);

    editor_ = new QPlainTextEdit(this);
    editor_->setPlaceholderText(QStringLiteral("What was said"));
    // Tab moves focus on instead of typing a tab into the words.
    editor_->setTabChangesFocus(true);
    editor_->setPlainText(QString::fromStdString(target_.sentence.text));
    // The filter lets eventFilter turn Return into Save.
    editor_->installEventFilter(this);
    column->addWidget(editor_);

    note_ = noteLabel(
        QStringLiteral("Captions, saved files, search and new exports use the new words. Undo puts "
                       "them back. To fix a name everywhere and in future recordings, use Replace."),
        this);
    column->addWidget(note_);

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    addButtons(column, cancel_, save_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &FixSentenceSheet::finish);
    connect(editor_, &QPlainTextEdit::textChanged, this, &FixSentenceSheet::textChanged);
    // Run once by hand: the text still equals the sentence, so Save starts disabled and the field
    // starts at its right height.
    textChanged();
    editor_->setFocus();
    // The cursor goes to the end, so typing adds to the sentence.
    editor_->moveCursor(QTextCursor::End);
}

std::string FixSentenceSheet::trimmedText() const {
    return trimmed(editor_->toPlainText());
}

bool FixSentenceSheet::canSave() const {
    const std::string text = trimmedText();
    // Save needs trimmed text that is not empty and differs from the sentence; adding only
    // trailing spaces to a sentence without any keeps Save disabled, since trimming gives the old
    // text back.
    return !text.empty() && text != target_.sentence.text;
}

void FixSentenceSheet::finish() {
    // finished_ stops a second run: Return in the editor and the Save button both arrive here.
    if (finished_ || !canSave()) return;
    finished_ = true;
    // The callback receives the trimmed text; with no callback the sheet just closes.
    if (action_) action_(trimmedText());
    accept();
}

void FixSentenceSheet::textChanged() {
    save_->setEnabled(canSave());
    // From two lines up to six; beyond that the field scrolls.
    const int lines = std::clamp(editor_->document()->lineCount(), 2, 6);
    // The height adds the frame on both sides and the document margin above and below to the
    // lines.
    const int frame = editor_->frameWidth() * 2 + static_cast<int>(editor_->document()->documentMargin() * 2);
    editor_->setFixedHeight(lines * editor_->fontMetrics().lineSpacing() + frame);
}

// Return saves (when it can); Shift+Return breaks the line.
bool FixSentenceSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Both the main Return key and the keypad Enter count.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ShiftModifier)
                editor_->insertPlainText(QStringLiteral("\n"));
            else
                finish();
            // Returning true keeps the key from the editor, so a plain Return never adds a
            // newline; Shift+Return inserts one here instead.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------- ReplaceWordsSheet

ReplaceWordsSheet::ReplaceWordsSheet(const Transcript& transcript, Replace replace, const QString& find,
                                     QWidget* parent)
    : QDialog(parent), transcript_(transcript), action_(std::move(replace)) {
    setWindowTitle(QStringLiteral("Replace in Transcript"));
    QVBoxLayout* column = sheetColumn(this, sheetWidth);
    column->addWidget(plainLabel(QStringLiteral("Replace in Transcript"), 13, this, QFont::DemiBold));

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    // The find field starts with the text passed in, and refresh below counts it at once.
    find_ = new QLineEdit(find, this);
    find_->setPlaceholderText(QStringLiteral("A word or name it got wrong, like van tour"));
    replacement_ = new QLineEdit(this);
    replacement_->setPlaceholderText(QStringLiteral("What it should say, like Vantor"));
    grid->addWidget(new QLabel(QStringLiteral("Find"), this), 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(find_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Replace with"), this), 1, 0,
                    Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(replacement_, 1, 1);
    column->addLayout(grid);

    count_ = plainLabel(QStringLiteral(" "), 11, this);
    // The lambda reads found_ each time it runs, so the colour follows the latest count.
    tintText(count_, [this] { return found_ > 0 ? Palette::accent(this) : Palette::secondary(this); });
    column->addWidget(count_);
    remember_ = new FramedCheckBox(QStringLiteral("Also fix this in new transcripts"), this);
    remember_->setChecked(true);
    column->addWidget(remember_);
    note_ =
        noteLabel(QStringLiteral("Whole words only; capitals and accents don't matter. Captions, saved files "
                                 "and new exports use the new words. Undo puts them back. Settings ▸ General "
                                 "lists the words Vantor fixes in new transcripts."),
                  this);
    column->addWidget(note_);

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    replace_ = new QPushButton(QStringLiteral("Replace All"), this);
    addButtons(column, cancel_, replace_);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(replace_, &QPushButton::clicked, this, &ReplaceWordsSheet::finish);
    // A change in either field recounts: find changes found_, and the replacement decides
    // canReplace.
    connect(find_, &QLineEdit::textChanged, this, &ReplaceWordsSheet::refresh);
    connect(replacement_, &QLineEdit::textChanged, this, &ReplaceWordsSheet::refresh);
    // The dialog's default button would answer Return too; finish() runs once.
    connect(replacement_, &QLineEdit::returnPressed, this, [this] {
        if (canReplace()) finish();
    });
    // Run once by hand, so the count and the button's state match the starting text.
    refresh();
    find_->setFocus();
}

void ReplaceWordsSheet::setTranscript(const Transcript& transcript) {
    transcript_ = transcript;
    // Recounts against the new transcript, so the count matches the words the callback will act
    // on.
    refresh();
}

bool ReplaceWordsSheet::canReplace() const {
    // Replace needs at least one match and a replacement that is not blank after trimming.
    return found_ > 0 && !trimmed(replacement_->text()).empty();
}

void ReplaceWordsSheet::finish() {
    if (finished_ || !canReplace()) return;
    finished_ = true;
    if (action_)
        action_(find_->text().toStdString(), replacement_->text().toStdString(), remember_->isChecked());
    accept();
}

void ReplaceWordsSheet::refresh() {
    const std::string find = find_->text().toStdString();
    // A find that normalizes to nothing counts as blank, and matches is never called for it.
    const bool blank = TranscriptCorrections::normalize(find).empty();
    found_ = blank ? 0 : TranscriptCorrections::matches(find, transcript_.words).size();
    if (blank)
        count_->setText(QStringLiteral(" ")); // keeps its height
    else if (found_ == 0)
        count_->setText(QStringLiteral("Not found"));
    else
        count_->setText(QStringLiteral("Found ") + QString::number(found_) +
                        (found_ == 1 ? QStringLiteral(" time") : QStringLiteral(" times")));
    // Set here too, since found_ has just changed: the accent colour when there are matches, the
    // secondary colour otherwise.
    setTextColor(count_, found_ > 0 ? Palette::accent(this) : Palette::secondary(this));
    replace_->setEnabled(canReplace());
}

} // namespace oskel
