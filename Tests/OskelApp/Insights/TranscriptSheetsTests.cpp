// The fix-sentence and replace-words sheets, alone and opened from the Words tab: when they may save,
// what they hand over, the live count, and what happens when the transcript or the recording changes
// under them.

#include "Insights/TranscriptSheets.hpp"
#include "Look/Palette.hpp"
#include "WordsTabFixture.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// Records every text the fix sheet's save action hands over, in order, so a test can check both
// whether and what was saved; the action captures this object, so it must outlive the sheet.
struct Saved {
    std::vector<std::string> texts;
    FixSentenceSheet::Save action() {
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

// Records each call of the replace action with its find text, replacement and remember flag, in
// order, so a test can see how many calls came and with what.
struct Replaced {
    struct Call {
        std::string find, replacement;
        bool remember;
    };
    std::vector<Call> calls;
    ReplaceWordsSheet::Replace action() {
        return [this](const std::string& f, const std::string& r, bool remember) {
            calls.push_back({f, r, remember});
        };
    }
};

// Builds a one-sentence input for the fix sheet with the given text; start and end default to 2
// and 4 seconds.
TranscriptSentence sentence(std::string text, double start = 2, double end = 4) {
    return {{0, 3}, start, end, std::move(text)};
}

} // namespace

// Save is possible only when the text, trimmed of surrounding whitespace, is non-empty and differs
// from the sentence; for example "  we make gadgets.\n" is handed over as "we make gadgets.",
// while an inner newline is kept.
TEST(FixSentenceSheet, SavesOnlyAChangedTrimmedText) {
    struct Case {
        const char* name;
        QString typed;
        bool canSave;
        std::string handed;
    };
    const std::vector<Case> cases = {
        {"unchanged", "we make widgets.", false, {}},
        {"spaces added", "we make widgets.   ", false, {}},
        {"a newline added", "we make widgets.\n", false, {}},
        {"cleared", "", false, {}},
        {"only spaces", "  \n ", false, {}},
        {"changed, with spaces around", "  we make gadgets.\n", true, "we make gadgets."},
        {"two lines", "we make\ngadgets.", true, "we make\ngadgets."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before owner, so it is destroyed after owner and after the sheet made on owner.
        Saved saved;
        QWidget owner;
        QPointer<FixSentenceSheet> sheet =
            new FixSentenceSheet({sentence("we make widgets.")}, saved.action(), &owner);
        EXPECT_EQ(sheet->editor()->toPlainText(), "we make widgets.");
        EXPECT_FALSE(sheet->saveButton()->isEnabled());
        sheet->editor()->setPlainText(c.typed);
        // Setting the text programmatically must already update the button, without any key press.
        EXPECT_EQ(sheet->saveButton()->isEnabled(), c.canSave);
        // Return saves when it can, and does nothing otherwise.
        QTest::keyClick(sheet->editor(), Qt::Key_Return);
        // A successful save hides the sheet; a refused Return also leaves the text unchanged, so
        // Return never inserts a newline here.
        if (c.canSave) {
            EXPECT_EQ(saved.texts, std::vector<std::string>{c.handed});
            EXPECT_TRUE(sheet->isHidden());
        } else {
            EXPECT_TRUE(saved.texts.empty());
            EXPECT_EQ(sheet->editor()->toPlainText(), c.typed);
        }
    }
}

// The "At" line rounds the sentence start down to whole seconds: 65.4 s shows as 1:05.
TEST(FixSentenceSheet, ShowsWhereAndBreaksLinesWithShiftReturn) {
    Saved saved;
    QWidget owner;
    auto* sheet = new FixSentenceSheet({sentence("hello there.", 65.4, 66)}, saved.action(), &owner);
    EXPECT_EQ(sheet->at()->text(), "At 1:05");
    EXPECT_EQ(sheet->editor()->placeholderText(), "What was said");
    EXPECT_EQ(sheet->width(), FixSentenceSheet::sheetWidth);
    EXPECT_TRUE(sheet->saveButton()->isDefault());
    // The editor's starting height is taken as two lines' worth, the yardstick for the growth
    // checks below.
    const int twoLines = sheet->editor()->height();
    sheet->editor()->moveCursor(QTextCursor::End);
    for (int i = 0; i < 8; ++i)
        QTest::keyClick(sheet->editor(), Qt::Key_Return, Qt::ShiftModifier);
    // Shift+Return only breaks lines: eight presses add eight newlines and save nothing.
    EXPECT_EQ(sheet->editor()->toPlainText(), "hello there.\n\n\n\n\n\n\n\n");
    EXPECT_TRUE(saved.texts.empty());
    // It grows to six lines, no further.
    EXPECT_GT(sheet->editor()->height(), twoLines * 2);
    EXPECT_LT(sheet->editor()->height(), twoLines * 4);
    // Escape cancels and hands nothing over.
    sheet->show();
    QTest::keyClick(sheet->editor(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isHidden());
    EXPECT_TRUE(saved.texts.empty());
}

// The count ignores case and accents ("CAFE" finds "Café"), matches whole words only ("ca" is not
// found), and counts phrases ("a dog" twice); blank or punctuation-only input shows a single space
// in secondary ink.
TEST(ReplaceWordsSheet, CountLineAndWhenItMayReplace) {
    const Transcript t = said({"the cat sat on the mat.", "a dog and a dog.", "Café time."});
    struct Case {
        const char* find;
        QString count;
        bool accent;
    };
    const std::vector<Case> cases = {
        {"", " ", false},
        {"?!", " ", false},
        {"   ", " ", false},
        {"cat", "Found 1 time", true},
        {"dog", "Found 2 times", true},
        {"CAFE", "Found 1 time", true},
        {"ca", "Not found", false},
        {"a dog", "Found 2 times", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.find);
        Replaced replaced;
        QWidget owner;
        auto* sheet = new ReplaceWordsSheet(t, replaced.action(), QString::fromUtf8(c.find), &owner);
        EXPECT_EQ(sheet->findField()->text(), QString::fromUtf8(c.find));
        EXPECT_TRUE(sheet->replacementField()->text().isEmpty());
        EXPECT_TRUE(sheet->rememberBox()->isChecked());
        // With an empty replacement the button is off even when the words are found.
        EXPECT_FALSE(sheet->replaceButton()->isEnabled());
        EXPECT_EQ(sheet->countLine()->text(), c.count);
        const QColor ink = sheet->countLine()->palette().color(QPalette::WindowText);
        EXPECT_EQ(ink, c.accent ? Palette::accent(sheet) : Palette::secondary(sheet));

        // A blank replacement keeps it disabled, and Return in it does nothing.
        sheet->replacementField()->setText("   ");
        EXPECT_FALSE(sheet->replaceButton()->isEnabled());
        QTest::keyClick(sheet->replacementField(), Qt::Key_Return);
        EXPECT_TRUE(replaced.calls.empty());

        // The replacement is handed over exactly as typed, spaces included, unlike the fix sheet's
        // trimmed text.
        sheet->replacementField()->setText(" Kit ");
        EXPECT_EQ(sheet->replaceButton()->isEnabled(), c.accent);
        QTest::keyClick(sheet->replacementField(), Qt::Key_Return);
        // Once, and exactly as typed.
        ASSERT_EQ(replaced.calls.size(), c.accent ? 1u : 0u);
        if (c.accent) {
            EXPECT_EQ(replaced.calls[0].find, c.find);
            EXPECT_EQ(replaced.calls[0].replacement, " Kit ");
            EXPECT_TRUE(replaced.calls[0].remember);
        }
    }
}

// Runs once with remember on and once off: the shown words change both times, but a word fix is
// added only when remember is checked.
TEST(ReplaceWordsSheet, FromTheWordsTabReplacesAndRemembersOnlyWhenAsked) {
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember);
        WordsOnModel w(said({"we met van tour today.", "van tour again."}));
        const auto fixesBefore = w.m->wordFixes().size();
        w.type("van tour");
        w.tab->replaceButton()->click();
        ReplaceWordsSheet* sheet = w.tab->replaceSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->findField()->text(), "van tour");
        EXPECT_EQ(sheet->countLine()->text(), "Found 2 times");
        sheet->rememberBox()->setChecked(remember);
        sheet->replacementField()->setText("Vantor");
        sheet->replaceButton()->click();
        EXPECT_EQ(w.shown().text(), "we met Vantor today. Vantor again.");
        EXPECT_EQ(w.m->wordFixes().size(), fixesBefore + (remember ? 1 : 0));
        // The sheet closes later, after the event loop turns, hence the wait.
        EXPECT_TRUE(waitFor([&] { return !w.tab->replaceSheet(); }));
    }
}

