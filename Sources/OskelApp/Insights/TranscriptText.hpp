#pragma once

// What was said as one read-only document of timed sentences: every word a link, search marks, the
// word-check places and the word being played drawn over it, and a pencil to fix the sentence under
// the pointer or the keyboard's word.

#include "Insights/WordCheck.hpp"
#include "Transcript/Transcript.hpp"

#include <QPointer>
#include <QTextBrowser>
#include <QTextCursor>
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class QMenu;
class QPropertyAnimation;
class QTimer;
class QToolButton;

namespace oskel {

// One block per sentence, built only when the words change; marks and the current word are extra
// selections over it, so a ticker step or a new search redraws only what changed and never rebuilds.
// A long transcript is built off screen a slice per event-loop turn, then laid out a slice per turn with
// the old text kept on screen, so a landing never holds the window up; a newer landing drops the build.
// For the keyboard the list is one Tab stop: inside it the arrows, Home and End move a word focus of its
// own, drawn as a ring round the word, Return listens from the word, F2 and the menu key fix its sentence.
class TranscriptText : public QTextBrowser {
    Q_OBJECT

public:
    static constexpr int listHeight = 230;
    static constexpr int timeWidth = 44;
    static constexpr int timeGap = 10;
    static constexpr int pencilSide = 18;
    static constexpr int trailingPadding = 8;
    static constexpr int lineDistance = 2; // between the lines of a sentence
    static constexpr int scrollMilliseconds = 200;
    static const QString linkScheme; // "vantor-word"
    static const QString fixText;    // the pencil's tooltip and accessible name
    static constexpr std::size_t defaultBuildSlice = 800;
    // The focused word's ring hugs the word: a small gap, small corners.
    static constexpr double wordRingGap = 1;
    static constexpr double wordRingRadius = 3;

    // The word a link names: its host as written, when it reads as a decimal integer (a leading + or -
    // allowed) below `count`: "-0" is word 0, "+3" word 3; anything else is none.
    static std::optional<std::size_t> wordOfLink(const QString& link, std::size_t count);

    explicit TranscriptText(QWidget* parent = nullptr);
    ~TranscriptText() override;

    // Builds the document again only when the words differ from the ones shown (or being built): at once
    // within one build slice, else over event-loop turns while the old document stays.
    void setTranscript(const Transcript& transcript);
    // Words handled per event-loop turn while building (at least 1).
    void setBuildSlice(std::size_t words);
    // A build, or the marks over a new document, under way: everything below still describes what was
    // shown before it.
    bool isBuilding() const { return build_ != nullptr || marking_; }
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

    // The word the keyboard is on, kept while the focus is elsewhere: Tab comes back to it.
    std::optional<std::size_t> focusedWord() const;
    // The list has the keyboard's focus, showing, on a word: its ring is drawn.
    bool showsWordFocus() const;
    // Takes the focus with the keyboard's focus showing, on the word last focused (else the one Tab enters
    // on): where a sheet opened from the keyboard hands it back.
    void showWordFocus();
    // Where a word lies in the viewport: a rectangle round its letters per line it is laid on.
    std::vector<QRectF> wordRects(std::size_t word) const;

    QToolButton* pencil() const { return pencil_; }
    std::optional<std::size_t> hoveredSentence() const { return hovered_; }
    // The sentence the pencil shows for and fixes: the pointer's, or the keyboard's word's while that
    // shows and the pointer has not moved since. The keyboard's is drawn where the button would be.
    std::optional<std::size_t> pencilSentence() const { return pencilFor_; }
    bool drawsPencil() const { return drawnPencil_.has_value(); }
    // The sentence's context menu ("Fix Words…"), or null away from sentences; the caller owns it.
    QMenu* contextMenuAt(QPoint point);
    // How many times a built document took the place of the shown one, for the tests and the benchmark.
    int documentBuilds() const { return builds_; }

signals:
    // A link clicked or activated, as written in the document.
    void linkActivated(const QString& link);
    void fixRequested(std::size_t sentence);
    // showsWordFocus() changed.
    void wordFocusShownChanged(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Build;
    static constexpr std::size_t noSentence = std::numeric_limits<std::size_t>::max();

    const std::vector<TranscriptWord>& aimedWords() const;
    void dropBuild();
    void buildStep();
    void fillSlice(std::size_t budget);
    void swapIn();
    void layOutSlice(std::size_t budget);
    void finishBuild();
    void holdScreen(bool hold);
    void restartLayout();
    void markSlice();
    const QTextCursor* wordCursor(std::size_t word);
    void settle();
    std::size_t marksPerTurn() const { return std::max<std::size_t>(1, buildSlice_ / 15); }
    void markUnderlines();
    void applySelections();
    void hover(std::optional<std::size_t> sentence);
    void placePencil();
    void tintPencil();
    std::optional<std::size_t> sentenceOf(std::optional<std::size_t> word) const;
    // A word's part on one line, in the document's coordinates.
    struct WordPart {
        int block = 0;
        int line = 0;
        QRectF rect;
    };
    std::vector<WordPart> wordParts(std::size_t word) const;
    QString linkOf(std::size_t word) const;
    std::optional<std::size_t> entryWord() const;
    std::optional<std::size_t> edgeWord(bool last) const;
    std::optional<std::size_t> wordBeside(std::size_t word, int step) const;
    std::optional<std::size_t> wordAcross(std::size_t word, int step) const;
    bool wordKey(QKeyEvent* event);
    void moveWordFocus(std::size_t word);
    void scrollToWord(std::size_t word);
    void syncWordFocus();
    QMenu* sentenceMenu(std::size_t sentence);
    void popUpMenuAt(std::size_t word);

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
    // The pointer moved since the keyboard last moved the word focus: the pencil follows the pointer.
    bool pointerLeads_ = false;
    std::optional<std::size_t> pencilFor_;
    std::optional<QRect> drawnPencil_; // the keyboard's pencil, in the viewport
    QPoint lastPointer_{-1, -1};
    QString pressedLink_;
    QPoint pressedAt_;
    // The keyboard's word; a click puts it on the clicked word, where the keyboard's next step starts.
    std::optional<std::size_t> focusedWord_;
    bool wordFocusShown_ = false;
    bool wordFocusCheck_ = false;
    QToolButton* pencil_;
    QPropertyAnimation* scroll_;
    int builds_ = 0;
    std::unique_ptr<Build> build_;
    std::size_t buildSlice_ = defaultBuildSlice;
    QTimer* stepper_;
    // Holds the shown layout's own lazy steps while the slices lay it out.
    QObject* layoutHold_ = nullptr;
    QPointer<QObject> heldLayout_;
    bool screenHeld_ = false;
    int keptScroll_ = 0;
    // The marked words' cursors: placing one lays its sentence out again, slow the first time.
    std::unordered_map<std::size_t, QTextCursor> cursors_;
    bool marking_ = false;
};

} // namespace oskel
