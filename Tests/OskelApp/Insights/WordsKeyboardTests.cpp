// The Words list from the keyboard, on a real transcript of 268 words in the window: one Tab stop that
// comes back to its word, the arrows, Home and End inside it with the word's ring, Return that listens
// and Space that plays, and Fix words from F2 or the sentence's menu handing the focus back.

#include "Insights/TranscriptSheets.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "SkinTestSupport.hpp"
#include "View/WindowLayout.hpp"
#include "Window/OskelCommands.hpp"
#include "WindowFixture.hpp"
#include "WordsTabFixture.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>

using namespace oskel;
using namespace oskel::test;

namespace {

// The words of Tests/OskelEngine/Speech/Data/talk-pink12.flac as this build's recogniser hears them.
Transcript pinkTalk() {
    return Transcript::fromJson(nlohmann::json::parse(
        readFile(sourceDir() / "Tests" / "OskelApp" / "Insights" / "Data" / "talk-pink12-words.json")));
}

// The window on the Words tab, showing that transcript over a recording as long as it, cleaned.
struct TalkWindow {
    TestApp t;
    Transcript talk = pinkTalk();
    WordsTab* tab = nullptr;
    TranscriptText* text = nullptr;

    // Narrow enough for sentences of two lines.
    explicit TalkWindow(int width = 800) {
        t.readAndCleanAtOnce(talk.words.back().end + 5);
        EXPECT_TRUE(t.showActiveAt({width, 640}));
        EXPECT_TRUE(t.openAndWait("/recordings/talk.wav"));
        t.model().cleanAudio();
        EXPECT_TRUE(waitFor([&] { return t.model().phase().kind == Phase::Kind::ready; }));
        t.model().setRecognizedTranscript(talk);
        t.model().refreshCorrectedTranscript();
        t.model().setTranscriptStatus(InsightStatus::ready());
        t.model().setInsightTab(InsightTab::words);
        settle();
        tab = t.window().findChild<WordsTab*>();
        text = tab ? tab->text() : nullptr;
    }
    static void settle() {
        for (int round = 0; round < 5; ++round)
            QApplication::processEvents();
    }
    // As the window system delivers a key: to the active window, which hands it to its focus.
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) const {
        QWidget* top = QApplication::activePopupWidget() ? QApplication::activePopupWidget()
                                                         : QApplication::activeWindow();
        QTest::keyClick(top ? top->windowHandle() : t.window().windowHandle(), static_cast<Qt::Key>(key),
                        modifiers);
        settle();
    }
    // Tab into the list from the control before it.
    void enter() const {
        tab->replaceButton()->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Tab);
    }
    // The window active again once a sheet has closed, as the window manager makes it (the offscreen
    // platform leaves no window active).
    void backFromTheSheet() const {
        waitFor([&] { return !tab->fixSheet(); });
        t.window().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&t.window()));
        settle();
    }
    std::optional<std::size_t> word() const { return text->focusedWord(); }
    std::size_t sentenceOf(std::size_t word) const {
        const auto& sentences = text->sentences();
        for (std::size_t s = 0; s < sentences.size(); ++s)
            if (word >= sentences[s].range.lower && word < sentences[s].range.upper) return s;
        return sentences.size();
    }
};

// A word's box in the document as the text's own cursor places it: from its first letter to past its last,
// on its first letter's line.
QRect boxInDocument(const TranscriptText* text, std::size_t word) {
    const auto span = text->wordSpan(word);
    if (!span) return {};
    QTextCursor first(text->document());
    first.setPosition(span->first);
    QTextCursor end(text->document());
    end.setPosition(span->first + span->second);
    const QRect a = text->cursorRect(first);
    const QRect b = text->cursorRect(end);
    return QRect(QPoint(a.left(), a.top()), QPoint(b.left(), a.bottom()))
        .translated(0, text->verticalScrollBar()->value());
}

QRect boxInView(const TranscriptText* text, std::size_t word) {
    return boxInDocument(text, word).translated(0, -text->verticalScrollBar()->value());
}

