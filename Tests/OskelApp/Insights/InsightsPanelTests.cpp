/*
 * Drives an InsightsPanel built on a FakeModel through model setters and mouse clicks, then checks
 * what the panel shows: the open note or a tab's content, and each tab button's badge, news dot,
 * tooltip and accessible text. PanelOnModel pairs a model with its panel. Tests change the model
 * and read the panel right after, calling processEvents or flushDeletes only where queued work
 * must land. Tests that click show the panel first so QTest can deliver the clicks. Other tests
 * cover the transcript tip, InsightBody and TimeButton, when tab content is rebuilt, that playback
 * updates cause no layout or paint, and that a change queued after the panel is deleted reaches no
 * widget.
 */
#include "AppTestEnvironment.hpp"
#include "InsightTestModels.hpp"
#include "Insights/InsightBlocks.hpp"
#include "Insights/InsightNote.hpp"
#include "Insights/InsightsPanel.hpp"
#include "Insights/WordCheckTab.hpp"
#include "Look/BusySpinner.hpp"
#include "Look/SymbolMark.hpp"
#include "ModelTestDoubles.hpp"
#include "StoredModel.hpp"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace oskel;
using test::FakeModel;
using Tab = InsightTab;
using Status = InsightStatus;

namespace {

// All six tabs in allCases order; the six-element arrays below are indexed by
// static_cast<int>(tab), so each tab's value must lie in 0 to 5.
constexpr std::array<Tab, 6> tabs = allCases<Tab>();
// The stored key the panel writes false to when the tip is hidden for good; the tip tests look it
// up among the storage's writes.
const char* showTipKey = "Vantor.insights.showTip.v1";

// A panel on a fake model; the panel goes first.
struct PanelOnModel {
    FakeModel m;
    // Declared after m, so it is destroyed before the model it was built on.
    std::unique_ptr<InsightsPanel> panel;

