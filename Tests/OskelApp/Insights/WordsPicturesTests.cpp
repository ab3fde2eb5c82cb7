// Pictures of the Words tab in the insights panel, light and dark: a searched transcript with a current
// word and a word-check place, after a fix so the edit row shows.

#include "Insights/InsightsPanel.hpp"
#include "Insights/TranscriptSheets.hpp"
#include "InsightsPanelHost.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "SkinTestSupport.hpp"
#include "WordsTabFixture.hpp"

#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

TEST(WordsPictures, SearchedTranscriptLightAndDark) {
    // Both passes use the same application style and the skin stored as the user's preference;
    // only the light or dark palette changes between them.
    QApplication::setStyle(ringedFusionStyle());
    const Skin skin = SkinStore::shared().preference().skin;
    for (bool dark : {false, true}) {
        const std::string what = dark ? "dark" : "light";
        // The trace names the pass, so a failure says whether it came from the light or the dark
        // run.
        SCOPED_TRACE(what);
        // Each pass builds its own model and host, so the search, correction and seek from the
        // light pass can't carry over into the dark one.
        FakeModel m;
        m.show(120, Phase::ready());
        m->setInsightTab(InsightTab::words);
        // The words start at 1 s and come half a second apart, so word n starts at 1 + 0.5·n.
        m->setRecognizedTranscript(
            said({"Thanks for joining us on the show today.",
                  "We're talking about the new studio, and what the studio sounds like.",
                  "Um, the studio has a much quieter room than before.",
                  "You can hear it in the voices, the studio is calm.",
                  "Let's start with the microphones and the desk.",
                  "Then the room itself, and how we treated the walls."},
                 1));
        m->refreshCorrectedTranscript();
        m->setTranscriptStatus(InsightStatus::ready());
        const auto& words = m->transcript()->words;
        // The place is given by times, not word indices: from word 10's start (1 + 5 = 6.0 s) to
        // word 11's end (1 + 5.5 + 0.4 = 6.9 s).
        m->setWordIssues(
            {{words[10].start, words[11].end, "talking about", WordCheckIssue::Kind::lessClear}});
        // Correcting the first sentence is what makes the edit row show in the picture.
        m->correctSentence(m->transcript()->sentences()[0].start, m->transcript()->sentences()[0].end,
                           "Thanks for joining us on the show.");
        // Word 20 becomes the current word, which the check at the end of the pass relies on.
        m->seekToSeconds(m->transcript()->words[20].start);

        test::InsightsPanelHost host(*m.model, skin, dark, 900, 560);
        InsightsPanel* panel = host.panel;
        QWidget& top = host.top;
        auto* tab = dynamic_cast<WordsTab*>(panel->content());
        ASSERT_NE(tab, nullptr);
        tab->searchField()->setText("studio");
        // Lets the search apply before the pointer moves and the grab.
        QApplication::processEvents();
        // The pointer over the second sentence shows its pencil.
        QTextCursor over(tab->text()->document());
        // One character into word 12 lands inside a word of the second sentence.
        over.setPosition(tab->text()->wordSpan(12)->first + 1);
        // (from elsewhere first: a move to where the pointer already is sends nothing)
        QTest::mouseMove(tab->text()->viewport(), QPoint(1, TranscriptText::listHeight - 2));
        QTest::mouseMove(tab->text()->viewport(), tab->text()->cursorRect(over).center());
        EXPECT_TRUE(tab->text()->pencil()->isVisible());
        // Four words start with "studio", and stepping hasn't happened yet, so the first of four
        // is current.
        EXPECT_EQ(tab->counter()->text(), "1 of 4");
        // The light or dark suffix keeps the two passes from writing the same picture.
        EXPECT_FALSE(grabTo(&top, "words-panel-" + what).empty());

        // The current word's ground is the accent over the panel, not the search yellow.
        const QImage image = tab->text()->viewport()->grab().toImage();
        TranscriptText* text = tab->text();
        ASSERT_EQ(text->current(), std::optional<std::size_t>(20));
        const auto span = text->wordSpan(20);
        QTextCursor cursor(text->document());
        cursor.setPosition(span->first);
        const QRect start = text->cursorRect(cursor);
        // Two pixels right of and one below the top-left of the cursor rectangle at the word's
        // start falls on the word's background, not on a glyph.
        const QColor ground = image.pixelColor(start.left() + 2, start.top() + 1);
        // A distance above 8 means the current word's background is visibly different from the
        // panel's plain surface.
        EXPECT_GT(colourDistance(ground, Palette::surface(text)), 8);
    }
}

TEST(WordsPictures, SheetsLightAndDark) {
    QApplication::setStyle(ringedFusionStyle());
    const Skin skin = SkinStore::shared().preference().skin;
    for (bool dark : {false, true}) {
        const std::string what = dark ? "dark" : "light";
        SCOPED_TRACE(what);
        // The owner lives on the stack, so it takes both sheets with it at the end of each pass.
        QWidget owner;
        owner.setPalette(Palette::qtPalette(skin, dark));
        // "van tour" occurs in both sentences, which gives the replace sheet something to find for
        // its starting query.
        const Transcript t = said({"we met van tour today.", "van tour again."}, 65.4);
        auto* fix = new FixSentenceSheet(
            {t.sentences()[0]}, [](const std::string&) {}, &owner);
        fix->setPalette(owner.palette());
        fix->show();
        auto* replace = new ReplaceWordsSheet(
            t, [](const std::string&, const std::string&, bool) {}, "van tour", &owner);
        replace->setPalette(owner.palette());
        replace->show();
        // Lets layout settle before the widths are read.
        QApplication::processEvents();
        EXPECT_EQ(fix->width(), FixSentenceSheet::sheetWidth);
        EXPECT_EQ(replace->width(), ReplaceWordsSheet::sheetWidth);
        EXPECT_FALSE(grabTo(fix, "words-fix-sheet-" + what).empty());
        EXPECT_FALSE(grabTo(replace, "words-replace-sheet-" + what).empty());
    }
}