// The word the rule names one line above (-1) or below (+1) `word`: on the next line of text that way,
// the word over the same x, else the one with the nearest edge; `word` itself at the first or last line.
std::size_t wordOnNextLine(const TranscriptText* text, std::size_t count, std::size_t word, int step) {
    std::map<int, std::vector<std::size_t>> lines;
    for (std::size_t w = 0; w < count; ++w)
        lines[boxInDocument(text, w).top()].push_back(w);
    const QRect from = boxInDocument(text, word);
    auto line = lines.find(from.top());
    if (step < 0 ? line == lines.begin() : std::next(line) == lines.end()) return word;
    line = step < 0 ? std::prev(line) : std::next(line);
    const int x = from.center().x();
    std::size_t nearest = line->second.front();
    int best = std::numeric_limits<int>::max();
    for (std::size_t w : line->second) {
        const QRect box = boxInDocument(text, w);
        const int distance = std::max({0, box.left() - x, x - box.right()});
        if (distance < best) {
            best = distance;
            nearest = w;
        }
    }
    return nearest;
}

// What the word's ring changes round `box` (in the viewport): pictures with the keyboard's focus showing
// and hidden. `inRing` counts the pixels that change in the ring's colour; `astray` those that change
// farther than the ring reaches.
struct WordRing {
    int inRing = 0;
    int astray = 0;
};

WordRing wordRingAt(TranscriptText* text, QRect box) {
    constexpr int reach = 5; // the gap, the ring's width and a pixel of smoothing
    const QRect area = box.adjusted(-reach - 3, -reach - 3, reach + 3, reach + 3) & text->viewport()->rect();
    const QImage ringed = text->viewport()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    text->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
    const QImage plain = text->viewport()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    text->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    const QColor ring = focusRingColor(text);
    const QRect near = box.adjusted(-reach, -reach, reach, reach).translated(-area.topLeft());
    WordRing seen;
    for (int y = 0; y < ringed.height(); ++y)
        for (int x = 0; x < ringed.width(); ++x) {
            if (ringed.pixel(x, y) == plain.pixel(x, y)) continue;
            if (!near.contains(x, y)) ++seen.astray;
            if (colourDistance(ringed.pixelColor(x, y), ring) < 40) ++seen.inRing;
        }
    return seen;
}

// The letters of the lines above and below a word's `box` (its line, in the viewport), and how many of
// their pixels the word's ring changes.
struct LettersNear {
    int letters = 0;
    int covered = 0;
};

LettersNear lettersNear(TranscriptText* text, QRect box) {
    const QRect area = box.adjusted(-8, -box.height(), 8, box.height()) & text->viewport()->rect();
    const QImage ringed = text->viewport()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    text->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
    const QImage plain = text->viewport()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    text->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    // The ground is the colour most pixels have.
    std::map<QRgb, int> colours;
    for (int y = 0; y < plain.height(); ++y)
        for (int x = 0; x < plain.width(); ++x)
            ++colours[plain.pixel(x, y)];
    const QColor ground(std::max_element(colours.begin(), colours.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first);
    LettersNear near;
    for (int y = 0; y < plain.height(); ++y) {
        const int row = area.top() + y;
        if (row >= box.top() && row <= box.bottom()) continue;
        for (int x = 0; x < plain.width(); ++x) {
            if (colourDistance(plain.pixelColor(x, y), ground) < 60) continue;
            ++near.letters;
            near.covered += ringed.pixel(x, y) != plain.pixel(x, y);
        }
    }
    return near;
}

} // namespace

// Tab from "Replace…" enters the list on its first word with nothing played; one Tab leaves it for the
// next control and one Shift-Tab from there comes back, one Shift-Tab from the list reaches "Replace…".
// Back in, the list is on the word last focused; with none before, on the word playing.
TEST(WordsKeyboard, TheListIsOneTabStopThatComesBackToItsWord) {
    {
        TalkWindow w;
        ASSERT_NE(w.text, nullptr);
        ASSERT_EQ(w.talk.words.size(), 268u);
        ASSERT_EQ(w.text->sentences().size(), w.talk.sentences().size());
        w.enter();
        ASSERT_EQ(QApplication::focusWidget(), w.text);
        EXPECT_EQ(w.word(), std::optional<std::size_t>(0));
        EXPECT_TRUE(w.text->showsWordFocus());

        w.key(Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        EXPECT_NE(next, w.text) << focusName(next);
        w.key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), w.text) << focusName(QApplication::focusWidget());
        w.key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), w.tab->replaceButton())
            << focusName(QApplication::focusWidget());

        // The word last focused, both ways in.
        w.key(Qt::Key_Tab);
        for (int presses = 0; presses < 5; ++presses)
            w.key(Qt::Key_Right);
        ASSERT_EQ(w.word(), std::optional<std::size_t>(5));
        w.key(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), next);
        w.key(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(w.word(), std::optional<std::size_t>(5));
        w.key(Qt::Key_Backtab, Qt::ShiftModifier);
        w.key(Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), w.text);
        EXPECT_EQ(w.word(), std::optional<std::size_t>(5));
    }

    // Nothing focused before: the word playing, scrolled into view.
    TalkWindow playing;
    ASSERT_NE(playing.text, nullptr);
    playing.t.model().seekToSeconds(playing.talk.words[200].start);
    playing.t.model().togglePlayback();
    ASSERT_TRUE(playing.t.model().isPlaying());
    playing.settle();
    ASSERT_EQ(playing.text->current(), std::optional<std::size_t>(200));
    playing.enter();
    EXPECT_EQ(playing.word(), std::optional<std::size_t>(200));
    EXPECT_TRUE(playing.text->viewport()->rect().contains(boxInView(playing.text, 200)));
    playing.t.model().togglePlayback();
}

