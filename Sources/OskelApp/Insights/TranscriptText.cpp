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
#include <QtMath>
#include <algorithm>
#include <cmath>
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
    // The keyboard's word is the list's own (focusedWord()): Qt's link focus would select and scroll.
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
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
    // F2 and the menu key fix the keyboard's sentence: the list stays one Tab stop.
    pencil_->setFocusPolicy(Qt::NoFocus);
    pencil_->setFixedSize(pencilSide, pencilSide);
    pencil_->setIconSize(QSize(11, 11));
    pencil_->hide();
    tintPencil();
    connect(pencil_, &QToolButton::clicked, this, [this] {
        if (pencilFor_) emit fixRequested(*pencilFor_);
    });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (lastPointer_.x() >= 0)
            hover(sentenceAt(lastPointer_));
        else
            placePencil();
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

// ---------------------------------------------------------------- the keyboard's word

std::optional<std::size_t> TranscriptText::focusedWord() const {
    return focusedWord_ && wordSpan(*focusedWord_) ? focusedWord_ : std::nullopt;
}

bool TranscriptText::showsWordFocus() const {
    return focusedWord() && showsKeyboardFocus(this);
}

// The word last focused, else the word playing, else the first.
std::optional<std::size_t> TranscriptText::entryWord() const {
    if (const auto word = focusedWord()) return word;
    if (current_ && wordSpan(*current_)) return current_;
    return edgeWord(false);
}

// The first or last word shown; blank words have no place.
std::optional<std::size_t> TranscriptText::edgeWord(bool last) const {
    const std::size_t count = wordPosition_.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t word = last ? count - 1 - i : i;
        if (wordPosition_[word] >= 0) return word;
    }
    return std::nullopt;
}

std::optional<std::size_t> TranscriptText::wordBeside(std::size_t word, int step) const {
    for (std::size_t w = word; step > 0 ? w + 1 < wordPosition_.size() : w > 0;) {
        w = step > 0 ? w + 1 : w - 1;
        if (wordPosition_[w] >= 0) return w;
    }
    return std::nullopt;
}

std::vector<TranscriptText::WordPart> TranscriptText::wordParts(std::size_t word) const {
    std::vector<WordPart> parts;
    const auto span = wordSpan(word);
    if (!span) return parts;
    const QTextBlock block = document()->findBlock(span->first);
    // Asking for the block's place lays it out.
    if (!block.isValid() || document()->documentLayout()->blockBoundingRect(block).isNull()) return parts;
    const QTextLayout* lines = block.layout();
    if (!lines) return parts;
    const int from = span->first - block.position();
    const int to = from + span->second;
    // Lines lie `lineDistance` apart: the ring's top stays out of the line above, in that gap and the room
    // above the word's capitals.
    const qreal capitals = QFontMetricsF(document()->defaultFont()).capHeight();
    for (int n = 0; n < lines->lineCount(); ++n) {
        const QTextLine line = lines->lineAt(n);
        const int first = std::max(from, line.textStart());
        const int end = std::min(to, line.textStart() + line.textLength());
        if (first >= end) continue;
        const qreal a = line.cursorToX(first);
        const qreal b = line.cursorToX(end);
        const qreal inset = std::clamp(line.ascent() - capitals, qreal(0), qreal(lineDistance));
        const QRectF rect(std::min(a, b), line.y() + inset, std::abs(b - a),
                          line.ascent() + line.descent() - inset);
        parts.push_back({block.blockNumber(), n, rect.translated(lines->position())});
    }
    return parts;
}

std::vector<QRectF> TranscriptText::wordRects(std::size_t word) const {
    std::vector<QRectF> rects;
    const QPointF scrolled(horizontalScrollBar()->value(), verticalScrollBar()->value());
    for (const WordPart& part : wordParts(word))
        rects.push_back(part.rect.translated(-scrolled));
    return rects;
}

// The word on the line above (`step` -1) or below (+1), nearest the same x: from the word's first part up,
// from its last part down.
std::optional<std::size_t> TranscriptText::wordAcross(std::size_t word, int step) const {
    const std::vector<WordPart> parts = wordParts(word);
    if (parts.empty()) return std::nullopt;
    const WordPart& from = step < 0 ? parts.front() : parts.back();
    const qreal x = from.rect.center().x();
    QTextBlock block = document()->findBlockByNumber(from.block);
    int line = from.line + step;
    while (true) {
        const QTextLayout* lines = block.layout();
        if (lines && line >= 0 && line < lines->lineCount()) break;
        block = step < 0 ? block.previous() : block.next();
        if (!block.isValid()) return std::nullopt;
        document()->documentLayout()->blockBoundingRect(block);
        line = step < 0 ? (block.layout() ? block.layout()->lineCount() - 1 : -1) : 0;
    }
    const auto sentence = static_cast<std::size_t>(block.blockNumber());
    if (sentence >= sentences_.size()) return std::nullopt;
    std::optional<std::size_t> nearest;
    std::pair<qreal, qreal> best;
    const IndexRange range = sentences_[sentence].range;
    for (std::size_t w = range.lower; w < range.upper && w < wordPosition_.size(); ++w) {
        for (const WordPart& part : wordParts(w)) {
            if (part.line != line) continue;
            // Over the word wins; else the nearest edge, then the nearest middle.
            const std::pair<qreal, qreal> distance{
                std::max({qreal(0), part.rect.left() - x, x - part.rect.right()}),
                std::abs(part.rect.center().x() - x)};
            if (!nearest || distance < best) {
                nearest = w;
                best = distance;
            }
        }
    }
    return nearest;
}

