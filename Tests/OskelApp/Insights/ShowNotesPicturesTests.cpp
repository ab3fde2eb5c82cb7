// Pictures of the Show notes tab in the insight panel, one per state, light and dark.

#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/ShowNotesTab.hpp"
#include "Insights/ShowNotesView.hpp"
#include "InsightsPanelHost.hpp"
#include "Look/KeyboardFocus.hpp"
#include "Look/Palette.hpp"
#include "Look/SkinStore.hpp"
#include "ModelTestDoubles.hpp"

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <functional>
#include <gtest/gtest.h>

using namespace oskel;
using Status = InsightStatus;

namespace {

// The same title, summary, three key points, chapters at 0, 65 and 312 s, a quote at 83 s and
// three tags are used for every picture, so the pictures differ only by state and look.
ShowNotes pictureNotes() {
    return ShowNotes(
        "Our new studio, and what it changes",
        "We walk through the new studio: the quieter room, the two new microphones and how the first "
        "episodes recorded there sound next to the old ones.",
        {"The room is much quieter than the old office", "Two new microphones, one for each host",
         "Listeners will hear less echo from the next episode on"},
        {{0, "Welcome"}, {65, "The microphones"}, {312, "What listeners will hear"}},
        {{83, "It finally sounds like a room and not like a kitchen."}}, {"studio", "audio", "podcasting"});
}

} // namespace

TEST(ShowNotesPictures, EachStateLightAndDark) {
    // Set before any widget is made, so every picture uses the same style.
    QApplication::setStyle(ringedFusionStyle());
    // The skin preference is shared across tests, so it is saved here and put back at the end.
    const SkinPreference before = SkinStore::shared().preference();
    const Skin skin = allCases<Skin>().front();
    // The first skin in light mode; the dark pictures come from the host's dark flag.
    SkinStore::shared().setPreference({skin, AppearanceMode::light, true});
    struct State {
        const char* name;
        std::function<void(OskelModel&)> set;
    };
    const Transcript words = test::spokenWords(8);
    // Each state runs after the common setup below and holds only what differs. "no-transcript"
    // clears the transcript, "offer" changes nothing, and "notes-stale" writes the notes from 3
    // words while 8 are shown, with the exports switch on.
    const State states[] = {
        {"no-transcript", [](OskelModel& m) { m.setTranscript(std::nullopt); }},
        {"offer", [](OskelModel&) {}},
        {"working",
         [](OskelModel& m) {
             m.setShowNotesStatus(Status::working("Writing show notes\u2026 part 2 of 3"));
         }},
        {"failed",
         [](OskelModel& m) {
             m.setShowNotesStatus(Status::failed("The on-device language model isn't answering. Start it, or "
                                                 "check its address in Settings \u25B8 General."));
         }},
        {"notes",
         [&](OskelModel& m) {
             m.setShowNotes(pictureNotes());
             m.setNotesTranscript(words);
             m.setShowNotesStatus(Status::ready());
         }},
        {"notes-stale",
         [](OskelModel& m) {
             m.setShowNotes(pictureNotes());
             m.setNotesTranscript(test::spokenWords(3));
             m.setNamesExportsAfterTitle(true);
             m.setShowNotesStatus(Status::ready());
         }},
    };
    for (const State& state : states) {
        for (bool dark : {false, true}) {
            // For example "working-dark"; used both in the trace and in the picture's name.
            const std::string what = std::string(state.name) + "-" + (dark ? "dark" : "light");
            SCOPED_TRACE(what);
            // A fresh model per picture, so no state carries over.
            test::FakeModel m;
            m->setInsightTab(InsightTab::notes);
            m.show(420, Phase::ready());
            m->setTranscript(words);
            m->setTranscriptStatus(Status::ready());
            state.set(*m.model);

            test::InsightsPanelHost host(*m.model, skin, dark);
            InsightsPanel* panel = host.panel;
            const QWidget& top = host.top;
            // Lets the layout settle before grabbing.
            QApplication::processEvents();
            EXPECT_FALSE(test::grabTo(panel, "show-notes-" + what).empty());

            auto* tab = panel->findChild<ShowNotesTab*>();
            ASSERT_NE(tab, nullptr);
            // Only the notes states have a visible view; the other states skip these checks and
            // the end picture.
            if (ShowNotesView* view = tab->view(); view && view->isVisible()) {
                // The stale note in the orange for text, the other one in the secondary colour.
                EXPECT_EQ(view->staleNote()->palette().color(QPalette::WindowText),
                          Palette::warningText(view));
                EXPECT_EQ(view->checkNote()->palette().color(QPalette::WindowText), Palette::secondary(view));
                EXPECT_EQ(view->staleNote()->isVisible(), std::string(state.name) == "notes-stale");
                // The panel stays within the host's width.
                EXPECT_LE(panel->geometry().right(), top.width());
                // The end of the column: the chapters and the quote.
                QScrollBar* bar = view->notesColumn()->verticalScrollBar();
                // Scrolls the notes column to its end for the second picture.
                bar->setValue(bar->maximum());
                QApplication::processEvents();
                EXPECT_FALSE(test::grabTo(panel, "show-notes-" + what + "-end").empty());
            }
        }
    }
    SkinStore::shared().setPreference(before);
}

// Notes a language model got wrong, kept as a picture: an unbroken 2,000-character title, markup, line
// breaks and right-to-left text, a tag that is only "#", 200 tags.
TEST(ShowNotesPictures, BadNotesStayWithinThePanel) {
    QApplication::setStyle(ringedFusionStyle());
    const std::string markup = "<b>bold</b> <script>alert(1)</script> &amp; a line\nbreak "
                               "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";
    // "#" plus tag1 to tag199 make the 200 tags.
    std::vector<std::string> tags{"#"};
    for (int i = 1; i < 200; ++i)
        tags.push_back("tag" + std::to_string(i));
    test::FakeModel m;
    m->setInsightTab(InsightTab::notes);
    m.show(420, Phase::ready());
    m->setTranscript(test::spokenWords(8));
    // A title of 2,000 'W' with nowhere to break, and the markup in the summary, the key point,
    // the chapter and the quote.
    m->setShowNotes(ShowNotes(std::string(2000, 'W'), markup, {markup}, {{5, markup}}, {{7, markup}}, tags));
    m->setShowNotesStatus(Status::ready());
    test::InsightsPanelHost host(*m.model, allCases<Skin>().front(), false, 900, std::nullopt, std::nullopt);
    InsightsPanel* panel = host.panel;
    const QWidget& top = host.top;
    QApplication::processEvents();
    EXPECT_FALSE(test::grabTo(panel, "show-notes-bad-notes").empty());
    auto* view = panel->findChild<ShowNotesView*>();
    ASSERT_NE(view, nullptr);
    // The view's right edge, mapped into the host, must not pass the host's width.
    EXPECT_LE(view->mapTo(&top, QPoint(view->width(), 0)).x(), top.width());
    QScrollBar* bar = view->notesColumn()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    EXPECT_FALSE(test::grabTo(panel, "show-notes-bad-notes-end").empty());
}