// Each key lands on the word its rule names, scrolled into view with its ring drawn round it and nothing
// else: Left and Right one word, Up and Down the word over the same x on the line above or below (from
// one sentence into the next too, and onto a short last line), Home and End the first and last word.
TEST(WordsKeyboard, EachKeyLandsOnItsWordInViewWithItsRing) {
    TalkWindow w;
    ASSERT_NE(w.text, nullptr);
    TranscriptText* text = w.text;
    const std::size_t count = w.talk.words.size();
    const auto& sentences = text->sentences();
    ASSERT_GE(sentences.size(), 4u);
    w.enter();
    ASSERT_EQ(QApplication::focusWidget(), text);

    // Words whose place the cases need, by their geometry: the last word of the first line of sentence 1,
    // a word of sentence 2's first line away from its start, and the rightmost word of the line above a
    // sentence's short last line.
    const auto lineTop = [&](std::size_t word) { return boxInDocument(text, word).top(); };
    std::size_t lineEnd = sentences[1].range.lower;
    while (lineEnd + 1 < sentences[1].range.upper && lineTop(lineEnd + 1) == lineTop(lineEnd))
        ++lineEnd;
    const std::size_t lastOfFirst = sentences[1].range.upper - 1;
    const std::size_t secondSentence = sentences[2].range.lower + 2;
    std::optional<std::size_t> aboveShort;
    for (const TranscriptSentence& s : sentences) {
        const std::size_t last = s.range.upper - 1;
        std::size_t right = last;
        while (right > s.range.lower && lineTop(right) == lineTop(last))
            --right;
        if (right == last || lineTop(right) == lineTop(last)) continue;
        if (boxInDocument(text, right).left() > boxInDocument(text, last).right() + 20) {
            aboveShort = right;
            break;
        }
    }
    ASSERT_TRUE(aboveShort.has_value()) << "no sentence ends on a short line";
    ASSERT_EQ(lineTop(secondSentence), lineTop(sentences[2].range.lower));

    struct Case {
        const char* what;
        std::size_t from;
        int key;
        std::function<std::size_t()> to;
    };
    const auto across = [&](std::size_t from, int step) {
        return [=, &w] { return wordOnNextLine(w.text, count, from, step); };
    };
    const auto at = [](std::size_t word) { return [word] { return word; }; };
    const std::vector<Case> cases = {
        {"Right", 10, Qt::Key_Right, at(11)},
        {"Left", 10, Qt::Key_Left, at(9)},
        {"Right from a line's end", lineEnd, Qt::Key_Right, at(lineEnd + 1)},
        {"Left to the line above", lineEnd + 1, Qt::Key_Left, at(lineEnd)},
        {"Right on the last word", count - 1, Qt::Key_Right, at(count - 1)},
        {"Left on the first word", 0, Qt::Key_Left, at(0)},
        {"Down", 3, Qt::Key_Down, across(3, 1)},
        {"Up", secondSentence + 1, Qt::Key_Up, across(secondSentence + 1, -1)},
        {"Up into the sentence before", secondSentence, Qt::Key_Up, across(secondSentence, -1)},
        {"Down into the next sentence", lastOfFirst, Qt::Key_Down, across(lastOfFirst, 1)},
        {"Down onto a short last line", *aboveShort, Qt::Key_Down, across(*aboveShort, 1)},
        {"Up on the first line", 1, Qt::Key_Up, at(1)},
        {"Down on the last line", count - 2, Qt::Key_Down, at(count - 2)},
        {"End", 4, Qt::Key_End, at(count - 1)},
        {"Home", count - 1, Qt::Key_Home, at(0)},
        {"Down far down the list", 200, Qt::Key_Down, across(200, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // To the start word by the keys themselves, from the nearer end.
        const bool fromEnd = c.from > count / 2;
        w.key(fromEnd ? Qt::Key_End : Qt::Key_Home);
        for (std::size_t presses = 0; presses < (fromEnd ? count - 1 - c.from : c.from); ++presses)
            w.key(fromEnd ? Qt::Key_Left : Qt::Key_Right);
        ASSERT_EQ(w.word(), std::optional<std::size_t>(c.from));
        const std::size_t expected = c.to();
        w.key(c.key);
        ASSERT_EQ(w.word(), std::optional<std::size_t>(expected));
        EXPECT_EQ(QApplication::focusWidget(), text);
        EXPECT_FALSE(text->textCursor().hasSelection()) << "Qt's own link selection showed";
        const QRect box = boxInView(text, expected);
        EXPECT_TRUE(text->viewport()->rect().contains(box)) << "not scrolled into view";
        const WordRing ring = wordRingAt(text, box);
        EXPECT_GE(ring.inRing, box.width() + box.height()) << "no ring round the word";
        EXPECT_EQ(ring.astray, 0) << "the ring reached past the word";
    }
    // The cases reach where they say.
    EXPECT_EQ(w.sentenceOf(wordOnNextLine(text, count, lastOfFirst, 1)), 2u);
    EXPECT_EQ(w.sentenceOf(wordOnNextLine(text, count, secondSentence, -1)), 1u);
}

// Return and Enter listen from the focused word as a click on it does; Space then pauses and plays again
// with the list focused, and never scrolls it.
TEST(WordsKeyboard, ReturnListensFromTheWordAndSpaceStillPlays) {
    TalkWindow w;
    ASSERT_NE(w.text, nullptr);
    w.enter();
    for (const auto& [key, word] :
         std::vector<std::pair<int, std::size_t>>{{Qt::Key_Return, 6}, {Qt::Key_Enter, 40}}) {
        SCOPED_TRACE(word);
        while (*w.word() < word)
            w.key(Qt::Key_Right);
        if (w.t.model().isPlaying()) w.t.model().togglePlayback();
        w.key(key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        EXPECT_NEAR(w.t.model().position(), w.talk.words[word].start, 1e-6);
        EXPECT_TRUE(w.t.model().isPlaying());
        EXPECT_EQ(w.word(), std::optional<std::size_t>(word));
    }
    const int scrolled = w.text->verticalScrollBar()->value();
    w.key(Qt::Key_Space);
    EXPECT_FALSE(w.t.model().isPlaying());
    w.key(Qt::Key_Space);
    EXPECT_TRUE(w.t.model().isPlaying());
    EXPECT_EQ(QApplication::focusWidget(), w.text);
    EXPECT_EQ(w.text->verticalScrollBar()->value(), scrolled);
    w.t.model().togglePlayback();

    // Where Space can't play, it still doesn't scroll the list.
    w.t.model().setSound(SoundSettings::studio);
    w.settle();
    ASSERT_FALSE(w.t.window().commands()->action(OskelCommands::Item::playPause)->isEnabled());
    w.key(Qt::Key_Space);
    EXPECT_EQ(w.text->verticalScrollBar()->value(), scrolled);
}

// F2 opens Fix words for the focused word's sentence; the menu key (as a key, or as the menu event some
// systems make of it) and Shift+F10 open the sentence's menu at the word, whose Fix Words… opens it. However
// the sheet closes (Escape, Cancel, Save), the focus is back on the list, on the same word, with its ring.
TEST(WordsKeyboard, FixWordsOpensFromTheKeyboardAndHandsTheFocusBack) {
    struct Way {
        const char* what;
        std::function<void(TalkWindow&)> open;
        bool menu;
        std::function<void(FixSentenceSheet*)> close;
    };
    const auto pressing = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [=](TalkWindow& w) { w.key(key, modifiers); };
    };
    const auto escape = [](FixSentenceSheet* sheet) {
        QTest::keyClick(sheet->windowHandle(), Qt::Key_Escape);
    };
    const std::vector<Way> ways = {
        {"F2, then Escape", pressing(Qt::Key_F2), false, escape},
        {"the menu key, then Cancel", pressing(Qt::Key_Menu), true,
         [](FixSentenceSheet* sheet) { QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton); }},
        {"the menu event of the menu key, then Escape",
         [](TalkWindow& w) {
             QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(), QPoint());
             QApplication::sendEvent(w.text, &event);
             w.settle();
         },
         true, escape},
        {"Shift+F10, then Save", pressing(Qt::Key_F10, Qt::ShiftModifier), true,
         [](FixSentenceSheet* sheet) {
             sheet->editor()->setPlainText(sheet->editor()->toPlainText().toUpper());
             QTest::mouseClick(sheet->saveButton(), Qt::LeftButton);
         }},
    };
    TalkWindow w;
    ASSERT_NE(w.text, nullptr);
    w.enter();
    std::size_t word = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        // A word a sentence further each time.
        const std::size_t sentence = w.sentenceOf(word) + 2;
        const IndexRange range = w.text->sentences()[sentence].range;
        while (*w.word() < std::min(range.lower + 3, range.upper - 1))
            w.key(Qt::Key_Right);
        word = *w.word();
        way.open(w);
        if (way.menu) {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            ASSERT_NE(menu->activeAction(), nullptr);
            EXPECT_EQ(menu->activeAction()->text(), "Fix Words…");
            EXPECT_LT((menu->pos() - w.text->viewport()->mapToGlobal(boxInView(w.text, word).bottomLeft()))
                          .manhattanLength(),
                      30)
                << "the menu opened away from the word";
            w.key(Qt::Key_Return);
        }
        FixSentenceSheet* sheet = w.tab->fixSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->target().sentence, w.text->sentences()[sentence]);
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
        way.close(sheet);
        w.backFromTheSheet();
        ASSERT_TRUE(waitFor([&] { return !w.tab->fixSheet() && QApplication::focusWidget() == w.text; }))
            << focusName(QApplication::focusWidget());
        w.settle();
        EXPECT_EQ(w.word(), std::optional<std::size_t>(word));
        EXPECT_TRUE(showsKeyboardFocus(w.text));
        const QRect box = boxInView(w.text, word);
        EXPECT_TRUE(w.text->viewport()->rect().contains(box));
        EXPECT_GE(wordRingAt(w.text, box).inRing, box.width() + box.height()) << "no ring round the word";
    }
    EXPECT_TRUE(w.t.model().isTranscriptCorrected()) << "the last sheet saved";
}

