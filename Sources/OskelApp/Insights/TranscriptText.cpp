#include "Insights/TranscriptText.hpp"

#include "Insights/TranscriptTextBuild.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SharedLook.hpp"
#include "Look/SkinStore.hpp"
#include "Look/Symbols.hpp"
#include "Transcript/TimeFormat.hpp"
#include "Transcript/UnicodeText.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEasingCurve>
#include <QFontDatabase>
#include <QMenu>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <limits>

namespace oskel {

namespace {

// A word-check place reaches a word that lies within it give or take this much (seconds).
constexpr double placeSlack = 0.01;

QColor searchYellow(const QWidget* widget) {
    QColor yellow = Palette::isDark(widget) ? QColor(255, 214, 10) : QColor(255, 204, 0);
    yellow.setAlphaF(0.45f);
    return yellow;
}

QTextCharFormat searchFormat(const QWidget* widget) {
    QTextCharFormat format;
    format.setBackground(searchYellow(widget));
    return format;
}

QTextCharFormat currentFormat(const QWidget* widget) {
    QColor accent = Palette::accent(widget);
    accent.setAlphaF(0.28f);
    QTextCharFormat format;
    format.setBackground(accent);
    return format;
}

QTextCharFormat placeFormat(const QWidget* widget) {
    QTextCharFormat format;
    format.setForeground(Palette::warningText(widget));
    format.setFontUnderline(true);
    return format;
}

} // namespace

const QString TranscriptText::linkScheme = QStringLiteral("vantor-word");
const QString TranscriptText::fixText = QStringLiteral("Fix the words in this sentence");

std::optional<std::size_t> TranscriptText::wordOfLink(const QString& link, std::size_t count) {
    const qsizetype colon = link.indexOf(u':');
    // Schemes are case-insensitive.
    if (colon <= 0 || link.left(colon).compare(linkScheme, Qt::CaseInsensitive) != 0) return std::nullopt;
    QStringView rest = QStringView(link).mid(colon + 1);
    if (!rest.startsWith(u"//")) return std::nullopt;
    rest = rest.mid(2);
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#')
        ++end;
    QStringView host = rest.left(end);
    bool negative = false;
    if (!host.isEmpty() && (host[0] == u'+' || host[0] == u'-')) {
        negative = host[0] == u'-';
        host = host.mid(1);
    }
    if (host.isEmpty()) return std::nullopt;
    std::size_t value = 0;
    for (QChar c : host) {
        if (c < u'0' || c > u'9') return std::nullopt;
        // Past the word count it can only grow: out of range, without overflowing.
        if (value < count) value = value * 10 + static_cast<std::size_t>(c.unicode() - u'0');
    }
    if (value >= count || (negative && value != 0)) return std::nullopt;
    return value;
}

TranscriptText::TranscriptText(QWidget* parent)
    : QTextBrowser(parent), pencil_(new QToolButton(viewport())),
      scroll_(new QPropertyAnimation(verticalScrollBar(), "value", this)), stepper_(new QTimer(this)) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(listHeight);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true);
    document()->setUndoRedoEnabled(false);
    document()->setDefaultFont(pixelFont(font(), 13));

    // A turn of its own for each slice, after the events waiting.
    stepper_->setSingleShot(true);
    stepper_->setInterval(0);
    connect(stepper_, &QTimer::timeout, this, &TranscriptText::buildStep);

    scroll_->setDuration(scrollMilliseconds);
    scroll_->setEasingCurve(QEasingCurve::InOutQuad);

    pencil_->setAutoRaise(true);
    pencil_->setToolTip(fixText);
    pencil_->setAccessibleName(fixText);
    pencil_->setCursor(Qt::ArrowCursor);
    pencil_->setFixedSize(pencilSide, pencilSide);
    pencil_->setIconSize(QSize(11, 11));
    pencil_->hide();
    tintPencil();
    connect(pencil_, &QToolButton::clicked, this, [this] {
        if (hovered_) emit fixRequested(*hovered_);
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (lastPointer_.x() >= 0) hover(sentenceAt(lastPointer_));
    });
    connect(&SkinStore::shared(), &SkinStore::appearanceChanged, this, [this] {
        tintPencil();
        applySelections();
    });
}

// ---------------------------------------------------------------- the document

