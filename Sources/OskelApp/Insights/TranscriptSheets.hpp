#pragma once

// The Words panel's two sheets: retyping one sentence, and replacing a word or phrase everywhere.
// Neither changes anything itself: each hands its result to the panel's action, then closes.

#include "Transcript/Transcript.hpp"

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace oskel {

// The sentence a fix sheet is open for; two sentences with the same start are the same item.
struct SentenceToFix {
    TranscriptSentence sentence;

    double id() const { return sentence.start; }
};

// "Fix Words": the sentence's text to edit, saved trimmed.
class FixSentenceSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 460;
    using Save = std::function<void(const std::string& text)>;

    FixSentenceSheet(SentenceToFix target, Save save, QWidget* parent);

    const SentenceToFix& target() const { return target_; }
    // The trimmed text is not empty and differs from the sentence.
    bool canSave() const;
    // Hands the trimmed text over, then closes.
    void finish();

    QLabel* at() const { return at_; }
    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string trimmedText() const;
    void textChanged();

    SentenceToFix target_;
    Save action_;
    QLabel* at_;
    QPlainTextEdit* editor_;
    QLabel* note_;
    QPushButton* cancel_;
    QPushButton* save_;
    bool finished_ = false;
};

// "Replace in Transcript": what to find, what to put there, and whether new transcripts get it too.
class ReplaceWordsSheet : public QDialog {
    Q_OBJECT

public:
    static constexpr int sheetWidth = 440;
    using Replace =
        std::function<void(const std::string& find, const std::string& replacement, bool remember)>;

    ReplaceWordsSheet(const Transcript& transcript, Replace replace, const QString& find, QWidget* parent);

    // The shown transcript changed: the count follows it.
    void setTranscript(const Transcript& transcript);
    // Find occurs as whole words and the trimmed replacement is not empty.
    bool canReplace() const;
    // Hands find, replacement and the box over exactly as typed, then closes.
    void finish();

    QLineEdit* findField() const { return find_; }
    QLineEdit* replacementField() const { return replacement_; }
    QLabel* countLine() const { return count_; }
    QCheckBox* rememberBox() const { return remember_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* replaceButton() const { return replace_; }

private:
    void refresh();

    Transcript transcript_;
    Replace action_;
    QLineEdit* find_;
    QLineEdit* replacement_;
    QLabel* count_;
    QCheckBox* remember_;
    QLabel* note_;
    QPushButton* cancel_;
    QPushButton* replace_;
    std::size_t found_ = 0;
    bool finished_ = false;
};

} // namespace oskel
