// How the transcript's document is built: off screen a slice of words at a time, then swapped in and laid
// out a slice at a time while the old picture stays on screen.

#include "Insights/TranscriptTextBuild.hpp"

#include "Look/SharedLook.hpp"
#include "Transcript/UnicodeText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>

namespace oskel {

namespace {

// Characters that join the word before them without a space. Only the first scalar counts, and it lies in
// the first four bytes: no need to find where the first character ends, once per word of a long text.
bool joinsPrevious(const std::string& text) {
    static const std::u32string joining = U",.;:!?\u2026%)";
    const std::u32string first = unicode::scalars(std::string_view(text).substr(0, 4));
    return !first.empty() && joining.find(first.front()) != std::u32string::npos;
}

// A line or paragraph break inside a word would start a block of its own: it stays a line break inside
// the sentence's block, so one block remains one sentence.
QString inBlock(const std::string& text) {
    QString shown = QString::fromStdString(text);
    shown.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar& c : shown)
        if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator) c = QChar::LineSeparator;
    return shown;
}

// Qt lays a large document out in steps that double in size on a timer of its own; a late step of a long
// transcript holds the window up. While the slices lay it out, those timer events wait.
class LayoutHold final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Timer; }
};

} // namespace

TranscriptText::~TranscriptText() = default;

const std::vector<TranscriptWord>& TranscriptText::aimedWords() const {
    return build_ && !build_->shown ? build_->words() : words_;
}

void TranscriptText::setBuildSlice(std::size_t words) {
    buildSlice_ = std::max<std::size_t>(1, words);
}

void TranscriptText::setTranscript(const Transcript& transcript) {
    if (build_ && !build_->shown && transcript.words == build_->words()) return;
    // The words shown and settled, with a build on its way elsewhere: the build goes, the marks come back.
    const bool shownAlready = builds_ > 0 && !screenHeld_ && transcript.words == words_;
    if (build_) {
        if (build_->shown && transcript.words == words_) return;
        dropBuild();
        if (shownAlready) {
            finishBuild();
            return;
        }
    } else if (shownAlready) {
        return;
    }

    auto build = std::make_unique<Build>();
    build->transcript = transcript;
    const std::size_t count = transcript.words.size();
    build->wordPosition.assign(count, -1);
    build->wordLength.assign(count, 0);
    build->sentenceOfWord.assign(count, noSentence);
    build->document = new QTextDocument(this);
    build->document->setUndoRedoEnabled(false);
    build->document->setDefaultFont(pixelFont(font(), 13));
    build->cursor = QTextCursor(build->document);
    build_ = std::move(build);

    if (count <= buildSlice_) {
        build_->transcript.appendSentences(build_->sentences, build_->sentenceFirst, 0, count);
        build_->scanned = count;
        fillSlice(std::numeric_limits<std::size_t>::max());
        swapIn();
        finishBuild();
    } else {
        stepper_->start();
    }
}

void TranscriptText::dropBuild() {
    stepper_->stop();
    if (!build_) return;
    if (!build_->shown) {
        build_->cursor = QTextCursor();
        delete build_->document;
    }
    build_.reset();
}

// One slice a turn: the sentences, the words into the document off screen, the shown document's layout,
// then the marks' cursors.
void TranscriptText::buildStep() {
    if (build_ && !build_->split()) {
        Build& b = *build_;
        const std::size_t to = std::min(b.scanned + buildSlice_, b.words().size());
        b.transcript.appendSentences(b.sentences, b.sentenceFirst, b.scanned, to);
        b.scanned = to;
    } else if (build_ && !build_->shown) {
        fillSlice(buildSlice_);
        if (build_->filled()) swapIn();
    } else if (build_) {
        layOutSlice(buildSlice_);
        if (build_->laidOut >= sentences_.size()) finishBuild();
    } else if (marking_) {
        markSlice();
    }
    if (isBuilding()) stepper_->start();
}

// Up to `budget` words, a block per sentence; a sentence may span slices.
void TranscriptText::fillSlice(std::size_t budget) {
    Build& b = *build_;
    QTextBlockFormat block;
    block.setLeftMargin(timeWidth + timeGap);
    block.setRightMargin(timeGap + pencilSide + trailingPadding);
    block.setBottomMargin(6);
    block.setLineHeight(lineDistance, QTextBlockFormat::LineDistanceHeight);
    const QTextCharFormat plain;
    QTextCharFormat link;
    link.setAnchor(true);

    const std::vector<TranscriptWord>& words = b.words();
    const std::size_t count = words.size();
    std::size_t used = 0;
    b.cursor.beginEditBlock();
    while (b.sentence < b.sentences.size() && used < budget) {
        const IndexRange range = b.sentences[b.sentence].range;
        if (!b.opened) {
            if (b.sentence == 0)
                b.cursor.setBlockFormat(block);
            else
                b.cursor.insertBlock(block, plain);
            b.opened = true;
            b.any = false;
            b.word = range.lower;
        }
        for (; b.word < range.upper && b.word < count && used < budget; ++b.word, ++used) {
            const std::size_t w = b.word;
            b.sentenceOfWord[w] = b.sentence;
            const std::string text(unicode::trim(words[w].text, unicode::isSpaceOrTab));
            if (text.empty()) continue;
            if (b.any && !joinsPrevious(text)) b.cursor.insertText(QStringLiteral(" "), plain);
            link.setAnchorHref(linkScheme + QStringLiteral("://") + QString::number(w));
            b.wordPosition[w] = b.cursor.position();
            b.cursor.insertText(inBlock(text), link);
            b.wordLength[w] = b.cursor.position() - b.wordPosition[w];
            b.any = true;
        }
        if (b.word >= range.upper || b.word >= count) {
            ++b.sentence;
            b.opened = false;
            // An empty sentence still costs a little.
            ++used;
        }
    }
    b.cursor.endEditBlock();
}