QString TranscriptText::linkOf(std::size_t word) const {
    const auto span = wordSpan(word);
    if (!span) return {};
    // The link as the document has it, as a click hands it on.
    QTextCursor at(document());
    at.setPosition(span->first + 1);
    const QString link = at.charFormat().anchorHref();
    return link.isEmpty() ? linkScheme + QStringLiteral("://") + QString::number(word) : link;
}

// A key moved the word focus: the keyboard's focus shows, after a click too.
void TranscriptText::moveWordFocus(std::size_t word) {
    focusedWord_ = word;
    pointerLeads_ = false;
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    scrollToWord(word);
    syncWordFocus();
}

void TranscriptText::showWordFocus() {
    if (!focusedWord()) focusedWord_ = entryWord();
    pointerLeads_ = false;
    setFocus(Qt::OtherFocusReason);
    window()->setAttribute(Qt::WA_KeyboardFocusChange);
    if (focusedWord_) scrollToWord(*focusedWord_);
    syncWordFocus();
}

// The whole word and its ring in view, at once: the keys repeat faster than a glide.
void TranscriptText::scrollToWord(std::size_t word) {
    const std::vector<QRectF> parts = wordRects(word);
    if (parts.empty()) return;
    const double reach = wordRingGap + focusRingWidth + 2;
    const qreal top = parts.front().top() - reach;
    const qreal bottom = parts.back().bottom() + reach;
    QScrollBar* bar = verticalScrollBar();
    int value = bar->value();
    if (bottom > viewport()->height()) value += qCeil(bottom - viewport()->height());
    if (top < 0) value += qFloor(top);
    if (value == bar->value()) return;
    scroll_->stop();
    bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
}

void TranscriptText::syncWordFocus() {
    viewport()->update();
    placePencil();
    const bool shown = showsWordFocus();
    if (shown == wordFocusShown_) return;
    wordFocusShown_ = shown;
    emit wordFocusShownChanged(shown);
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
    if (showsWordFocus())
        for (const QRectF& part : wordRects(*focusedWord_))
            paintFocusRing(painter, part, wordRingRadius, this, wordRingGap);
    if (drawnPencil_) {
        // As the button draws its icon.
        QRect icon(QPoint(0, 0), pencil_->iconSize());
        icon.moveCenter(drawnPencil_->center());
        pencil_->icon().paint(&painter, icon);
    }
    // The keyboard's focus shows or hides without a focus change (a click elsewhere hides it): the pencil
    // and whoever follows catch up after this paint.
    if (showsWordFocus() != wordFocusShown_ && !wordFocusCheck_) {
        wordFocusCheck_ = true;
        QTimer::singleShot(0, this, [this] {
            wordFocusCheck_ = false;
            syncWordFocus();
        });
    }
}

void TranscriptText::focusInEvent(QFocusEvent* event) {
    QTextBrowser::focusInEvent(event);
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
        if (!focusedWord()) focusedWord_ = entryWord();
        if (focusedWord_) scrollToWord(*focusedWord_);
    }
    syncWordFocus();
}

void TranscriptText::focusOutEvent(QFocusEvent* event) {
    QTextBrowser::focusOutEvent(event);
    syncWordFocus();
}

// One stop: Tab and Shift-Tab leave the list at once, where Qt's browser would walk its links.
bool TranscriptText::focusNextPrevChild(bool next) {
    return QTextEdit::focusNextPrevChild(next);
}

void TranscriptText::mousePressEvent(QMouseEvent* event) {
    // The keyboard's pencil, drawn, pressed before the pointer moved onto it.
    if (event->button() == Qt::LeftButton && drawnPencil_ && pencilFor_ &&
        drawnPencil_->contains(event->position().toPoint())) {
        const std::size_t sentence = *pencilFor_;
        syncWordFocus();
        emit fixRequested(sentence);
        return;
    }
    pressedLink_ = event->button() == Qt::LeftButton ? anchorAt(event->position().toPoint()) : QString();
    pressedAt_ = event->position().toPoint();
    QTextBrowser::mousePressEvent(event);
    // The click has hidden the keyboard's focus by now.
    syncWordFocus();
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
    // A click leaves no mark (Qt leaves the clicked link selected); the keyboard's next step goes on from the
    // clicked word, unringed until then.
    if (QTextCursor at = textCursor(); at.hasSelection()) {
        at.clearSelection();
        setTextCursor(at);
    }
    if (const auto word = wordOfLink(link, words_.size()); word && wordSpan(*word)) focusedWord_ = word;
    syncWordFocus();
    emit linkActivated(link);
}