std::optional<std::pair<int, int>> TranscriptText::wordSpan(std::size_t word) const {
    if (word >= wordPosition_.size() || wordPosition_[word] < 0) return std::nullopt;
    return std::pair{wordPosition_[word], wordLength_[word]};
}

std::optional<std::size_t> TranscriptText::sentenceOf(std::optional<std::size_t> word) const {
    if (!word || *word >= sentenceOfWord_.size() || sentenceOfWord_[*word] == noSentence) return std::nullopt;
    return sentenceOfWord_[*word];
}

// ---------------------------------------------------------------- marks

void TranscriptText::setMarks(const std::vector<IndexRange>& matches) {
    const std::size_t count = aimedWords().size();
    std::vector<std::size_t> marked;
    for (const IndexRange& match : matches)
        for (std::size_t w = match.lower; w < match.upper && w < count; ++w)
            marked.push_back(w);
    // Matches may overlap.
    std::ranges::sort(marked);
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    if (marked == marked_) return;
    marked_ = std::move(marked);
    applySelections();
}

void TranscriptText::setIssues(const std::vector<WordCheckIssue>& issues) {
    if (issues == issues_) return;
    issues_ = issues;
    // A build underlines its own words when it is shown.
    if (build_) return;
    markUnderlines();
    applySelections();
}

// A word is underlined when it lies within a place (give or take 0.01 s) that touches its sentence.
void TranscriptText::markUnderlines() {
    underlined_.assign(words_.size(), 0);
    for (const WordCheckIssue& issue : issues_) {
        auto first = std::ranges::lower_bound(words_, issue.start - placeSlack, {}, &TranscriptWord::start);
        for (auto it = first; it != words_.end() && it->start <= issue.end + placeSlack; ++it) {
            const auto w = static_cast<std::size_t>(it - words_.begin());
            if (it->end > issue.end + placeSlack || sentenceOfWord_[w] == noSentence) continue;
            const TranscriptSentence& sentence = sentences_[sentenceOfWord_[w]];
            if (issue.end >= sentence.start && issue.start <= sentence.end) underlined_[w] = 1;
        }
    }
}

void TranscriptText::setCurrent(std::optional<std::size_t> word, bool follow) {
    if (word && *word >= aimedWords().size()) word.reset();
    if (word == current_ && shownCurrent_) return;
    current_ = word;
    // A word of the transcript being built: its sentence is known once that is shown, and nothing follows.
    if (build_) return;
    const std::optional<std::size_t> sentence = sentenceOf(word);
    const bool moved = sentence != currentSentence_;
    currentSentence_ = sentence;
    applySelections();
    // Only a move to another sentence while playing follows; the first showing stays where it is.
    if (moved && sentence && follow && shownCurrent_) {
        scroll_->stop();
        scroll_->setStartValue(verticalScrollBar()->value());
        scroll_->setEndValue(centringValue(*sentence));
        scroll_->start();
    }
    shownCurrent_ = true;
}

// Search marks in yellow, the current word in the accent instead, then the word-check places over them.
// A word's cursor, kept: the first cursor placed in a sentence makes Qt shape that sentence again.
const QTextCursor* TranscriptText::wordCursor(std::size_t word) {
    if (auto found = cursors_.find(word); found != cursors_.end()) return &found->second;
    const auto span = wordSpan(word);
    if (!span) return nullptr;
    QTextCursor cursor(document());
    cursor.setPosition(span->first);
    cursor.setPosition(span->first + span->second, QTextCursor::KeepAnchor);
    return &cursors_.emplace(word, cursor).first->second;
}

