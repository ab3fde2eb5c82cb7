// The Words tab: search and stepping, following playback, how words are joined and linked, the word
// links, the edit row, and words that look like markup.

#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/TranscriptSheets.hpp"
#include "Look/Palette.hpp"
#include "WordsTabFixture.hpp"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <cmath>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// "apple" five times in five sentences, "pear" once, and "pineapple" that "apple" must not find.
Transcript fruit() {
    // The words start at 100 s, half a second apart, so the first "apple" (word 2) starts at 101.0
    // s.
    return said({"I like apple pie.", "An apple a day.", "Green apple and pear.", "Pineapple is not it.",
                 "One more apple.", "The last apple here."},
                100);
}

// Compares each word's Transcript::plain form, not its raw text, and returns indices in transcript
// order, so front() is the first occurrence.
std::vector<std::size_t> wordsCalled(const Transcript& t, const std::string& text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < t.words.size(); ++i)
        if (Transcript::plain(t.words[i].text) == text) out.push_back(i);
    return out;
}

void pressReturn(QWidget* widget) {
    // On the search field, Return steps to the next match.
    QTest::keyClick(widget, Qt::Key_Return);
}

} // namespace

TEST(WordsTab, SearchCounterArrowsAndSteps) {
    WordsOnModel w(fruit());
    // A 10 s view on a 600 s recording lets the test check that a seek centres the view.
    SoundTimeline window(600);
    window.span = 10;
    w.m->setTimeline(window);
    const auto apples = wordsCalled(w.shown(), "apple");
    ASSERT_EQ(apples.size(), 5u);
    const double pear = w.shown().words[wordsCalled(w.shown(), "pear").front()].start;
    // startOf(i) is the start time of the i-th "apple", counting from 0.
    auto startOf = [&](std::size_t i) { return w.shown().words[apples[i]].start; };

    // One user action, then the counter text and the seek that must follow it.
    struct Step {
        enum { type, returnKey, up, down } action;
        QString query;
        QString counter;              // empty: no counter shown
        // When set, the step must cause exactly one seek, to this time.
        std::optional<double> seekTo; // none: no seek
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Typing alone never seeks, and it always shows the first match. Only Return and the arrows
    // move and seek, and they wrap at both ends.
    const std::vector<Case> cases = {
        {"an empty query", {{Step::type, "", "", {}}}},
        {"only spaces", {{Step::type, "   ", "Not found", {}}, {Step::returnKey, "", "Not found", {}}}},
        {"only punctuation", {{Step::type, "?!", "Not found", {}}, {Step::returnKey, "", "Not found", {}}}},
        {"one match, both arrows",
         {{Step::type, "pear", "1 of 1", {}},
          {Step::down, "", "1 of 1", pear},
          {Step::up, "", "1 of 1", pear}}},
        {"five, Return steps",
         {{Step::type, "apple", "1 of 5", {}}, {Step::returnKey, "", "2 of 5", startOf(1)}}},
        {"five, up from fresh wraps",
         {{Step::type, "apple", "1 of 5", {}}, {Step::up, "", "5 of 5", startOf(4)}}},
        {"the last wraps to the first",
         {{Step::type, "apple", "1 of 5", {}},
          {Step::up, "", "5 of 5", startOf(4)},
          {Step::down, "", "1 of 5", startOf(0)}}},
        {"a typed character starts again",
         {{Step::type, "app", "1 of 5", {}},
          {Step::returnKey, "", "2 of 5", startOf(1)},
          {Step::returnKey, "", "3 of 5", startOf(2)},
          {Step::type, "appl", "1 of 5", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A different query first, so each case's opening type is a real change and no step
        // position is left over from the last case.
        w.type("reset");
        for (const Step& step : c.steps) {
            // The seek count is taken before the step, so the check below sees only this step's
            // seeks.
            const std::size_t seeksBefore = w.m.player->seeks.size();
            switch (step.action) {
            case Step::type:
                w.type(step.query);
                break;
            case Step::returnKey:
                pressReturn(w.tab->searchField());
                break;
            case Step::up:
                w.tab->upButton()->click();
                break;
            case Step::down:
                w.tab->downButton()->click();
                break;
            }
            EXPECT_EQ(w.counter(), step.counter);
            // The arrows show only while there is a query. They are enabled only when it has
            // matches, which is why a query of only spaces shows them disabled.
            const bool searching = !w.tab->query().isEmpty();
            EXPECT_EQ(w.tab->upButton()->isVisibleTo(w.tab.get()), searching);
            if (searching) {
                EXPECT_EQ(w.tab->upButton()->isEnabled(), !w.tab->matches().empty());
                EXPECT_EQ(w.tab->downButton()->isEnabled(), !w.tab->matches().empty());
            }
            if (step.seekTo) {
                ASSERT_EQ(w.m.player->seeks.size(), seeksBefore + 1);
                EXPECT_NEAR(w.m->position(), *step.seekTo, 1e-9);
                // The sound view is centred on it.
                EXPECT_NEAR(w.m->timeline().start + w.m->timeline().span / 2, w.m->position(), 1e-6);
            } else {
                EXPECT_EQ(w.m.player->seeks.size(), seeksBefore);
            }
        }
        // Every word of every match is marked, and only those.
        int marked = 0;
        for (const IndexRange& match : w.tab->matches())
            marked += static_cast<int>(match.size());
        // (the current word's mark stands in for the yellow)
        const auto now = w.tab->current();
        // The current word carries the accent instead of the search background. When it lies in a
        // match, it is added back as one marked word.
        EXPECT_EQ(w.searchMarks() + (now && w.isCurrentMarked(*now) && w.tab->matches().size() ? 1 : 0),
                  marked);
    }
    // "apple" finds the start of "Pineapple"? No: only words beginning with it.
    w.type("apple");
    // Matching is by the start of a word, so the "apple" inside "Pineapple" is not found.
    EXPECT_FALSE(w.isSearchMarked(wordsCalled(w.shown(), "pineapple").front()));
}

TEST(WordsTab, ReplaceThatLeavesFewerMatchesCapsTheCounterAndWraps) {
    // "red" matches the start of all seven of "red" and "redo", so the counter starts at 1 of 7.
    WordsOnModel w(said({"red redo redo.", "redo red redo.", "redo end."}));
    w.type("red");
    ASSERT_EQ(w.counter(), "1 of 7");
    for (int i = 0; i < 3; ++i)
        pressReturn(w.tab->searchField());
    // Three steps forward from the first match give the fourth.
    ASSERT_EQ(w.counter(), "4 of 7");
    ASSERT_TRUE(w.m->replaceWords("redo", "blue", false).has_value());
    EXPECT_EQ(w.tab->query(), "red");
    // Replacing "redo" leaves only the two "red" words. The fourth position is capped to the last
    // match, giving 2 of 2.
    EXPECT_EQ(w.counter(), "2 of 2");
    pressReturn(w.tab->searchField());
    // The next step wraps to the first match, word 0, and seeks there.
    EXPECT_EQ(w.counter(), "1 of 2");
    EXPECT_NEAR(w.m->position(), w.shown().words[0].start, 1e-9);
}

TEST(WordsTab, CurrentWordAndFollowingPlayback) {
    std::vector<std::string> sentences;
    // Each sentence has five words, so the number of sentence i is word 5·i + 2.
    for (int i = 0; i < 40; ++i)
        sentences.push_back("sentence number " + std::to_string(i) + " goes here.");
    WordsOnModel w(said(sentences));
    // At 0 and stopped nothing is the current word.
    EXPECT_FALSE(w.tab->current().has_value());
    EXPECT_FALSE(w.isCurrentMarked(0));
    EXPECT_EQ(w.scroll(), 0);

    // A step while paused makes the match's first word current, and the list stays.
    w.type("30");
    ASSERT_EQ(w.counter(), "1 of 1");
    pressReturn(w.tab->searchField());
    // "30" matches only word 152 (30·5 + 2). No other number from 0 to 39 starts with "30".
    const std::size_t thirty = w.tab->matches().front().lower;
    EXPECT_EQ(w.tab->current(), std::optional<std::size_t>(thirty));
    EXPECT_TRUE(w.isCurrentMarked(thirty));
    EXPECT_FALSE(w.isSearchMarked(thirty)); // the accent instead of the yellow
    // Waits long enough for any deferred scroll to happen, so a scroll of 0 really means the list
    // stayed.
    QTest::qWait(quietWait.count());
    EXPECT_EQ(w.scroll(), 0);

    // Playing into the next sentence centres it.
    w.m->togglePlayback();
    ASSERT_TRUE(w.m->isPlaying());
    // Word 155 is the first word of sentence 31, and word 156 is inside it.
    const std::size_t next = thirty + 3; // "goes here." ends the sentence; the next begins after
    // Read before the position moves, while the current sentence is still 30.
    const std::size_t sentence = *w.text()->currentSentence() + 1;
    w.m->setPosition(w.shown().words[next + 1].start);
    ASSERT_EQ(w.text()->currentSentence(), std::optional<std::size_t>(sentence));
    const int centre = w.text()->centringValue(sentence);
    // A positive value makes the scroll check meaningful, because 0 is where the list already is.
    ASSERT_GT(centre, 0);
    // Centring is awaited rather than expected at once.
    EXPECT_TRUE(waitFor([&] { return w.scroll() == centre; }));

    // Within the sentence nothing scrolls.
    w.text()->verticalScrollBar()->setValue(0);
    w.m->setPosition(w.shown().words[next + 2].start);
    QTest::qWait(quietWait.count());
    EXPECT_EQ(w.scroll(), 0);
}

TEST(WordsTab, WordCheckPlacesUnderlineWithinAHundredthOfASecond) {
    WordsOnModel w(said({"one two three four.", "five six seven eight."}));
    const auto& words = w.shown().words;
    // Word 1 ends 0.005 s after the first place, word 5 0.02 s after the second.
    w.m->setWordIssues({{words[1].start, words[1].end - 0.005, "two", WordCheckIssue::Kind::lessClear},
                        {words[5].start, words[5].end - 0.02, "six", WordCheckIssue::Kind::missing}});
    // 0.005 s short is within the tolerance, so word 1 is underlined.
    EXPECT_TRUE(w.text()->isUnderlined(1));
    // 0.02 s short is beyond the tolerance, so word 5 is not underlined.
    EXPECT_FALSE(w.text()->isUnderlined(5));
    EXPECT_FALSE(w.text()->isUnderlined(0));
    bool underline = false;
    for (const auto& f : w.marksOn(1)) {
        underline = underline || f.fontUnderline();
        // The orange for text, which reads on the light skins' surfaces.
        if (f.fontUnderline()) {
            EXPECT_EQ(f.foreground().color(), Palette::warningText(w.text()));
        }
    }
    EXPECT_TRUE(underline);
    // A place that doesn't cover its word leaves no selection of any kind on it.
    EXPECT_TRUE(w.marksOn(5).empty());
}

TEST(WordsTab, WordsJoinAndBlankWordsGetNoLink) {
    // Punctuation words, a whitespace-only word, and a word with surrounding whitespace.
    const Transcript t({TranscriptWord("Well", 0, 0.4), TranscriptWord(",", 0.4, 0.5),
                        TranscriptWord("…so", 0.5, 0.9), TranscriptWord("   ", 0.9, 1.0),
                        TranscriptWord(" done.\t", 1.0, 1.4)},
                       "en-US");
    WordsOnModel w(t);
    // "," and "…so" join the word before them with no space, the blank word adds nothing, and "
    // done.\t" is trimmed.
    EXPECT_EQ(w.text()->document()->toPlainText(), QString::fromUtf8("Well,…so done."));
    // The blank word has no place in the document.
    EXPECT_FALSE(w.text()->wordSpan(3).has_value());
    QStringList links;
    for (QTextBlock b = w.text()->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor()) links << it.fragment().charFormat().anchorHref();
    // Link numbers are transcript indices, so the blank word's 3 is skipped and "done." keeps 4.
    EXPECT_EQ(links,
              QStringList({"vantor-word://0", "vantor-word://1", "vantor-word://2", "vantor-word://4"}));
}

TEST(WordsTab, WordLinksPlayFromTheWordOrGoToTheDesktop) {
    struct Case {
        const char* link;
        bool playing;
        std::optional<std::size_t> word; // none: to the desktop
    };
    // Only a plain decimal index from 0 to 11 under the word scheme plays. Everything else,
    // including out-of-range, signed-negative, hex, overflowing and empty indices, is handed to
    // the desktop.
    const std::vector<Case> cases = {
        {"vantor-word://3", false, 3},
        {"vantor-word://3", true, 3},
        {"vantor-word://11", false, 11},
        {"vantor-word://+3", false, 3},
        {"vantor-word://-0", false, 0},
        {"vantor-word://010", false, 10}, // decimal, never octal
        {"VANTOR-WORD://3", false, 3},    // schemes ignore case
        {"vantor-word://12", false, {}},
        {"vantor-word://-3", false, {}},
        {"vantor-word://abc", false, {}},
        {"vantor-word://0x3", false, {}},
        {"vantor-word://99999999999999999999", false, {}},
        {"vantor-word://", false, {}},
        {"https://example.org", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        // A fresh model for each case keeps the seek list at zero before the link is opened.
        WordsOnModel w(said({"one two three four five six.", "seven eight nine ten eleven twelve."}));
        ASSERT_EQ(w.shown().words.size(), 12u);
        if (c.playing) w.m->togglePlayback();
        // Play calls are counted before the link, so the check below sees only what the link
        // started.
        const int plays = w.m.player->count("play");
        w.tab->openLink(QString::fromUtf8(c.link));
        if (c.word) {
            EXPECT_TRUE(w.desktop->opened.empty());
            ASSERT_EQ(w.m.player->seeks.size(), 1u);
            EXPECT_NEAR(w.m->position(), w.shown().words[*c.word].start, 1e-9);
            EXPECT_TRUE(w.m->isPlaying());
            // While playing it only jumps.
            EXPECT_EQ(w.m.player->count("play"), plays + (c.playing ? 0 : 1));
        } else {
            ASSERT_EQ(w.desktop->opened.size(), 1u);
            EXPECT_EQ(w.desktop->opened.front(), QUrl(QString::fromUtf8(c.link)));
            EXPECT_TRUE(w.m.player->seeks.empty());
            EXPECT_EQ(w.m->isPlaying(), c.playing);
        }
    }
}

// With the list focused too, as after any earlier click: Qt then leaves the clicked link selected.
TEST(WordsTab, ClickingAWordInTheListPlaysFromIt) {
    for (const bool focused : {false, true}) {
        SCOPED_TRACE(focused);
        WordsOnModel w(said({"one two three four five six.", "seven eight nine ten eleven twelve."}));
        if (focused) {
            // The window has to be shown and active for setFocus to take.
            w.text()->window()->show();
            QApplication::setActiveWindow(w.text()->window());
            w.text()->setFocus();
            ASSERT_TRUE(w.text()->hasFocus());
        }
        // The click is on the middle of word 8.
        QTest::mouseClick(w.text()->viewport(), Qt::LeftButton, {}, w.pointOn(8));
        EXPECT_NEAR(w.m->position(), w.shown().words[8].start, 1e-9);
        EXPECT_TRUE(w.m->isPlaying());
        EXPECT_TRUE(w.desktop->opened.empty());
    }
}

TEST(WordsTab, EditRowFollowsFixesRestoreAndUndo) {
    WordsOnModel w(said({"hello from acme.", "we make widgets."}));
    // With no corrections yet, the edit row stays hidden.
    EXPECT_FALSE(w.tab->editRow()->isVisibleTo(w.tab.get()));

    // The first fix, through the pencil of the first sentence and its sheet.
    QTest::mouseMove(w.text()->viewport(), QPoint(1, TranscriptText::listHeight - 2));
    EXPECT_FALSE(w.text()->pencil()->isVisibleTo(w.tab.get()));
    // Word 1 lies in the first sentence, so that sentence's pencil appears.
    QTest::mouseMove(w.text()->viewport(), w.pointOn(1));
    ASSERT_TRUE(w.text()->pencil()->isVisibleTo(w.tab.get()));
    EXPECT_EQ(w.text()->pencil()->toolTip(), "Fix the words in this sentence");
    w.text()->pencil()->click();
    ASSERT_TRUE(w.tab->fixSheet());
    // The said() words start at 0, so the first sentence starts at 0 s.
    EXPECT_EQ(w.tab->fixSheet()->target().sentence.start, 0);
    w.tab->fixSheet()->editor()->setPlainText("hello from Acme.");
    w.tab->fixSheet()->saveButton()->click();
    // The sentence correction changes only the words it covers, and the second sentence is left as
    // it was.
    EXPECT_EQ(w.shown().text(), "hello from Acme. we make widgets.");
    EXPECT_TRUE(w.tab->editRow()->isVisibleTo(w.tab.get()));
    EXPECT_EQ(w.tab->editText()->text(), "Includes your fixes. Captions, saved files and exports use them.");
    EXPECT_TRUE(w.tab->undoButton()->isEnabled());
    ASSERT_TRUE(w.tab->restoreButton()->isVisibleTo(w.tab.get()));

    // Dismissing the confirmation changes nothing.
    w.tab->restoreButton()->click();
    ASSERT_TRUE(w.tab->restoreConfirmation());
    EXPECT_EQ(w.tab->restoreConfirmation()->text(), "Restore the original transcript?");
    w.tab->restoreConfirmation()->reject();
    // The confirmation goes away later, not during reject(), so the test polls for it.
    EXPECT_TRUE(waitFor([&] { return !w.tab->restoreConfirmation(); }));
    EXPECT_EQ(w.shown().text(), "hello from Acme. we make widgets.");

    w.tab->restoreButton()->click();
    ASSERT_TRUE(w.tab->restoreConfirmation());
    QAbstractButton* restore = nullptr;
    // The button is found by its label, because the box's buttons are read back from the dialog.
    for (QAbstractButton* b : w.tab->restoreConfirmation()->buttons())
        if (b->text() == "Restore Original") restore = b;
    ASSERT_NE(restore, nullptr);
    restore->click();
    // Restoring brings back the heard text, but it stays undoable, so the edit row remains with
    // other wording and without the restore button.
    EXPECT_EQ(w.shown().text(), "hello from acme. we make widgets.");
    EXPECT_TRUE(w.tab->editRow()->isVisibleTo(w.tab.get()));
    EXPECT_EQ(w.tab->editText()->text(), "Showing the words as they were heard.");
    EXPECT_FALSE(w.tab->restoreButton()->isVisibleTo(w.tab.get()));
    ASSERT_TRUE(w.tab->undoButton()->isEnabled());

    // Undo reapplies the correction, and the restore button comes back.
    w.tab->undoButton()->click();
    EXPECT_EQ(w.shown().text(), "hello from Acme. we make widgets.");
    EXPECT_TRUE(w.tab->restoreButton()->isVisibleTo(w.tab.get()));
}

// The cleaned sound's recognition tells the same speech with other times and sentence ends.
TEST(WordsTab, ASentenceFixFollowsItsWordsIntoANewTranscriptOrIsListedAsNotApplied) {
    const std::vector<std::string> speech{"It was made amiable.", "He's not a young man.",
                                          "And Mr. John Dashwood had then no thoughts for them."};
    WordsOnModel w(said(speech));
    const TranscriptSentence sentence = w.shown().sentences()[1];
    ASSERT_EQ(sentence.text, "He's not a young man.");
    // The correction is addressed by the sentence's start and end times.
    w.m->correctSentence(sentence.start, sentence.end, "He is not a young man, FIXED.");
    const std::string fixed =
        "It was made amiable. He is not a young man, FIXED. And Mr. John Dashwood had then no "
        "thoughts for them.";
    EXPECT_EQ(w.shown().text(), fixed);
    EXPECT_FALSE(w.tab->unappliedLabel()->isVisibleTo(w.tab.get()));

    // Times shift by 0.3 s and the sentence ends move, yet the corrected sentence's words are
    // still heard, so the correction follows them.
    w.setRecognized(said({"It was made amiable", "He's not a young man.", "And Mr. John Dashwood had then",
                          "no thoughts for them."},
                         0.3));
    EXPECT_EQ(w.shown().text(),
              "It was made amiable He is not a young man, FIXED. And Mr. John Dashwood had then no "
              "thoughts for them.");
    EXPECT_TRUE(w.m->unappliedCorrections().empty());
    EXPECT_FALSE(w.tab->unappliedLabel()->isVisibleTo(w.tab.get()));

    // Heard otherwise: set aside, listed, kept for undo and for a later transcript.
    const Transcript misheard = said({"It was made amiable.", "He is not a young man.",
                                      "And Mr. John Dashwood had then no thoughts for them."});
    w.setRecognized(misheard);
    EXPECT_EQ(w.shown().text(), misheard.text());
    // The only correction is set aside and listed, while still kept in corrections().
    EXPECT_EQ(w.m->unappliedCorrections(), w.m->corrections());
    ASSERT_TRUE(w.tab->unappliedLabel()->isVisibleTo(w.tab.get()));
    EXPECT_EQ(w.tab->unappliedLabel()->text(),
              "Not applied, its words aren't in this transcript: “He is not a young man, FIXED.”");
    EXPECT_TRUE(w.tab->editRow()->isVisibleTo(w.tab.get()));
    EXPECT_TRUE(w.tab->undoButton()->isEnabled());

    // Going back to the first recognition applies the set-aside correction again and clears the
    // note.
    w.setRecognized(said(speech));
    EXPECT_EQ(w.shown().text(), fixed);
    EXPECT_FALSE(w.tab->unappliedLabel()->isVisibleTo(w.tab.get()));
    w.setRecognized(misheard);
    // Undoing while the correction is set aside removes it entirely, so nothing is left to list.
    w.tab->undoButton()->click();
    EXPECT_TRUE(w.m->corrections().empty());
    EXPECT_FALSE(w.tab->unappliedLabel()->isVisibleTo(w.tab.get()));
    // With two corrections the note says "their", a replacement shows as a quoted pair with an
    // arrow, and a sentence correction shows its text trimmed of outer spaces.
    EXPECT_EQ(WordsTab::unappliedText({TranscriptCorrection::replace("acme", "ACME"),
                                       TranscriptCorrection::sentence(1, 2, " Hi there. ", "Hi.")}),
              "Not applied, their words aren't in this transcript: “acme” → “ACME”, “Hi there.”");
}

TEST(WordsTab, TheContextMenuOffersFixWords) {
    WordsOnModel w(said({"hello from acme.", "we make widgets."}));
    // The menu is owned here, so it is deleted at the end of the test.
    std::unique_ptr<QMenu> menu(w.text()->contextMenuAt(w.pointOn(4)));
    ASSERT_TRUE(menu);
    // Exactly one action is offered.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), QString::fromUtf8("Fix Words…"));
    menu->actions().front()->trigger();
    ASSERT_TRUE(w.tab->fixSheet());
    // Word 4 lies in the second sentence, which the sheet targets.
    EXPECT_EQ(w.tab->fixSheet()->target().sentence.text, "we make widgets.");
    // Below the last sentence there is none.
    EXPECT_EQ(w.text()->contextMenuAt(QPoint(100, TranscriptText::listHeight - 4)), nullptr);
}

TEST(WordsTab, WordsThatLookLikeMarkupShowAsTyped) {
    // Tags, an entity, a control character, emoji, CJK and combining marks must all appear as
    // literal text, not be interpreted.
    const std::vector<std::string> texts = {"<b>bold</b>", "&amp;", "a\u202Eb",
                                            "🎙️",     "漢字",  "e\u0301t\u0303"};
    std::vector<TranscriptWord> words;
    for (std::size_t i = 0; i < texts.size(); ++i)
        words.emplace_back(texts[i], 0.5 * static_cast<double>(i), 0.5 * static_cast<double>(i) + 0.4);
    WordsOnModel w(Transcript(words, "en-US"));
    QTextDocument* doc = w.text()->document();
    // No word ends with a sentence stop, so all of them share one block.
    EXPECT_EQ(doc->blockCount(), 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto span = w.text()->wordSpan(i);
        ASSERT_TRUE(span);
        QTextCursor cursor(doc);
        cursor.setPosition(span->first);
        cursor.setPosition(span->first + span->second, QTextCursor::KeepAnchor);
        EXPECT_EQ(cursor.selectedText(), QString::fromStdString(texts[i]));
        // A cursor's charFormat is that of the character before it, so +1 reads the word's first
        // character.
        cursor.setPosition(span->first + 1);
        EXPECT_EQ(cursor.charFormat().anchorHref(), "vantor-word://" + QString::number(i));
        EXPECT_NE(cursor.charFormat().fontWeight(), QFont::Bold);
    }
    // A click on the CJK word plays from it.
    QTest::mouseClick(w.text()->viewport(), Qt::LeftButton, {}, w.pointOn(4));
    EXPECT_NEAR(w.m->position(), words[4].start, 1e-9);
}

TEST(WordsTab, WithoutATranscriptTheStatusShows) {
    FakeModel m;
    m.show(60, Phase::ready());
    m->setTranscriptStatus(InsightStatus::working("Writing down what's said…"));
    WordsTab tab(*m.model);
    // Without a transcript only the note shows, and it carries the working message.
    EXPECT_FALSE(tab.body()->content()->isVisibleTo(&tab));
    EXPECT_EQ(tab.body()->note()->text(), "Writing down what's said…");
    m->setTranscriptStatus(InsightStatus::ready());
    // Ready with no words yet switches the note to the idle text and keeps the content hidden.
    EXPECT_EQ(tab.body()->note()->text(), WordsTab::idleText);
    EXPECT_FALSE(tab.body()->content()->isVisibleTo(&tab));
    const Transcript t = said({"now it is here."});
    m->setRecognizedTranscript(t);
    m->refreshCorrectedTranscript();
    // The content shows only once a corrected transcript exists.
    EXPECT_TRUE(tab.body()->content()->isVisibleTo(&tab));
    EXPECT_EQ(tab.wordCount()->text(), QString::fromUtf8("4 words · click a word to listen there"));
}

TEST(WordsTab, TheWordCountIsGroupedAsTheUserWritesNumbers) {
    FakeModel m;
    m.show(600, Phase::ready());
    std::string many;
    for (int i = 0; i < 1234; ++i)
        many += "word ";
    // 1,234 copies of "word" plus "end." make 1,235 words.
    m->setRecognizedTranscript(said({many + "end."}));
    m->refreshCorrectedTranscript();
    const QLocale before;
    const struct {
        QLocale locale;
        const char* text;
    } cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), "1,235 words · click a word to listen there"},
        {QLocale(QLocale::German, QLocale::Germany), "1.235 words · click a word to listen there"}};
    for (const auto& c : cases) {
        // A new tab is built after each locale change, so its count uses that locale's grouping.
        QLocale::setDefault(c.locale);
        WordsTab tab(*m.model);
        EXPECT_EQ(tab.wordCount()->text(), QString::fromUtf8(c.text));
    }
    // Puts back the default locale so later tests aren't affected.
    QLocale::setDefault(before);
}

TEST(WordsTab, PlaybackAndSearchNeverRebuildTheDocument) {
    std::vector<std::string> sentences;
    for (int i = 0; i < 30; ++i)
        sentences.push_back("words and more words number " + std::to_string(i) + ".");
    WordsOnModel w(said(sentences));
    // Counts from after the first build, so only later rebuilds are compared.
    const int builds = w.text()->documentBuilds();
    w.m->togglePlayback();
    // Two hundred position updates while playing, 0.1 s apart.
    for (double t = 0; t < 20; t += 0.1)
        w.m->setPosition(t);
    w.type("words");
    pressReturn(w.tab->searchField());
    w.m->setWordIssues({{1, 2, "and more", WordCheckIssue::Kind::missing}});
    // Playback, searching, stepping and word-check places only change marks, never the document.
    EXPECT_EQ(w.text()->documentBuilds(), builds);
    w.m->replaceWords("more", "fewer", false);
    // Replacing words changes the text, which takes exactly one rebuild.
    EXPECT_EQ(w.text()->documentBuilds(), builds + 1);
}

TEST(WordsTab, TheInsightsPanelShowsItOnTheWordsTab) {
    FakeModel m;
    m.show(60, Phase::ready());
    m->setInsightTab(InsightTab::words);
    InsightsPanel panel(*m.model);
    // With the Words tab chosen, the panel's content is a WordsTab.
    EXPECT_NE(dynamic_cast<WordsTab*>(panel.content()), nullptr);
}