    PanelOnModel() { panel = std::make_unique<InsightsPanel>(*m.model); }
    InsightTabButton* button(Tab tab) const { return panel->tabButton(tab); }
    // True only when the current content is an InsightNote holding openNoteText; null content or
    // any other widget gives false.
    bool showsOpenNote() const {
        auto* note = qobject_cast<InsightNote*>(panel->content());
        return note && note->text() == InsightsPanel::openNoteText;
    }
};

// Deletes what was handed to deleteLater.
void flushDeletes() {
    // A null receiver sends the pending DeferredDelete events of every object, so widgets passed
    // to deleteLater are gone without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A stand-in tab that keeps a private count, and counts how many were made.
struct Counted {
    // How many times the maker ran: 1 while a tab's content is kept, 2 once it has been made
    // again.
    int made = 0;
    // Goes null once the last made widget is deleted, which is how a test sees that old content
    // went away.
    QPointer<QWidget> last;
    InsightsPanel::ContentMaker maker() {
        return [this](OskelModel&) {
            ++made;
            auto* w = new QWidget;
            // Each new widget starts at 0, so a widget the test set to 5 can be told from a fresh
            // one.
            w->setProperty("count", 0);
            last = w;
            return w;
        };
    }
};

} // namespace

// The frame over model states: which content shows, which badges and dots.
TEST(InsightsPanel, BadgesAndContentOverModelStates) {
    using Badges = std::array<std::optional<int>, 6>; // in tab order
    // given prepares the model, openNote is whether the open note shows, and badges holds one
    // expected badge per tab, with nullopt meaning no badge.
    struct Case {
        const char* name;
        std::function<void(FakeModel&)> given;
        bool openNote;
        Badges badges;
    };
    const std::vector<Case> cases = {
        {"no recording", [](FakeModel&) {}, true, {}},
        {"loading", [](FakeModel& m) { m->setPhase(Phase::loading()); }, false, {}},
        {"counts of zero",
         [](FakeModel& m) {
             m.show(30, Phase::ready());
             m->setWordCheckStatus(Status::ready());
             // Zero background sounds give no badge at all rather than a badge of 0.
             m->setSounds(test::backgroundSounds(0, 0));
             m->setSoundsStatus(Status::ready());
         },
         false,
         {}},
        {"sounds failed",
         [](FakeModel& m) {
             m.show(30);
             // A failed sounds status brings no badge either.
             m->setSoundsStatus(Status::failed("Vantor couldn't listen for background sounds: no model"));
         },
         false,
         {}},
        {"sounds still listening",
         [](FakeModel& m) {
             m.show(30);
             m->setSoundsStatus(Status::working("Listening for background sounds…"));
         },
         false,
         {}},
        {"counts",
         [](FakeModel& m) {
             m.show(60, Phase::ready());
             m->setWordIssues(test::places(3));
             // The sounds badge shows the 2 sounds, not the 5 events.
             m->setSounds(test::backgroundSounds(2, 5)); // two sounds over five events
             m->setCutSuggestions(test::suggestions(4));
         },
         false,
         {std::nullopt, 3, 2, 4, std::nullopt, std::nullopt}},
        {"approvals leave Tighten's count",
         [](FakeModel& m) {
             m.show(60, Phase::ready());
             const auto cuts = test::suggestions(4);
             m->setCutSuggestions(cuts);
             // Changing two of the four cuts leaves the badge at 4: it counts the suggestions, not
             // the ones left.
             m->changeCuts({cuts[0].id(), cuts[2].id()});
         },
         false,
         {std::nullopt, std::nullopt, std::nullopt, 4, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh panel and model per case, so no state carries between cases.
        PanelOnModel p;
        c.given(p.m);
        EXPECT_EQ(p.showsOpenNote(), c.openNote);
        for (Tab tab : tabs) {
            SCOPED_TRACE(std::string(rawValue(tab)));
            // The static badge, the button's badge and its accessible description must agree: a
            // badge of 3 reads "3", and no badge leaves the description empty.
            EXPECT_EQ(InsightsPanel::badge(*p.m.model, tab), c.badges[static_cast<int>(tab)]);
            EXPECT_EQ(p.button(tab)->badge(), c.badges[static_cast<int>(tab)]);
            const auto badge = c.badges[static_cast<int>(tab)];
            EXPECT_EQ(p.button(tab)->accessibleDescription(), badge ? QString::number(*badge) : QString());
            // None of these cases brings a news dot.
            EXPECT_FALSE(p.button(tab)->hasNewsDot());
        }
    }
}

TEST(InsightsPanel, WithoutARecordingEveryTabShowsTheOpenNote) {
    PanelOnModel p;
    p.panel->show();
    for (Tab tab : tabs) {
        SCOPED_TRACE(std::string(rawValue(tab)));
        // The click sets the model's tab and checks the button, but the content stays the open
        // note.
        QTest::mouseClick(p.button(tab), Qt::LeftButton);
        EXPECT_EQ(p.m->insightTab(), tab);
        EXPECT_TRUE(p.button(tab)->isChecked());
        EXPECT_TRUE(p.showsOpenNote());
    }
    // Six tab changes without a recording built content only once, because the open note is kept.
    EXPECT_EQ(p.panel->contentBuilds(), 1);
    // Opening a recording shows the selected tab's own content.
    p.m->setPhase(Phase::loading());
    EXPECT_FALSE(p.showsOpenNote());
    // Leaving the no-recording state builds content once more, now for the selected tab.
    EXPECT_EQ(p.panel->contentBuilds(), 2);
}

TEST(InsightsPanel, TabsReportTitleAndSelection) {
    PanelOnModel p;
    p.panel->show();
    // Set through the model, not by a click, so the accessible checked state must follow the
    // model.
    p.m->setInsightTab(Tab::sounds);
    for (Tab tab : tabs) {
        InsightTabButton* button = p.button(tab);
        EXPECT_EQ(button->accessibleName(), QString::fromUtf8(rawValue(tab).data()));
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(a11y, nullptr);
        // Only the sounds button reports itself checked to accessibility.
        EXPECT_EQ(bool(a11y->state().checked), tab == Tab::sounds);
    }
}

TEST(InsightsPanel, NewsDots) {
    PanelOnModel p;
    auto& m = p.m;
    m.show(30, Phase::ready());
    m->setInsightTab(Tab::check);
    m->resetInsights(); // seen: Word check
    // Only content arriving after the reset can raise dots.
    m->setTranscript(test::spokenWords(5));
    m->setTranscriptStatus(Status::ready());
    m->setShowNotes(ShowNotes("Title", "Summary", {}, {}, {}, {}));
    m->setShowNotesStatus(Status::ready());
    m->setWordIssues(test::places(2));
    m->setCutSuggestions(test::suggestions(2));
    m->setSounds(test::backgroundSounds(1, 1));
    auto dots = [&] {
        std::array<bool, 6> out{};
        for (Tab tab : tabs)
            out[static_cast<int>(tab)] = p.button(tab)->hasNewsDot();
        return out;
    };
    // Only the tabs at indices 0, 4 and 5 get a dot; the Word check tab, seen at the reset, has
    // none even though word issues arrived.
    EXPECT_EQ(dots(), (std::array<bool, 6>{true, false, false, false, true, true}));
    EXPECT_EQ(p.button(Tab::words)->toolTip(), "New for this recording");
    // A tab without a dot has no tooltip.
    EXPECT_TRUE(p.button(Tab::check)->toolTip().isEmpty());

    // Selecting a tab takes its dot away, and more content does not bring it back.
    p.panel->show();
    QTest::mouseClick(p.button(Tab::words), Qt::LeftButton);
    EXPECT_FALSE(p.button(Tab::words)->hasNewsDot());
    QTest::mouseClick(p.button(Tab::check), Qt::LeftButton);
    // A longer transcript after both clicks must not bring the words dot back.
    m->setTranscript(test::spokenWords(9));
    EXPECT_EQ(dots(), (std::array<bool, 6>{false, false, false, false, true, true}));

    // Another recording: only the tab selected then counts as seen.
    m->setInsightTab(Tab::captions);
    m->resetInsights();
    // The reset clears every dot.
    EXPECT_EQ(dots(), (std::array<bool, 6>{}));
    m->setTranscript(test::spokenWords(3));
    m->setTranscriptStatus(Status::ready());
    // The transcript now raises only the dot at index 0; captions, selected at this reset, gets
    // none.
    EXPECT_EQ(dots(), (std::array<bool, 6>{true, false, false, false, false, false}));
}

TEST(InsightsTip, ShownOnlyOnceTheTranscriptHoldsWords) {
    // wanted is the stored preference; shown is whether the tip should be visible.
    struct Case {
        const char* name;
        Status status;
        std::optional<Transcript> transcript;
        bool wanted;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"working", Status::working("Writing down what's said…"), test::spokenWords(3), true, false},
        {"failed", Status::failed("No speech was heard in this recording."), test::spokenWords(3), true,
         false},
        {"idle", Status::idle(), test::spokenWords(3), true, false},
        {"ready, no transcript", Status::ready(), std::nullopt, true, false},
        {"ready, no words", Status::ready(), test::spokenWords(0), true, false},
        {"ready with words", Status::ready(), test::spokenWords(3), true, true},
        {"turned off", Status::ready(), test::spokenWords(3), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelOnModel p;
        p.m.show(30, Phase::ready());
        p.m->setShowsInsightsTip(c.wanted);
        p.m->setTranscript(c.transcript);
        p.m->setTranscriptStatus(c.status);
        // isVisibleTo works without showing the panel. The static isWanted must give the same
        // answer, so it takes the preference into account as well as the transcript.
        EXPECT_EQ(p.panel->tip()->isVisibleTo(p.panel.get()), c.shown);
        EXPECT_EQ(InsightsTip::isWanted(*p.m.model), c.shown);
    }
}

// Selecting another tab or closing the tip hides it and stores that, except under the workspace capture.
TEST(InsightsTip, AnotherTabOrTheCloseButtonHidesItForGood) {
    struct Case {
        const char* name;
        bool capturing;
        bool close; // else another tab
    };
    const Case cases[] = {{"another tab", false, false},
                          {"close", false, true},
                          {"another tab, capturing", true, false},
                          {"close, capturing", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the extra command-line arguments only in the capturing cases, and they end with
        // the iteration.
        std::optional<test::ScopedArguments> args;
        if (c.capturing) args.emplace(std::vector<std::string>{"vantor", "--capture-workspace"});
        // A storage-backed model, so the preference write can be read back.
        test::Storage storage;
        auto model = storage.makeModel();
        auto panel = std::make_unique<InsightsPanel>(*model);
        // Shown so that the tip's isVisible means something and clicks reach its buttons.
        panel->show();
        model->setPhase(Phase::ready());
        model->setTranscript(test::spokenWords(4));
        model->setTranscriptStatus(Status::ready());
        ASSERT_TRUE(panel->tip()->isVisible());
        EXPECT_EQ(panel->tip()->closeButton()->toolTip(),
                  QString::fromUtf8("Hide this tip. Settings ▸ General brings it back."));
        // Forgets the writes made while building, so only the click's write is checked.
        storage.defaults->writes.clear();
        if (c.close)
            QTest::mouseClick(panel->tip()->closeButton(), Qt::LeftButton);
        else
            QTest::mouseClick(panel->tabButton(Tab::captions), Qt::LeftButton);
        EXPECT_FALSE(panel->tip()->isVisible());
        // The model's flag goes false in every case, capturing or not; only the stored write
        // differs.
        EXPECT_FALSE(model->showsInsightsTip());
        const auto written = storage.defaults->written();
        if (c.capturing) {
            // Under capture nothing is written to the key.
            EXPECT_FALSE(written.contains(showTipKey));
        } else {
            ASSERT_TRUE(written.contains(showTipKey));
            EXPECT_EQ(written.at(showTipKey), PrefValue(false));
        }
        // Destroys the panel inside the iteration, before the model, storage and arguments it was
        // made under.
        panel.reset();
    }
}

TEST(InsightBody, ShowsTheStatusOrTheContent) {
    // note is the expected note text; spinner and warning are the marks expected beside it.
    struct Case {
        const char* name;
        Status status;
        QString note; // empty: the content shows
        bool spinner, warning;
    };
    const std::vector<Case> cases = {
        {"idle", Status::idle(), "Runs after cleaning.", false, false},
        {"working", Status::working("Checking every word…"), QString::fromUtf8("Checking every word…"), true,
         false},
        {"failed", Status::failed("It broke."), "It broke.", false, true},
        {"ready", Status::ready(), {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget top;
        auto* content = new QLabel("content");
        // Built as working with "Before", so every case tests a change of status rather than the
        // first one. Idle shows the text given here.
        auto* body = new InsightBody(Status::working("Before"), "Runs after cleaning.", content, &top);
        body->setStatus(c.status);
        EXPECT_EQ(body->note()->isVisibleTo(&top), !c.note.isEmpty());
        EXPECT_EQ(content->isVisibleTo(&top), c.note.isEmpty());
        // The same content pointer survives every status; only its visibility changes.
        EXPECT_EQ(body->content(), content); // kept through every status
        if (!c.note.isEmpty()) {
            EXPECT_EQ(body->note()->text(), c.note);
            EXPECT_EQ(body->note()->spinner()->isVisibleTo(&top), c.spinner);
            EXPECT_EQ(body->note()->warningMark()->isVisibleTo(&top), c.warning);
        }
    }
}

TEST(TimeButton, ShowsTheClockTimeAndRunsTheAction) {
    int runs = 0;
    QWidget top;
    TimeButton* button = timeButton(
        3725.9, [&] { ++runs; }, &top);
    // Shown so that the click is delivered.
    top.show();
    EXPECT_EQ(button->text(), "1:02:05");
    EXPECT_EQ(button->toolTip(), "Listen from here");
    EXPECT_EQ(button->font().pixelSize(), 11);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(runs, 1);
}

// A tab's content is made fresh each time it is shown; everything else keeps it.
TEST(InsightsPanel, ATabStartsFreshWhenShownAgain) {
    PanelOnModel p;
    Counted counted;
    p.m.show(30, Phase::ready());
    // Replaces the words tab's maker so each build is counted.
    p.panel->setContentMaker(Tab::words, counted.maker());
    p.panel->show();
    QTest::mouseClick(p.button(Tab::words), Qt::LeftButton);
    ASSERT_EQ(counted.made, 1);
    QPointer<QWidget> first = counted.last;
    // Marks the first widget, so a rebuilt one, which starts at 0, can be told apart from it.
    first->setProperty("count", 5);
    // The same tab again, a new recording's phases and cleaning progress keep the content.
    QTest::mouseClick(p.button(Tab::words), Qt::LeftButton);
    p.m->setPhase(Phase::cleaning(0.2));
    p.m->setPhase(Phase::cleaning(0.4));
    p.m->setPhase(Phase::ready());
    // Neither the click on the same tab nor the phase changes made new content.
    EXPECT_EQ(counted.made, 1);
    EXPECT_EQ(p.panel->content(), first.data());

    QTest::mouseClick(p.button(Tab::check), Qt::LeftButton);
    // Another tab shows its own content from its usual maker.
    EXPECT_TRUE(qobject_cast<WordCheckTab*>(p.panel->content()));
    QTest::mouseClick(p.button(Tab::words), Qt::LeftButton);
    // The old words content is released through deleteLater, so it is gone only after the flush.
    flushDeletes();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(counted.made, 2);
    // The new content is fresh, not the marked widget.
    EXPECT_EQ(p.panel->content()->property("count").toInt(), 0);
}

// The play position and the meter change every frame while playing: they reach neither the layout of the
// frame nor the Word check rows, and repaint neither.
TEST(InsightsPanel, PlaybackNeverRebuildsOrRelaysOut) {
    PanelOnModel p;
    p.m.show(120, Phase::ready());
    p.m->setIsCleaned(true);
    p.m->setWordIssues(test::places(30));
    p.m->setWordCheckStatus(Status::ready());
    p.m->setInsightTab(Tab::check);
    // A fixed size, so the layout has nothing left to change later.
    p.panel->resize(900, 500);
    p.panel->show();
    // Lets the show and the first layout finish before the baselines are read.
    QApplication::processEvents();
    auto* tab = qobject_cast<WordCheckTab*>(p.panel->content());
    ASSERT_NE(tab, nullptr);
    const int builds = p.panel->contentBuilds();
    const int rowBuilds = tab->rowBuilds();

    // Counts layout requests and paints on every watched widget; returning false still lets each
    // event through.
    struct LayoutRequests : QObject {
        int count = 0;
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            count += event->type() == QEvent::LayoutRequest;
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } requests;
    // The panel, its content, the rows' widget inside the list, and every descendant of the panel.
    std::vector<QWidget*> watched = {p.panel.get(), p.panel->content(), tab->list()->widget()};
    for (QWidget* w : p.panel->findChildren<QWidget*>())
        watched.push_back(w);
    for (QWidget* w : watched)
        w->installEventFilter(&requests);
    // Whatever showing it left to settle settles first.
    for (int turn = 0; turn < 5; ++turn)
        QApplication::processEvents();
    requests.count = 0;
    requests.paints = 0;
    // 300 frames: the position reaches 300 × 0.033 = 9.9 s, the level cycles from −30 down to −49
    // dB, and playing flips on each step, on for odd steps.
    for (int step = 1; step <= 300; ++step) {
        p.m->setPosition(step * 0.033);
        LevelMeter meter;
        meter.levelDB = -30.0f - static_cast<float>(step % 20);
        p.m->setMeter(meter);
        p.m->setIsPlaying(step % 2);
    }
    // Lets any queued update land before the counts are read.
    QApplication::processEvents();
    EXPECT_EQ(p.panel->contentBuilds(), builds);
    EXPECT_EQ(tab->rowBuilds(), rowBuilds);
    EXPECT_EQ(requests.count, 0);
    EXPECT_EQ(requests.paints, 0);
}

// A queued model change that lands after the page is gone reaches no widget.
TEST(InsightsPanel, DestroyedWithAChangeQueued) {
    FakeModel m;
    m.show(30, Phase::ready());
    m->setIsCleaned(true);
    m->setInsightTab(Tab::check);
    auto page = std::make_unique<QWidget>();
    // The page is the panel's parent, so resetting the page deletes the panel.
    new InsightsPanel(*m.model, page.get());
    page->show();
    // Queued on the model, so it runs at the next processEvents, after the page is gone.
    QMetaObject::invokeMethod(
        m.model.get(),
        [&m] {
            m->setWordIssues(test::places(4));
            m->setWordCheckStatus(Status::ready());
            m->setTranscript(test::spokenWords(2));
            m->setTranscriptStatus(Status::ready());
        },
        Qt::QueuedConnection);
    page.reset();
    QApplication::processEvents();
    flushDeletes();
    // The queued change did run on the model; only the widgets were gone.
    EXPECT_EQ(m->wordIssues().size(), 4u);
}