// An open replace sheet recounts whenever recognized words land again: "cat" goes from one hit to
// two.
TEST(TranscriptSheets, ANewTranscriptUnderAnOpenSheet) {
    WordsOnModel w(said({"the cat sat.", "a dog ran."}));
    // The replace sheet's count follows the shown words.
    w.tab->openReplace();
    ReplaceWordsSheet* replace = w.tab->replaceSheet();
    ASSERT_TRUE(replace);
    replace->findField()->setText("cat");
    EXPECT_EQ(replace->countLine()->text(), "Found 1 time");
    w.setRecognized(said({"the cat sat.", "a cat ran."}));
    EXPECT_EQ(replace->countLine()->text(), "Found 2 times");
    replace->cancelButton()->click();
    EXPECT_TRUE(waitFor([&] { return !w.tab->replaceSheet(); }));

    // A fix whose sentence moved meanwhile changes nothing, and the sheet still closes.
    w.tab->fix(w.text()->sentences()[1]);
    FixSentenceSheet* fix = w.tab->fixSheet();
    ASSERT_TRUE(fix);
    // The words land again with the extra 0.25 argument; the following save then changes neither
    // the shown text nor the corrections or their history, yet still closes the sheet.
    w.setRecognized(said({"the cat sat.", "a cat ran."}, 0.25));
    fix->editor()->setPlainText("a cat walked.");
    fix->saveButton()->click();
    EXPECT_EQ(w.shown().text(), "the cat sat. a cat ran.");
    EXPECT_TRUE(w.m->corrections().empty());
    EXPECT_TRUE(w.m->correctionHistory.empty());
    EXPECT_TRUE(waitFor([&] { return !w.tab->fixSheet(); }));
}