void TranscriptText::applySelections() {
    // The marks may already name words of the build; the old ones stay until it is shown.
    if (build_) return;
    std::vector<std::size_t> words;
    words.reserve(marked_.size() + 8);
    words.insert(words.end(), marked_.begin(), marked_.end());
    if (current_) words.push_back(*current_);
    for (std::size_t w = 0; w < underlined_.size(); ++w)
        if (underlined_[w]) words.push_back(w);
    // Placing a cursor in a sentence not placed in before lays it out again: many of them take turns.
    if (words_.size() > buildSlice_) {
        const auto missing = std::ranges::count_if(
            words, [&](std::size_t w) { return !cursors_.contains(w) && wordSpan(w).has_value(); });
        if (static_cast<std::size_t>(missing) > marksPerTurn()) {
            if (!marking_) stepper_->start();
            marking_ = true;
            return;
        }
    }

    QList<ExtraSelection> selections;
    selections.reserve(static_cast<qsizetype>(words.size()));
    auto add = [&](std::size_t word, const QTextCharFormat& format) {
        if (const QTextCursor* cursor = wordCursor(word)) selections.append({*cursor, format});
    };
    const QTextCharFormat search = searchFormat(this);
    const QTextCharFormat now = currentFormat(this);
    bool currentMarked = false;
    for (std::size_t word : marked_) {
        const bool isCurrent = word == current_;
        currentMarked = currentMarked || isCurrent;
        add(word, isCurrent ? now : search);
    }
    if (current_ && !currentMarked) add(*current_, now);
    const QTextCharFormat place = placeFormat(this);
    for (std::size_t w = 0; w < underlined_.size(); ++w)
        if (underlined_[w]) add(w, place);
    setExtraSelections(selections);
    if (marking_) {
        marking_ = false;
        settle();
    }
}

// ---------------------------------------------------------------- geometry

std::optional<std::size_t> TranscriptText::sentenceAt(QPoint point) const {
    if (sentences_.empty()) return std::nullopt;
    const QPointF inDocument(point.x() + horizontalScrollBar()->value(),
                             point.y() + verticalScrollBar()->value());
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    const int position = layout->hitTest(inDocument, Qt::FuzzyHit);
    if (position < 0) return std::nullopt;
    const QTextBlock block = document()->findBlock(position);
    const QRectF rect = layout->blockBoundingRect(block);
    if (inDocument.y() < rect.top() || inDocument.y() >= rect.bottom()) return std::nullopt;
    const auto n = static_cast<std::size_t>(block.blockNumber());
    if (n >= sentences_.size()) return std::nullopt;
    return n;
}

int TranscriptText::centringValue(std::size_t sentence) const {
    const QTextBlock block = document()->findBlockByNumber(static_cast<int>(sentence));
    if (!block.isValid()) return verticalScrollBar()->value();
    const QRectF rect = document()->documentLayout()->blockBoundingRect(block);
    const int value = qRound(rect.center().y() - viewport()->height() / 2.0);
    return std::clamp(value, verticalScrollBar()->minimum(), verticalScrollBar()->maximum());
}

// ---------------------------------------------------------------- painting and the pointer

// The start times in the left margin, on each visible sentence's first baseline.
void TranscriptText::paintEvent(QPaintEvent* event) {
    QTextBrowser::paintEvent(event);
    if (sentences_.empty()) return;
    QPainter painter(viewport());
    QFont timeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    timeFont.setPixelSize(10);
    painter.setFont(timeFont);
    painter.setPen(Palette::text(this, 0.3));
    const QFontMetricsF metrics(timeFont);
    const int dx = horizontalScrollBar()->value();
    const int dy = verticalScrollBar()->value();
    QAbstractTextDocumentLayout* layout = document()->documentLayout();
    QTextBlock block = cursorForPosition(QPoint(0, 0)).block();
    if (block.previous().isValid()) block = block.previous();
    for (; block.isValid(); block = block.next()) {
        const auto n = static_cast<std::size_t>(block.blockNumber());
        if (n >= sentences_.size()) break;
        const QRectF rect = layout->blockBoundingRect(block);
        if (rect.top() - dy > viewport()->height()) break;
        const QTextLayout* lines = block.layout();
        if (!lines || lines->lineCount() == 0) continue;
        const QTextLine line = lines->lineAt(0);
        const qreal baseline = lines->position().y() + line.y() + line.ascent() - dy;
        const QString time = QString::fromStdString(TimeFormat::clock(sentences_[n].start));
        const qreal x = document()->documentMargin() + timeWidth - metrics.horizontalAdvance(time) - dx;
        painter.drawText(QPointF(x, baseline), time);
    }
}

void TranscriptText::focusInEvent(QFocusEvent* event) {
    QTextBrowser::focusInEvent(event);
    viewport()->update();
}

void TranscriptText::focusOutEvent(QFocusEvent* event) {
    QTextBrowser::focusOutEvent(event);
    clickedWord_.reset();
    viewport()->update();
}

