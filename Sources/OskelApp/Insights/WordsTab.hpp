#pragma once

// The Words tab: what was said as timed sentences, a search that marks and steps through a phrase, the
// row that takes word edits back, and the sheets that make them. Every edit goes through the model.

#include "Insights/TranscriptSheets.hpp"
#include "Transcript/Transcript.hpp"
#include "Transcript/TranscriptCorrections.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace oskel {

class InsightBody;
class OskelModel;
class TranscriptText;

class WordsTab : public QWidget {
    Q_OBJECT

public:
    static const QString idleText;
    static const QString hintText;
    // The hint while the list has the keyboard's focus.
    static const QString keyboardHintText;

    explicit WordsTab(OskelModel& model, QWidget* parent = nullptr);

    // Steps the search by +1 or -1 (wrapping) and plays from there; nothing without matches.
    void jump(int step);
    // A word link as written ("vantor-word://12") plays from that word; anything else goes to the desktop.
    void openLink(const QString& link);
    // The word being played: while playing or past the start, else none.
    std::optional<std::size_t> current() const;

    // The sheets and the confirmation; each opens window-modal and is deleted on close. Fix words opened
    // from the keyboard's word hands the focus back to that word when it closes.
    void fix(const TranscriptSentence& sentence);
    void openReplace();
    void confirmRestore();

    const QString& query() const { return query_; }
    int matchIndex() const { return matchIndex_; }
    const std::vector<IndexRange>& matches() const { return matches_; }
    // "Not found", or "3 of 7".
    static QString counterText(int matchIndex, std::size_t count);

    InsightBody* body() const { return body_; }
    QLineEdit* searchField() const { return search_; }
    QLabel* counter() const { return counter_; }
    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }
    QLabel* wordCount() const { return wordCount_; }
    QPushButton* replaceButton() const { return replace_; }
    QWidget* editRow() const { return editRow_; }
    QLabel* editText() const { return editText_; }
    // The corrections a new transcript left aside; hidden when there are none.
    QLabel* unappliedLabel() const { return unapplied_; }
    static QString unappliedText(const std::vector<TranscriptCorrection>& corrections);
    QPushButton* undoButton() const { return undo_; }
    QPushButton* restoreButton() const { return restore_; }
    TranscriptText* text() const { return text_; }
    QLabel* hint() const { return hint_; }
    FixSentenceSheet* fixSheet() const { return fixSheet_; }
    ReplaceWordsSheet* replaceSheet() const { return replaceSheet_; }
    QMessageBox* restoreConfirmation() const { return confirmation_; }

private:
    void modelChanged(int prop);
    void showStatus();
    void transcriptChanged();
    void queryChanged(const QString& query);
    void refreshSearch();
    void refreshEditRow();
    void refreshCurrent();
    void closeSheets();
    void tint();

    OskelModel& model_;
    QString query_;
    int matchIndex_ = 0;
    std::vector<IndexRange> matches_;
    InsightBody* body_;
    QWidget* content_;
    QLineEdit* search_;
    QLabel* counter_;
    QToolButton* up_;
    QToolButton* down_;
    QLabel* wordCount_;
    QPushButton* replace_;
    QWidget* editRow_;
    QLabel* editText_;
    QLabel* unapplied_;
    QPushButton* undo_;
    QPushButton* restore_;
    TranscriptText* text_;
    QLabel* hint_;
    QPointer<FixSentenceSheet> fixSheet_;
    QPointer<ReplaceWordsSheet> replaceSheet_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace oskel
