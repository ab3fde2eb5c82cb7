#pragma once

// What was said as one read-only document of timed sentences: every word a link, search marks, the
// word-check places and the word being played drawn over it, and a pencil to fix the sentence under
// the pointer.

#include "Insights/WordCheck.hpp"
#include "Transcript/Transcript.hpp"

#include <QTextBrowser>
#include <optional>
#include <vector>

class QMenu;
class QPropertyAnimation;
class QToolButton;

namespace oskel {

// One block per sentence, built only when the words change; marks and the current word are extra
// selections over it, so a ticker step or a new search redraws only what changed and never rebuilds.
class TranscriptText : public QTextBrowser {
    Q_OBJECT

public:
    static constexpr int listHeight = 230;
    static constexpr int timeWidth = 44;
    static constexpr int timeGap = 10;
    static constexpr int pencilSide = 18;
    static constexpr int trailingPadding = 8;
    static constexpr int scrollMilliseconds = 200;
    static const QString linkScheme; // "vantor-word"
    static const QString fixText;    // the pencil's tooltip and accessible name

    explicit TranscriptText(QWidget* parent = nullptr);

    // Builds the document again only when the words differ from the ones shown.
    void setTranscript(const Transcript& transcript);
    // The search hits: every word in them is marked.
    void setMarks(const std::vector<IndexRange>& matches);
    void setIssues(const std::vector<WordCheckIssue>& issues);
    // The word being played; `follow` scrolls a new current sentence to the middle.
    void setCurrent(std::optional<std::size_t> word, bool follow);

    const std::vector<TranscriptSentence>& sentences() const { return sentences_; }
    std::optional<std::size_t> current() const { return current_; }
    std::optional<std::size_t> currentSentence() const { return currentSentence_; }
    // Where a word lies in the document (first position, length); none for a word left out.
    std::optional<std::pair<int, int>> wordSpan(std::size_t word) const;
    bool isUnderlined(std::size_t word) const { return word < underlined_.size() && underlined_[word]; }
    // The sentence at a point of the viewport; none between or below them.
    std::optional<std::size_t> sentenceAt(QPoint point) const;
    // The middle of a sentence's block in the viewport, as the scroll bar's value that centres it.
    int centringValue(std::size_t sentence) const;

    QToolButton* pencil() const { return pencil_; }
    std::optional<std::size_t> hoveredSentence() const { return hovered_; }
    // The sentence's context menu ("Fix Words…"), or null away from sentences; the caller owns it.
    QMenu* contextMenuAt(QPoint point);
    // How many times the document was built, for the tests and the benchmark.
    int documentBuilds() const { return builds_; }

signals:
    // A link clicked or activated, as written in the document.
    void linkActivated(const QString& link);
    void fixRequested(std::size_t sentence);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void markUnderlines();
    void applySelections();
    void hover(std::optional<std::size_t> sentence);
    void placePencil();
    void tintPencil();
    std::optional<std::size_t> sentenceOf(std::optional<std::size_t> word) const;

    std::vector<TranscriptWord> words_;
    std::vector<TranscriptSentence> sentences_;
    std::vector<int> wordPosition_; // -1 for a word left out
    std::vector<int> wordLength_;
    std::vector<std::size_t> sentenceOfWord_;
    std::vector<std::size_t> marked_; // ascending word indices
    std::vector<char> underlined_;    // per word
    std::vector<WordCheckIssue> issues_;
    std::optional<std::size_t> current_;
    std::optional<std::size_t> currentSentence_;
    bool shownCurrent_ = false;
    std::optional<std::size_t> hovered_;
    QPoint lastPointer_{-1, -1};
    QString pressedLink_;
    QToolButton* pencil_;
    QPropertyAnimation* scroll_;
    int builds_ = 0;
};

} // namespace oskel