bool TranscriptText::focusNextPrevChild(bool next) {
    QTextCursor at = textCursor();
    // After a click the walk goes on from the clicked word, which the click left unmarked.
    if (const auto clicked = clickedWord_ ? wordSpan(*clickedWord_) : std::nullopt;
        clicked && !at.hasSelection()) {
        at.setPosition(clicked->first);
        at.setPosition(clicked->first + clicked->second, QTextCursor::KeepAnchor);
        setTextCursor(at);
    }
    clickedWord_.reset();
    // Shift-Tab on the first word leaves the list: Qt's own search finds that word again and again.
    const auto first = std::find_if(wordPosition_.begin(), wordPosition_.end(), [](int p) { return p >= 0; });
    if (!next && at.hasSelection() && (first == wordPosition_.end() || at.selectionStart() <= *first)) {
        at.clearSelection();
        setTextCursor(at);
        return QTextEdit::focusNextPrevChild(next);
    }
    if (!QTextBrowser::focusNextPrevChild(next)) return false;
    // A step from word to word is the keyboard's too: the ring shows again after a click.
    if (hasFocus()) {
        window()->setAttribute(Qt::WA_KeyboardFocusChange);
        viewport()->update();
    }
    return true;
}

void TranscriptText::mousePressEvent(QMouseEvent* event) {
    pressedLink_ = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    pressedAt_ = event->position().toPoint();
    clickedWord_.reset();
    QTextBrowser::mousePressEvent(event);
}

// Links are handed on as written: Qt's own URL would read a number as an IPv4 address.
void TranscriptText::mouseReleaseEvent(QMouseEvent* event) {
    const QString link =
        event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    QTextBrowser::mouseReleaseEvent(event);
    // A click, not a drag to select: a click on a link with the list focused leaves that link selected.
    const bool clicked =
        !link.isEmpty() && link == pressedLink_ &&
        (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance();
    pressedLink_.clear();
    if (!clicked) return;
    // Qt leaves the clicked link selected, with the keyboard's dotted box round it: a click leaves no mark,
    // and the next Tab goes on from the clicked word.
    if (QTextCursor at = textCursor(); at.hasSelection()) {
        at.clearSelection();
        setTextCursor(at);
    }
    clickedWord_ = wordOfLink(link, words_.size());
    emit linkActivated(link);
}

void TranscriptText::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && textCursor().hasSelection()) {
        const QString link = textCursor().charFormat().anchorHref();
        if (!link.isEmpty()) {
            emit linkActivated(link);
            return;
        }
    }
    QTextBrowser::keyPressEvent(event);
}

void TranscriptText::mouseMoveEvent(QMouseEvent* event) {
    QTextBrowser::mouseMoveEvent(event);
    lastPointer_ = event->position().toPoint();
    hover(sentenceAt(lastPointer_));
}

bool TranscriptText::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Leave) {
        lastPointer_ = QPoint(-1, -1);
        hover(std::nullopt);
    }
    return QTextBrowser::viewportEvent(event);
}

void TranscriptText::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = contextMenuAt(event->pos());
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

QMenu* TranscriptText::contextMenuAt(QPoint point) {
    const std::optional<std::size_t> sentence = sentenceAt(point);
    if (!sentence) return nullptr;
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Fix Words…")), &QAction::triggered, this,
            [this, s = *sentence] { emit fixRequested(s); });
    return menu;
}

void TranscriptText::hover(std::optional<std::size_t> sentence) {
    hovered_ = sentence;
    placePencil();
}

// At the trailing edge of the hovered sentence's first line.
void TranscriptText::placePencil() {
    if (!hovered_) {
        pencil_->hide();
        return;
    }
    const QTextBlock block = document()->findBlockByNumber(static_cast<int>(*hovered_));
    const QTextLayout* lines = block.layout();
    if (!block.isValid() || !lines || lines->lineCount() == 0) {
        pencil_->hide();
        return;
    }
    const QTextLine line = lines->lineAt(0);
    const qreal middle = lines->position().y() + line.y() + line.height() / 2 - verticalScrollBar()->value();
    pencil_->move(viewport()->width() - trailingPadding - pencilSide, qRound(middle - pencilSide / 2.0));
    pencil_->show();
}

void TranscriptText::tintPencil() {
    pencil_->setIcon(Symbols::icon(QStringLiteral("pencil"), Palette::accent(this)));
}

void TranscriptText::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    restartLayout();
    placePencil();
}

} // namespace oskel