// While the keyboard's focus shows on a word, its sentence shows the pencil (drawn: no button Tab would
// skip), which fixes that sentence when clicked, and the hint says what the keys do; a click hides both until
// a key moves again, the pointer moving over another sentence takes the pencil there, and leaving the list
// brings the pointer's hint back. Each hint is one line in the narrowest window.
TEST(WordsKeyboard, ThePencilAndTheHintFollowTheKeyboardsWord) {
    TalkWindow w(static_cast<int>(WindowLayout::minimumWidth));
    ASSERT_NE(w.text, nullptr);
    TranscriptText* text = w.text;
    QToolButton* pencil = text->pencil();
    EXPECT_EQ(w.tab->hint()->text(), WordsTab::hintText);
    EXPECT_EQ(WordsTab::hintText, "Hover over a sentence and click ✎ to fix its words.");
    EXPECT_FALSE(pencil->isVisible());

    w.enter();
    EXPECT_EQ(w.tab->hint()->text(), WordsTab::keyboardHintText);
    for (const QString& hint : {WordsTab::hintText, WordsTab::keyboardHintText})
        EXPECT_LE(w.tab->hint()->fontMetrics().horizontalAdvance(hint), w.tab->hint()->contentsRect().width())
            << hint.toStdString();
    // The pencil on the sentence's first line, drawn for the keyboard or the button for the pointer.
    const auto pencilOn = [&](std::size_t sentence, bool keyboard) {
        if (text->pencilSentence() != sentence || text->drawsPencil() != keyboard ||
            pencil->isVisible() == keyboard)
            return false;
        const QRect first = boxInView(text, text->sentences()[sentence].range.lower);
        const QRect place = pencil->geometry();
        if (place.center().y() < first.top() || place.center().y() > first.bottom()) return false;
        if (!keyboard) return true;
        // Drawn in the accent, as the button's icon is.
        const QImage drawn = text->viewport()->grab(place).toImage();
        int accent = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                accent += colourDistance(drawn.pixelColor(x, y), Palette::accent(text)) < 60;
        return accent >= 8;
    };
    EXPECT_TRUE(pencilOn(0, true));
    for (int presses = 0; presses < 3; ++presses)
        w.key(Qt::Key_Down);
    const std::size_t keyed = w.sentenceOf(*w.word());
    ASSERT_GT(keyed, 0u);
    EXPECT_TRUE(pencilOn(keyed, true));

    // The pointer over another sentence takes the pencil; the next key brings it back.
    const std::size_t pointed = keyed + 1;
    const QRect over = boxInView(text, text->sentences()[pointed].range.lower);
    QTest::mouseMove(text->viewport(), QPoint(1, TranscriptText::listHeight - 2));
    QTest::mouseMove(text->viewport(), over.center());
    ASSERT_TRUE(over.intersects(text->viewport()->rect()));
    EXPECT_TRUE(pencilOn(pointed, false));
    w.key(Qt::Key_Left);
    EXPECT_TRUE(pencilOn(w.sentenceOf(*w.word()), true));
    const std::size_t word = *w.word();
    QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, pencil->geometry().center());
    ASSERT_NE(w.tab->fixSheet(), nullptr);
    EXPECT_EQ(w.tab->fixSheet()->target().sentence, text->sentences()[w.sentenceOf(word)]);
    w.tab->fixSheet()->reject();
    w.backFromTheSheet();
    ASSERT_TRUE(waitFor([&] { return !w.tab->fixSheet() && QApplication::focusWidget() == text; }));

    // A click on a word hides the keyboard's focus; an arrow shows it again, from the clicked word.
    const QRect clicked = boxInView(text, word + 2);
    QTest::mouseClick(text->viewport(), Qt::LeftButton, {}, clicked.center());
    w.settle();
    EXPECT_FALSE(text->showsWordFocus());
    EXPECT_EQ(w.tab->hint()->text(), WordsTab::hintText);
    w.key(Qt::Key_Right);
    EXPECT_EQ(w.word(), std::optional<std::size_t>(word + 3));
    EXPECT_EQ(w.tab->hint()->text(), WordsTab::keyboardHintText);

    w.key(Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), text);
    EXPECT_EQ(w.tab->hint()->text(), WordsTab::hintText);
    if (w.t.model().isPlaying()) w.t.model().togglePlayback();
}

