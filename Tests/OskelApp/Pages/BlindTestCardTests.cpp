// The blind-test card through its widgets, on a model with the blind stand-ins: ticks, the start button,
// the preparing and failed contents, listening, choosing and revealing, adopting, and leaving the card.

#include "BlindTestDoubles.hpp"
#include "Look/Palette.hpp"
#include "Pages/BlindTestCard.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;
using Content = BlindTestCard::Content;
using enum CleanupEngine;

namespace {

// A window-coloured page holding the card, shown.
struct CardPage {
    // The page owns the card through Qt parenting, so destroying this pointer also destroys the
    // card; a test that leaves a scope with a CardPage behaves like the page being taken away.
    std::unique_ptr<QWidget> page = std::make_unique<QWidget>();
    // Not owned here: it lives as a child of page and is deleted with it.
    BlindTestCard* card;

    explicit CardPage(OskelModel& model, bool dark = false) {
        // The palette is set before the card is built, so the card's first contents already take
        // the chosen light or dark colours.
        page->setPalette(Palette::qtPalette(Skin::green, dark));
        page->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(page.get());
        column->setContentsMargins(16, 16, 16, 16);
        card = new BlindTestCard(model, page.get());
        column->addWidget(card);
        column->addStretch(1);
        page->resize(720, 320);
        page->show();
        // Settles once so the tests start from the card's initial contents, with nothing still
        // waiting for deletion.
        settle();
    }
    // Old contents go once control returns.
    void settle() const {
        // Runs pending deleteLater deletions first, so replaced contents are really gone before
        // shown() looks through the card's children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Counts only widgets visible relative to the card, so hidden or replaced pieces that still
    // exist as children are left out.
    template <class T> std::vector<T*> shown() const {
        std::vector<T*> out;
        for (T* w : card->findChildren<T*>())
            if (w->isVisibleTo(card)) out.push_back(w);
        return out;
    }
    // Returns the first visible button with exactly this text, or nullptr; the tests use the
    // nullptr to check that a button is absent.
    QAbstractButton* button(const QString& text) const {
        for (auto* b : shown<QAbstractButton>())
            if (b->text() == text) return b;
        return nullptr;
    }
    bool hasText(const QString& text) const {
        for (auto* l : shown<QLabel>())
            if (l->text() == text) return true;
        return false;
    }
    QStringList ticks(bool checkedOnly = false) const {
        QStringList out;
        for (auto* box : shown<QCheckBox>())
            if (!checkedOnly || box->isChecked()) out << box->text();
        return out;
    }
    BlindChoiceButton* choice(const QString& text) const {
        for (auto* b : shown<BlindChoiceButton>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // ASSERT_TRUE in a void helper only returns from click, so a missing button is reported with
    // its text and the clicking stops.
    void click(const QString& text) const {
        auto* b = button(text);
        ASSERT_TRUE(b) << text.toStdString();
        b->click();
        settle();
    }
    // Expects exactly one visible picker; row 0 is "Not chosen" and row n picks candidate n - 1,
    // as the favourite checks below show.
    void pick(int row) const {
        auto pickers = shown<QComboBox>();
        ASSERT_EQ(pickers.size(), 1u);
        pickers[0]->setCurrentIndex(row);
        // setCurrentIndex does not emit activated, which Qt sends only for user choices, so it is
        // emitted by hand to reach the card's handler.
        emit pickers[0]->activated(row);
        settle();
    }
    // The page as it stands, in light and in dark (then back to light).
    void pictures(const std::string& name) const {
        // Ending on light again leaves the palette that later assertions in the same test expect.
        for (bool dark : {false, true, false}) {
            page->setPalette(Palette::qtPalette(Skin::green, dark));
            settle();
            grabTo(page.get(), "blind-test-" + name + (dark ? "-dark" : "-light"));
        }
    }
};

// Waits up to longWait for the preparation to finish; the test stops here if it is not ready by
// then.
void waitReady(const OskelModel& m) {
    ASSERT_TRUE(waitFor(
        [&] { return m.blindTest() && m.blindTest()->status.kind == InsightStatus::Kind::ready; }, longWait));
}

} // namespace

TEST(BlindTestCard, TicksFollowTheEnginesThisComputerRuns) {
    struct Case {
        bool pro, voice;
        QStringList boxes, ticked;
        bool startEnabled;
    };
    const std::vector<Case> cases{
        {true,
         true,
         {"Vantor Clean", "Vantor Pro", "WebRTC Noise Suppression"},
         {"Vantor Clean", "Vantor Pro"},
         true},
        {false,
         true,
         {"Vantor Clean", "WebRTC Noise Suppression"},
         {"Vantor Clean", "WebRTC Noise Suppression"},
         true},
        {false, false, {"Vantor Clean"}, {"Vantor Clean"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boxes.join(", ").toStdString());
        // A fresh rig per case, because the installed engines must be set before the recording
        // opens and the card is built.
        BlindRig rig(2, false);
        // These two flags decide which boxes appear: Pro adds "Vantor Pro", voice isolation adds
        // "WebRTC Noise Suppression".
        rig.state->proInstalled = c.pro;
        rig.state->voiceIsolation = c.voice;
        rig.openRecording("talk.wav");
        CardPage page(rig.model());
        EXPECT_EQ(page.card->content(), Content::noTest);
        EXPECT_EQ(page.ticks(), c.boxes);
        EXPECT_EQ(page.ticks(true), c.ticked);
        auto* start = page.button("Start the blind test");
        ASSERT_TRUE(start);
        // With only one possible engine there is nothing to compare, so the start stays disabled.
        EXPECT_EQ(start->isEnabled(), c.startEnabled);
        // Unticking either default leaves fewer than two: disabled.
        if (c.startEnabled) {
            // Box 0 is "Vantor Clean", which is ticked by default in both enabled cases, so
            // unticking it leaves exactly one tick.
            page.shown<QCheckBox>()[0]->setChecked(false);
            EXPECT_FALSE(start->isEnabled());
            page.shown<QCheckBox>()[0]->setChecked(true);
            EXPECT_TRUE(start->isEnabled());
        }
        EXPECT_TRUE(page.hasText("Vantor cleans the open recording with each engine you pick, using your "
                                 "current settings, and plays "
                                 "them all at the same loudness under letters in a random order. Listen, "
                                 "pick your favourite, then "
                                 "see which engine it was."));
    }
}

TEST(BlindTestCard, TheStartButtonFollowsThePhaseAndTheNoteShowsWithNothingOpen) {
    struct Case {
        Phase phase;
        bool enabled, note;
    };
    const std::vector<Case> cases{{Phase::empty(), false, true},
                                  {Phase::loading(), false, false},
                                  {Phase::original(), true, false},
                                  {Phase::cleaning(0.4), false, false},
                                  {Phase::ready(), true, false}};
    // One rig and card for all phases: the start button and the note must follow each phase change
    // on a card that already exists.
    BlindRig rig;
    CardPage page(rig.model());
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase.kind));
        rig->setPhase(c.phase);
        EXPECT_EQ(page.button("Start the blind test")->isEnabled(), c.enabled);
        EXPECT_EQ(page.hasText("Choose a recording in Enhance first."), c.note);
    }
}

TEST(BlindTestCard, DuringAnExportTheStartDoesNothing) {
    BlindRig rig;
    CardPage page(rig.model());
    // The button still looks enabled during an export; the guard only shows in what happens after
    // the click.
    rig->setIsExporting(true);
    EXPECT_TRUE(page.button("Start the blind test")->isEnabled());
    page.click("Start the blind test");
    EXPECT_FALSE(rig->blindTest());
    EXPECT_EQ(page.card->content(), Content::noTest);
}

TEST(BlindTestCard, PreparingShowsTheModelsTextsAndStopEndsIt) {
    BlindRig rig;
    // With the gate closed the cleaning cannot finish, so the card stays in its preparing contents
    // for the checks and pictures.
    rig.state->cleanGate.close();
    CardPage page(rig.model());
    // Clicked directly, without settle, so the start's own text can be seen before the worker
    // reports its first engine.
    page.button("Start the blind test")->click(); // the start's own text, before the preparation runs
    EXPECT_EQ(rig->blindTest()->engines, (std::vector<CleanupEngine>{clean, pro}));
    EXPECT_EQ(page.card->content(), Content::preparing);
    EXPECT_TRUE(page.hasText("Cleaning with 2 engines…"));
    ASSERT_TRUE(waitFor([&] { return page.hasText("Cleaning with engine 1 of 2…"); }));
    page.pictures("preparing");
    page.click("Stop");
    EXPECT_FALSE(rig->blindTest());
    EXPECT_EQ(page.card->content(), Content::noTest);
}

TEST(BlindTestCard, AFailureShowsItsNoteAndCloseEndsIt) {
    BlindRig rig;
    // Only the Pro cleaning fails; the card's note puts the engine's name before the error's text.
    rig.state->cleanFails[pro] = std::make_exception_ptr(EngineError::modelMissing());
    CardPage page(rig.model());
    page.click("Start the blind test");
    // The failure arrives from the preparation, so the test waits for the failed contents and then
    // settles to drop the preparing ones.
    ASSERT_TRUE(waitFor([&] { return page.card->content() == Content::failed; }, longWait));
    page.settle();
    const std::string text = "Vantor Pro: " + std::string(EngineError::modelMissing().what());
    EXPECT_TRUE(page.hasText(QString::fromStdString(text)));
    page.pictures("failed");
    page.click("Close");
    EXPECT_FALSE(rig->blindTest());
}

TEST(BlindTestCard, ListeningHighlightsWhatPlaysAndSwitchesFromTheSamePlace) {
    BlindRig rig;
    CardPage page(rig.model());
    page.click("Start the blind test");
    waitReady(rig.model());
    page.settle();
    EXPECT_EQ(page.card->content(), Content::listening);
    ASSERT_TRUE(page.choice("A") && page.choice("B") && page.choice("Original"));
    // The first candidate is highlighted as soon as listening begins.
    EXPECT_TRUE(page.choice("A")->isHighlighted());
    EXPECT_FALSE(page.choice("B")->isHighlighted());
    EXPECT_FALSE(page.choice("Original")->isHighlighted());
    // The play/pause button is the only visible push button with a "symbol" property, which holds
    // its icon name.
    const auto playButton = [&] {
        for (auto* b : page.shown<QPushButton>())
            if (b->property("symbol").isValid()) return b;
        return static_cast<QPushButton*>(nullptr);
    };
    ASSERT_TRUE(playButton());
    EXPECT_EQ(playButton()->property("symbol").toString(), "play.fill");
    EXPECT_EQ(playButton()->accessibleName(), "Play");
    page.pictures("listening");

    auto& player = *rig.fake.player;
    // Sets a position so the switch can be shown to keep it: 0.8 before the click, 0.8 after.
    player.position = 0.8;
    page.choice("B")->click();
    page.settle();
    EXPECT_TRUE(rig->isPlaying());
    // The fake player's crossfade puts the new sound into wet, so wet holds the samples now heard,
    // here the second candidate's.
    EXPECT_EQ(player.wet, rig->blindTest()->candidates[1].samples);
    EXPECT_DOUBLE_EQ(player.position, 0.8);
    EXPECT_TRUE(page.choice("B")->isHighlighted());
    EXPECT_EQ(playButton()->property("symbol").toString(), "pause.fill");
    EXPECT_EQ(playButton()->accessibleName(), "Pause");

    page.choice("Original")->click();
    page.settle();
    EXPECT_TRUE(page.choice("Original")->isHighlighted());
    EXPECT_FALSE(page.choice("A")->isHighlighted());
    EXPECT_FALSE(page.choice("B")->isHighlighted());
    // "Original" plays the untreated recording held by the blind test, and none of the letters
    // stays highlighted.
    EXPECT_EQ(player.wet, rig->blindTest()->original);

    // Clicking while playing pauses, and the icon goes back to play.
    playButton()->click();
    EXPECT_FALSE(rig->isPlaying());
    EXPECT_EQ(playButton()->property("symbol").toString(), "play.fill");
    page.click("Done");
    EXPECT_FALSE(rig->blindTest());
}

TEST(BlindTestCard, RevealingThenUnchoosingKeepsTheTitlesAndDropsTheChoice) {
    BlindRig rig;
    CardPage page(rig.model());
    page.click("Start the blind test");
    waitReady(rig.model());
    page.settle();
    ASSERT_TRUE(page.button("Show which is which"));
    EXPECT_FALSE(page.button("Show which is which")->isEnabled());
    // Row 1 of the picker is "A", which becomes favourite index 0.
    page.pick(1); // "A"
    EXPECT_EQ(rig->blindTest()->favorite, std::optional<int>(0));
    EXPECT_TRUE(page.button("Show which is which")->isEnabled());
    page.click("Show which is which");
    EXPECT_EQ(page.choice("A")->subtitle(), "Vantor Clean");
    EXPECT_EQ(page.choice("B")->subtitle(), "Vantor Pro");
    EXPECT_TRUE(page.hasText("You chose A: Vantor Clean."));
    EXPECT_TRUE(page.button("Use Vantor Clean"));
    page.pictures("revealed");

    // Row 0 means no choice: the favourite is cleared, but titles already revealed stay on the
    // letters.
    page.pick(0); // "Not chosen"
    EXPECT_EQ(rig->blindTest()->favorite, std::nullopt);
    EXPECT_FALSE(page.hasText("You chose A: Vantor Clean."));
    EXPECT_FALSE(page.button("Use Vantor Clean"));
    EXPECT_FALSE(page.button("Show which is which"));
    EXPECT_EQ(page.choice("A")->subtitle(), "Vantor Clean");
    EXPECT_TRUE(page.button("Done"));
}

TEST(BlindTestCard, UsingAProFavouriteSetsTheEngineWithoutCleaning) {
    BlindRig rig;
    CardPage page(rig.model());
    page.click("Start the blind test");
    waitReady(rig.model());
    page.settle();
    // Counts the cleanings done while preparing, so any cleaning caused by adopting an engine
    // would show up as a larger count.
    const auto cleans = rig.state->cleanedEngines().size();
    // Row 2 is "B", the second candidate, which the preparation made with Pro.
    page.pick(2); // "B", made by Pro
    page.click("Show which is which");
    page.click("Use Vantor Pro");
    EXPECT_FALSE(rig->blindTest());
    EXPECT_EQ(rig->sound().engine, pro);
    EXPECT_EQ(rig->phase().kind, Phase::Kind::original);
    // Lets any work started by the adoption run before the count is compared.
    rig.settle();
    EXPECT_EQ(rig.state->cleanedEngines().size(), cleans);
    EXPECT_EQ(page.card->content(), Content::noTest);
}

TEST(BlindTestCard, LeavingEndsTheTestAndComingBackTicksAfreshButMinimisingKeepsIt) {
    BlindRig rig;
    rig.state->cleanGate.close();
    {
        // A page switch destroys the page: the test ends while it is prepared.
        CardPage page(rig.model());
        // Box 1 is Pro and box 2 is WebRTC, so the test asks for Clean and WebRTC, not the default
        // pair.
        page.shown<QCheckBox>()[1]->setChecked(false);
        page.shown<QCheckBox>()[2]->setChecked(true);
        page.click("Start the blind test");
        EXPECT_EQ(rig->blindTest()->engines, (std::vector<CleanupEngine>{clean, apple}));
    }
    // The page was destroyed while preparing was blocked at the gate; the blind test is gone at
    // once.
    EXPECT_FALSE(rig->blindTest());
    // Opening the gate and settling lets the blocked preparation run out before a new card is
    // built.
    rig.state->cleanGate.open();
    rig.settle();
    {
        CardPage page(rig.model());
        // The earlier choice of Clean and WebRTC is not kept: a new card ticks the defaults again.
        EXPECT_EQ(page.ticks(true), (QStringList{"Vantor Clean", "Vantor Pro"}));
        page.click("Start the blind test");
        waitReady(rig.model());
        // The window minimised: a spontaneous hide leaves the test alone.
        page.page->showMinimized();
        page.settle();
        EXPECT_TRUE(rig->blindTest());
        page.page->showNormal();
        page.settle();
        EXPECT_TRUE(rig->blindTest());
        // Hidden by the application (its page put away): the test ends, and shown again the card ticks
        // afresh.
        page.card->hide();
        // An application hide ends the test right away, with no settle needed.
        EXPECT_FALSE(rig->blindTest());
        page.card->show();
        page.settle();
        EXPECT_EQ(page.card->content(), Content::noTest);
        EXPECT_EQ(page.ticks(true), (QStringList{"Vantor Clean", "Vantor Pro"}));
    }
}

TEST(BlindTestCard, PicturesOfTheStartInLightAndDark) {
    BlindRig rig;
    CardPage page(rig.model());
    page.pictures("start");
    // The same card redrawn with nothing open, where the note about choosing a recording shows.
    rig->setPhase(Phase::empty());
    page.pictures("nothing-open");
}