// Resetting the insights closes both open sheets without handing anything to the model, even with
// an edited text pending.
TEST(TranscriptSheets, AnotherRecordingClosesThemCallingNothing) {
    WordsOnModel w(said({"the cat sat.", "a dog ran."}));
    w.tab->fix(w.text()->sentences()[0]);
    w.tab->openReplace();
    // Guarded pointers become null once the sheets are deleted, which is what the waits below
    // poll.
    QPointer<FixSentenceSheet> fix = w.tab->fixSheet();
    QPointer<ReplaceWordsSheet> replace = w.tab->replaceSheet();
    ASSERT_TRUE(fix && replace);
    fix->editor()->setPlainText("the dog sat.");
    w.m->resetInsights();
    EXPECT_TRUE(waitFor([&] { return !fix && !replace; }));
    EXPECT_TRUE(w.m->corrections().empty());

    // The tab going away takes an open sheet with it.
    w.setRecognized(said({"the cat sat."}));
    w.m->setTranscriptStatus(InsightStatus::ready());
    w.tab->fix(w.text()->sentences()[0]);
    fix = w.tab->fixSheet();
    ASSERT_TRUE(fix);
    // Destroying the tab deletes its open sheet at once, so the guarded pointer is null
    // immediately and no correction is made.
    w.tab.reset();
    EXPECT_FALSE(fix);
    EXPECT_TRUE(w.m->corrections().empty());
}