void TranscriptText::keyPressEvent(QKeyEvent* event) {
    // Space plays and pauses (the window's shortcut): it never scrolls the list, even where it can't play.
    if (event->key() == Qt::Key_Space) {
        event->ignore();
        return;
    }
    if (wordKey(event)) return;
    QTextBrowser::keyPressEvent(event);
}

// The keys of the word focus; whether `event` was one.
bool TranscriptText::wordKey(QKeyEvent* event) {
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const int key = event->key();
    const bool menu = (key == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
                      (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
    if (!menu && modifiers != Qt::NoModifier) return false;
    const std::optional<std::size_t> at = focusedWord();
    // Without a word yet, any of them starts where Tab would.
    const std::optional<std::size_t> here = at ? at : entryWord();
    std::optional<std::size_t> to;
    switch (key) {
    case Qt::Key_Left:
    case Qt::Key_Right:
        to = at ? wordBeside(*at, key == Qt::Key_Right ? 1 : -1).value_or(*at) : here;
        break;
    case Qt::Key_Up:
    case Qt::Key_Down:
        to = at ? wordAcross(*at, key == Qt::Key_Down ? 1 : -1).value_or(*at) : here;
        break;
    case Qt::Key_Home:
    case Qt::Key_End:
        to = edgeWord(key == Qt::Key_End);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F2:
        to = here;
        break;
    default:
        if (!menu) return false;
        to = here;
        break;
    }
    event->accept();
    if (!to) return true;
    moveWordFocus(*to);
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // As a click on the word does.
        emit linkActivated(linkOf(*to));
    } else if (key == Qt::Key_F2) {
        if (const auto sentence = sentenceOf(to)) emit fixRequested(*sentence);
    } else if (menu) {
        popUpMenuAt(*to);
    }
    return true;
}

void TranscriptText::mouseMoveEvent(QMouseEvent* event) {
    QTextBrowser::mouseMoveEvent(event);
    if (event->position().toPoint() != lastPointer_) pointerLeads_ = true;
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
    // The menu key, where the system turns it into a menu of its own: at the keyboard's word.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        if (const auto word = focusedWord() ? focusedWord() : entryWord()) {
            moveWordFocus(*word);
            popUpMenuAt(*word);
        }
        return;
    }
    QMenu* menu = contextMenuAt(event->pos());
    if (!menu) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

QMenu* TranscriptText::contextMenuAt(QPoint point) {
    const std::optional<std::size_t> sentence = sentenceAt(point);
    return sentence ? sentenceMenu(*sentence) : nullptr;
}

QMenu* TranscriptText::sentenceMenu(std::size_t sentence) {
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Fix Words…")), &QAction::triggered, this,
            [this, sentence] { emit fixRequested(sentence); });
    return menu;
}

// Below the word's first part, its first item ready for Return.
void TranscriptText::popUpMenuAt(std::size_t word) {
    const std::optional<std::size_t> sentence = sentenceOf(word);
    const std::vector<QRectF> parts = wordRects(word);
    if (!sentence || parts.empty()) return;
    QMenu* menu = sentenceMenu(*sentence);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(viewport()->mapToGlobal(parts.front().bottomLeft().toPoint() + QPoint(0, 4)));
    menu->setActiveAction(menu->actions().front());
}

void TranscriptText::hover(std::optional<std::size_t> sentence) {
    hovered_ = sentence;
    placePencil();
}

// At the trailing edge of the first line of the sentence it is for. The keyboard's is drawn there, not
// shown as the button: the list stays one Tab stop, with no control inside it that Tab would skip; the
// pointer brings the button back as it moves there.
void TranscriptText::placePencil() {
    const std::optional<std::size_t> keyed = showsWordFocus() ? sentenceOf(focusedWord_) : std::nullopt;
    const bool pointed = hovered_ && (pointerLeads_ || !keyed);
    pencilFor_ = pointed ? hovered_ : keyed;
    const QTextBlock block = document()->findBlockByNumber(pencilFor_ ? static_cast<int>(*pencilFor_) : -1);
    const QTextLayout* lines = block.layout();
    if (!pencilFor_ || !block.isValid() || !lines || lines->lineCount() == 0) pencilFor_.reset();
    std::optional<QRect> drawn;
    if (pencilFor_) {
        const QTextLine line = lines->lineAt(0);
        const qreal middle =
            lines->position().y() + line.y() + line.height() / 2 - verticalScrollBar()->value();
        pencil_->move(viewport()->width() - trailingPadding - pencilSide, qRound(middle - pencilSide / 2.0));
        if (!pointed) drawn = pencil_->geometry();
    }
    pencil_->setVisible(pencilFor_ && pointed);
    if (drawn == drawnPencil_) return;
    if (drawnPencil_) viewport()->update(*drawnPencil_);
    if (drawn) viewport()->update(*drawn);
    drawnPencil_ = drawn;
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