// The built document takes the shown one's place with everything that points into it. A sliced build
// keeps the old picture on screen until its layout is done.
void TranscriptText::swapIn() {
    Build& b = *build_;
    const bool sliced = b.words().size() > buildSlice_;
    scroll_->stop();
    const int scrolled = verticalScrollBar()->value();
    if (sliced) holdScreen(true);
    // The marks are positions in the old document: they go with it.
    setExtraSelections({});
    if (heldLayout_) heldLayout_->removeEventFilter(layoutHold_);
    heldLayout_ = nullptr;
    // Qt lays out at once down to the scroll value: from the top, out of sight.
    if (sliced) verticalScrollBar()->setValue(0);
    // The first document belongs to Qt's text control, which deletes it itself.
    QTextDocument* old = document()->parent() == this ? document() : nullptr;
    b.cursor = QTextCursor();
    setDocument(b.document);
    // A long document takes a while to delete: in a turn of its own, not after the slice that built the new.
    if (old) QTimer::singleShot(0, old, [old] { delete old; });
    if (sliced) {
        if (!layoutHold_) layoutHold_ = new LayoutHold(this);
        heldLayout_ = document()->documentLayout();
        heldLayout_->installEventFilter(layoutHold_);
    }
    b.shown = true;
    ++builds_;

    // The old document's cursors go with it.
    cursors_.clear();
    marking_ = false;
    words_ = std::move(b.transcript.words);
    sentences_ = std::move(b.sentences);
    wordPosition_ = std::move(b.wordPosition);
    wordLength_ = std::move(b.wordLength);
    sentenceOfWord_ = std::move(b.sentenceOfWord);
    if (current_ && *current_ >= words_.size()) current_.reset();
    // The keyboard's word stays where it was, on the last word of a shorter transcript.
    if (focusedWord_ && *focusedWord_ >= words_.size())
        focusedWord_ = words_.empty() ? std::nullopt : std::optional(words_.size() - 1);
    currentSentence_ = sentenceOf(current_);
    std::erase_if(marked_, [&](std::size_t w) { return w >= words_.size(); });
    markUnderlines();
    // The view follows its own cursor: at the start, and the list where it was.
    setTextCursor(QTextCursor(document()));
    if (!sliced) verticalScrollBar()->setValue(scrolled);
}

// Sentences up to `budget` words further; asking for a block's place lays out everything before it.
void TranscriptText::layOutSlice(std::size_t budget) {
    Build& b = *build_;
    std::size_t used = 0;
    while (b.laidOut < sentences_.size() && used < budget) {
        used +=
            std::max<std::size_t>(1, sentences_[b.laidOut].range.upper - sentences_[b.laidOut].range.lower);
        ++b.laidOut;
    }
    if (b.laidOut > 0)
        document()->documentLayout()->blockBoundingRect(
            document()->findBlockByNumber(static_cast<int>(b.laidOut) - 1));
}

// A resize starts Qt's layout over: the slices start over with it.
void TranscriptText::restartLayout() {
    if (build_ && build_->shown) build_->laidOut = 0;
}

void TranscriptText::finishBuild() {
    dropBuild();
    if (heldLayout_) {
        heldLayout_->removeEventFilter(layoutHold_);
        heldLayout_ = nullptr;
        // What Qt's held steps would have reported: the laid-out size, for the scroll bar's range.
        emit document()->documentLayout()->documentSizeChanged(document()->documentLayout()->documentSize());
    }
    markUnderlines();
    applySelections();
    if (!marking_) settle();
}

// The new document and its marks are complete: they go on screen.
void TranscriptText::settle() {
    holdScreen(false);
    hover(lastPointer_.x() >= 0 ? sentenceAt(lastPointer_) : std::nullopt);
    syncWordFocus();
}

// Places the cursors of a turn's share of the marked words; the marks change at once when all are placed.
void TranscriptText::markSlice() {
    std::size_t placed = 0;
    const auto place = [&](std::size_t word) {
        if (placed >= marksPerTurn() || cursors_.contains(word)) return;
        if (wordCursor(word)) ++placed;
    };
    for (std::size_t word : marked_)
        place(word);
    if (current_) place(*current_);
    for (std::size_t w = 0; w < underlined_.size(); ++w)
        if (underlined_[w]) place(w);
    // Once a turn places none, the rest fit in this one.
    if (placed == 0 || placed < marksPerTurn()) applySelections();
}

// The old picture stays while the new document is laid out: no painting, and the scroll value to return to.
void TranscriptText::holdScreen(bool hold) {
    if (hold == screenHeld_) return;
    screenHeld_ = hold;
    if (hold) {
        keptScroll_ = verticalScrollBar()->value();
        setUpdatesEnabled(false);
        return;
    }
    verticalScrollBar()->setValue(keptScroll_);
    setUpdatesEnabled(true);
}

} // namespace oskel