// A word too long for a line is ringed on each line it is laid on.
TEST(WordsKeyboard, AWordOnTwoLinesIsRingedOnEach) {
    const std::string longWord(140, 'o');
    WordsOnModel w(said({"A short start.", "Then " + longWord + " ends it."}));
    w.tab->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.tab.get()));
    w.text()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w.text(), Qt::Key_End);
    for (int presses = 0; presses < 2; ++presses)
        QTest::keyClick(w.text(), Qt::Key_Left);
    ASSERT_EQ(w.text()->focusedWord(), std::optional<std::size_t>(4));
    const std::vector<QRectF> parts = w.text()->wordRects(4);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_LT(parts[0].bottom(), parts[1].top() + 1);
    for (const QRectF& part : parts) {
        const QRect box = part.toAlignedRect();
        EXPECT_GE(wordRingAt(w.text(), box).inRing, box.height() * 2);
    }
}

// What the keyboard user sees, light and dark: a focused word far down the list with its ring, the pencil
// on its sentence and the hint for the keys (pictures in screenshots-focus/). Word by word, the ring
// never covers the letters of the lines above and below.
TEST(WordsKeyboard, AFocusedWordInLightAndDark) {
    // The style as found, after the guard has applied the saved appearance.
    ApplicationLookGuard look;
    SkinStoreGuard guard;
    TalkWindow w;
    ASSERT_NE(w.text, nullptr);
    std::filesystem::create_directories(testOutputFolder() / "screenshots-focus");
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        SkinPreference p = SkinStore::shared().preference();
        p.appearance = dark ? AppearanceMode::dark : AppearanceMode::light;
        SkinStoreGuard::choose(p);
        w.enter();
        w.key(Qt::Key_Home);
        int letters = 0, covered = 0;
        // Word by word through lines with letters reaching down (y, p, g) and up (l, d, capitals).
        for (int words = 0; words < 80; ++words) {
            w.key(Qt::Key_Right);
            const LettersNear near = lettersNear(w.text, boxInView(w.text, *w.word()));
            letters += near.letters;
            covered += near.covered;
        }
        EXPECT_GT(letters, 1000);
        EXPECT_EQ(covered, 0) << covered << " of " << letters << " letter pixels of other lines covered";
        EXPECT_TRUE(std::filesystem::exists(grabTo(
            &w.t.window(), std::string("screenshots-focus/words-keyboard-") + (dark ? "dark" : "light"))));
        w.key(Qt::Key_Tab);
    }
}
