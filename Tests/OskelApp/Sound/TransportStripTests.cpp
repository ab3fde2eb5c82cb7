// The transport strip and the Original / Cleaned up switch on a model of the test's own: what is usable in
// each phase, the three rows as the width shrinks, the loop's range and what the buttons ask of the model.

#include "Enhance/EnhancePage.hpp"
#include "Sound/TransportStrip.hpp"
#include "SoundViewFixture.hpp"
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// The strip has the plain host as parent, so the host deletes it; the host takes the palette of
// the stored skin preference in light mode and starts 1100 px wide.
struct TransportFixture {
    Storage storage;
    std::unique_ptr<OskelModel> model = storage.makeModel();
    QWidget host;
    TransportStrip* strip = new TransportStrip(*model, &host);

    TransportFixture() {
        host.setPalette(Palette::qtPalette(SkinStore::shared().preference().skin, false));
        setWidth(1100);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    // Resizes host and strip to the width at a fixed 60 px height, then processes events so the
    // strip has chosen its row before shownIndex is read.
    void setWidth(int width) {
        host.resize(width, 60);
        strip->setGeometry(0, 0, width, 60);
        QApplication::processEvents();
    }
    // Sets duration, a timeline over all of it, the cleaned flag and a matching phase, ready when
    // cleaned and original otherwise; processing events lets each row update what is enabled and
    // shown.
    void setRecording(double duration, bool cleaned) {
        model->setDuration(duration);
        model->setTimeline(SoundTimeline(duration));
        model->setIsCleaned(cleaned);
        model->setPhase(cleaned ? Phase::ready() : Phase::original());
        QApplication::processEvents();
    }
    // The one of the strip's three rows displayed at its current width.
    TransportRow& row() { return *strip->shownRow(); }
};

QAccessibleInterface* face(QWidget* w) {
    return QAccessible::queryAccessibleInterface(w);
}

} // namespace

TEST(TransportStrip, UsableOnlyWhileTheSoundCanBePlayed) {
    struct Case {
        const char* name;
        Phase phase;
        bool cleaned;
        bool usable;
        bool cleanedSide; // segment B and the volume-matching box
    };
    // Only the original and ready phases make a row usable; the cleaned segment and matching box
    // also need the cleaned sound, so in the original phase they stay off.
    const Case cases[] = {
        {"empty", Phase::empty(), false, false, false},
        {"loading", Phase::loading(), false, false, false},
        {"original", Phase::original(), false, true, false},
        {"cleaning", Phase::cleaning(0.4), true, false, true},
        {"ready", Phase::ready(), true, true, true},
    };
    TransportFixture f;
    f.model->setDuration(60);
    f.model->setTimeline(SoundTimeline(60));
    for (const auto& c : cases) {
        f.model->setIsCleaned(c.cleaned);
        f.model->setPhase(c.phase);
        QApplication::processEvents();
        // All three rows are checked, the hidden ones too, so whichever row a later width shows
        // already has the right state.
        for (int i = 0; i < 3; ++i) {
            TransportRow* row = f.strip->row(i);
            // Everything in the row, the switch included, follows the row.
            EXPECT_EQ(row->isEnabled(), c.usable) << c.name << " row " << i;
            EXPECT_EQ(row->playButton()->isDimmed(), !c.usable) << c.name;
            EXPECT_EQ(row->listenSwitch()->original()->isEnabled(), c.usable) << c.name;
            EXPECT_EQ(row->listenSwitch()->cleaned()->isEnabled(), c.usable && c.cleanedSide) << c.name;
            // Only rows holding a matching box are checked for it; the smallest row has none.
            if (row->matchingBox()) {
                EXPECT_EQ(row->matchingBox()->isEnabled(), c.usable && c.cleanedSide) << c.name;
            }
        }
    }
    // While cleaning again the chosen side stays with the model: it comes back as the model holds it.
    f.model->setMode(ListenMode::before);
    // Through cleaning and back to ready with the mode left at before, the switch comes back with
    // the original checked rather than moving to the cleaned side.
    f.model->setPhase(Phase::cleaning(0.2));
    f.model->setPhase(Phase::ready());
    QApplication::processEvents();
    EXPECT_TRUE(f.row().listenSwitch()->original()->isChecked());
    EXPECT_FALSE(f.row().listenSwitch()->cleaned()->isChecked());
}

TEST(TransportStrip, NarrowingDropsControlsAndNeverWraps) {
    TransportFixture f;
    f.setRecording(60, true);
    f.model->setLoop(12, 17);
    QApplication::processEvents();
    // The widths are measured with a loop set, since a loop widens the full row, and must fall
    // strictly from full to compact to smallest.
    const int full = f.strip->row(0)->sizeHint().width();
    const int compact = f.strip->row(1)->sizeHint().width();
    const int smallest = f.strip->row(2)->sizeHint().width();
    ASSERT_GT(full, compact);
    ASSERT_GT(compact, smallest);
    EXPECT_LE(f.strip->row(0)->sizeHint().height(), 60);

    struct Case {
        int width;
        int row;
    };
    // Each row's hint width is its threshold: at exactly that width the row shows, one pixel less
    // brings the next row, and below the smallest hint the smallest row still shows instead of
    // wrapping.
    for (const Case c : {Case{full + 40, 0}, Case{full, 0}, Case{full - 1, 1}, Case{compact, 1}, Case{compact - 1, 2},
                         Case{smallest, 2}, Case{smallest - 80, 2}}) {
        f.setWidth(c.width);
        EXPECT_EQ(f.strip->shownIndex(), c.row) << c.width;
        EXPECT_EQ(f.strip->height(), 60) << c.width;
        TransportRow& row = f.row();
        EXPECT_TRUE(row.isVisible());
        // The shown row covers the whole strip and the other two are hidden.
        EXPECT_EQ(row.geometry(), f.strip->rect());
        for (int i = 0; i < 3; ++i)
            if (i != c.row) {
                EXPECT_FALSE(f.strip->row(i)->isVisible()) << c.width;
            }
        // One line: everything sits in the row's height.
        for (QWidget* w : row.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible()) {
                // Every visible direct child lies inside the row's rectangle, so nothing falls to
                // a second line.
                EXPECT_TRUE(row.rect().contains(w->geometry())) << c.width;
            }
    }
    // What each row holds.
    EXPECT_EQ(f.strip->row(0)->matchingBox()->text(), "Match listening volume");
    EXPECT_TRUE(f.strip->row(0)->backButton() && f.strip->row(0)->forwardButton() && f.strip->row(0)->loopRange());
    EXPECT_EQ(f.strip->row(1)->matchingBox()->text(), "Match volume");
    EXPECT_FALSE(f.strip->row(1)->backButton() || f.strip->row(1)->forwardButton());
    EXPECT_TRUE(f.strip->row(1)->loopRange());
    EXPECT_EQ(f.strip->row(2)->matchingBox(), nullptr);
    EXPECT_FALSE(f.strip->row(2)->backButton() || f.strip->row(2)->forwardButton() ||
                 f.strip->row(2)->loopRange());
    EXPECT_EQ(f.strip->row(2)->loopBox()->text(), "Loop");

    // Removing the loop narrows the full row, so it fits again at a width that needed the compact one.
    f.setWidth(full - 1);
    EXPECT_EQ(f.strip->shownIndex(), 1);
    f.model->clearLoop();
    QApplication::processEvents();
    EXPECT_EQ(f.strip->shownIndex(), 0);
}

TEST(TransportStrip, LoopRangeReadsTheLoopAndItsCrossRemovesIt) {
    TransportFixture f;
    f.setRecording(60, true);
    TransportRow& row = *f.strip->row(0);
    EXPECT_FALSE(row.loopRange()->isVisible());
    f.model->setLoop(12.34, 17.34);
    f.model->setLooping(false);
    QApplication::processEvents();
    // Shown whether or not looping is on.
    EXPECT_TRUE(row.loopRange()->isVisible());
    EXPECT_FALSE(row.loopBox()->isChecked());
    // Times show to tenths in minutes form, 12.34 s reading 0:12.3, joined by an en dash.
    EXPECT_EQ(row.loopText()->text(), QStringLiteral("Loop 0:12.3\u20130:17.3"));
    // The monospaced design as it reaches the screen: every character of the times takes one width. (The
    // font's fixed-pitch flag is no measure: fontconfig leaves it unset for some monospaced fonts.)
    const QFontMetricsF loopMetrics(row.loopText()->font());
    // Each digit, colon and point must advance as far as 0, so the times keep their width as they
    // change.
    for (const QChar c : QStringLiteral("123456789:."))
        EXPECT_EQ(loopMetrics.horizontalAdvance(c), loopMetrics.horizontalAdvance(QChar(u'0')))
            << int(c.unicode());
    EXPECT_EQ(row.removeLoopButton()->toolTip(), "Remove the loop");
    EXPECT_EQ(face(row.removeLoopButton())->text(QAccessible::Name), "Remove the loop");

    f.model->setLooping(true);
    QApplication::processEvents();
    EXPECT_TRUE(row.loopBox()->isChecked());
    // The cross clears both the loop and looping, hides the range and unticks the box.
    QTest::mouseClick(row.removeLoopButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(f.model->loop().has_value());
    EXPECT_FALSE(f.model->isLooping());
    EXPECT_FALSE(row.loopRange()->isVisible());
    EXPECT_FALSE(row.loopBox()->isChecked());

    // Ticking "Loop" marks one where the playhead is.
    QTest::mouseClick(row.loopBox(), Qt::LeftButton);
    EXPECT_TRUE(f.model->isLooping());
    EXPECT_TRUE(row.loopBox()->isChecked());
    EXPECT_TRUE(row.loopRange()->isVisible());
}

TEST(TransportStrip, LoopBoxShowsWhatTheModelMadeOfTheClick) {
    TransportFixture f;
    f.setRecording(0.2, false); // too short for any loop
    TransportRow& row = f.row();
    // After the click on a 0.2 s recording the model is not looping, and the box shows the model's
    // answer, unchecked, not the click.
    QTest::mouseClick(row.loopBox(), Qt::LeftButton);
    EXPECT_FALSE(f.model->isLooping());
    EXPECT_FALSE(row.loopBox()->isChecked());

    // The volume box writes the model and reads it back.
    f.setRecording(60, true);
    // Matched volume is on after setRecording without the test setting it; a click turns it off in
    // model and box, and a later model change ticks the box again.
    ASSERT_TRUE(f.model->matchedListening());
    QCheckBox* matching = f.row().matchingBox();
    EXPECT_TRUE(matching->isChecked());
    QTest::mouseClick(matching, Qt::LeftButton);
    EXPECT_FALSE(f.model->matchedListening());
    EXPECT_FALSE(matching->isChecked());
    f.model->setMatchedListening(true);
    EXPECT_TRUE(matching->isChecked());
}

TEST(TransportStrip, ButtonsMoveThePlayheadAndPlay) {
    TransportFixture f;
    f.setRecording(60, true);
    TransportRow& row = *f.strip->row(0);
    struct Case {
        const char* name;
        double from;
        QToolButton* button;
        double to;
    };
    // Back and forward move 5 s, held to 0 and 60 s at the ends; start goes to 0; each result must
    // also be the last seek sent to the player.
    const Case cases[] = {
        {"back near the start", 2, row.backButton(), 0}, // asks for -3 s; the model keeps it in the recording
        {"back", 20, row.backButton(), 15},
        {"forward", 20, row.forwardButton(), 25},
        {"forward near the end", 58, row.forwardButton(), 60},
        {"start", 33, row.startButton(), 0},
    };
    for (const auto& c : cases) {
        f.model->seekToSeconds(c.from);
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_DOUBLE_EQ(f.model->position(), c.to) << c.name;
        EXPECT_DOUBLE_EQ(f.storage.player->seeks.back(), c.to) << c.name;
    }
    EXPECT_EQ(row.startButton()->toolTip(), "Back to the start (Return)");
    EXPECT_EQ(row.backButton()->toolTip(), QStringLiteral("Back 5 seconds (\u2190, Shift-\u2190 for 1 second)"));
    EXPECT_EQ(row.forwardButton()->toolTip(), QStringLiteral("Forward 5 seconds (\u2192, Shift-\u2192 for 1 second)"));
    EXPECT_EQ(face(row.backButton())->text(QAccessible::Name), "Back 5 seconds");

    PlayButton* play = row.playButton();
    // The play button's symbol, tooltip and accessible name follow the model's playing flag.
    EXPECT_EQ(play->symbol(), "play.fill");
    EXPECT_EQ(play->toolTip(), "Play (Space)");
    f.model->setIsPlaying(true);
    EXPECT_EQ(play->symbol(), "pause.fill");
    EXPECT_EQ(play->toolTip(), "Pause (Space)");
    EXPECT_EQ(face(play)->text(QAccessible::Name), "Pause");
    f.model->setIsPlaying(false);
    // Only the circle takes the click: its bounding box's corner does not.
    const int before = f.storage.player->count("play");
    // (1, 1) lies in the button's bounding box but outside its circle, so that click must not add
    // to the player's play count.
    QTest::mouseClick(play, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(f.storage.player->count("play"), before);
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_EQ(f.storage.player->count("play"), before + 1);
}

TEST(ListenSwitch, SegmentsFollowTheModelAndSpeakAsButtons) {
    TransportFixture f;
    f.setRecording(60, false);
    ListenSwitch* sw = f.row().listenSwitch();
    // Nothing cleaned: B is off and a click on it changes nothing.
    EXPECT_FALSE(sw->cleaned()->isEnabled());
    f.model->setMode(ListenMode::before);
    QTest::mouseClick(sw->cleaned(), Qt::LeftButton);
    EXPECT_EQ(f.model->listenMode(), ListenMode::before);

    f.setRecording(60, true);
    EXPECT_TRUE(sw->cleaned()->isEnabled());
    QTest::mouseClick(sw->cleaned(), Qt::LeftButton);
    EXPECT_EQ(f.model->listenMode(), ListenMode::after);
    EXPECT_TRUE(sw->cleaned()->isChecked());
    EXPECT_FALSE(sw->original()->isChecked());
    // A click on the selected side keeps it selected.
    QTest::mouseClick(sw->cleaned(), Qt::LeftButton);
    EXPECT_TRUE(sw->cleaned()->isChecked());

    f.model->setMode(ListenMode::before);
    QAccessibleInterface* a = face(sw->original());
    QAccessibleInterface* b = face(sw->cleaned());
    EXPECT_EQ(a->text(QAccessible::Name), "Original");
    EXPECT_EQ(b->text(QAccessible::Name), "Cleaned up");
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_TRUE(a->state().checked);
    EXPECT_FALSE(b->state().checked);
    EXPECT_EQ(sw->original()->toolTip(), "Listen to the original (B switches)");
    EXPECT_EQ(sw->cleaned()->toolTip(), "Listen to the cleaned-up sound (B switches)");
}

TEST(TransportStrip, PlacedInTheSoundPanel) {
    Storage storage;
    auto model = storage.makeModel();
    SoundPanel panel(*model);
    panel.resize(900, 600);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    ASSERT_NE(panel.transport(), nullptr);
    EXPECT_EQ(panel.transport()->parentWidget(), panel.transportPlace());
    EXPECT_EQ(panel.transport()->geometry(), panel.transportPlace()->rect());
    // 14 px left and right, 10 px above and below the 40 px play circle: 60 px high.
    EXPECT_EQ(panel.transportPlace()->height(), 60);
    // The strip's 60 px hint matches its place in the panel; the play circle sits 10 px from top
    // and bottom, the start button 14 px from the left.
    EXPECT_EQ(panel.transport()->sizeHint().height(), 60);
    TransportRow* row = panel.transport()->shownRow();
    const QRect play(row->playButton()->mapTo(panel.transport(), QPoint(0, 0)), row->playButton()->size());
    EXPECT_EQ(play.top(), 10);
    // bottom() is inclusive, hence the extra 1 when measuring the space below the circle.
    EXPECT_EQ(panel.transport()->height() - play.bottom() - 1, 10);
    EXPECT_EQ(row->startButton()->mapTo(panel.transport(), QPoint(0, 0)).x(), 14);
}

TEST(TransportStrip, AMarkedLoopCanBeRemovedAtTheDefaultWindowSize) {
    // Runs the whole app at 1120 by 800 with a recording open, so the shown row is whatever that
    // width gives the panel's strip.
    TestApp t;
    ASSERT_TRUE(t.showAt({1120, 800}));
    ASSERT_TRUE(t.openAndWait("/recordings/talk.wav"));
    auto* page = qobject_cast<EnhancePage*>(t.root().page());
    ASSERT_NE(page, nullptr);
    TransportStrip* strip = page->soundPanel()->transport();
    t.model().setLoop(0.2, 0.7);
    QApplication::processEvents();
    TransportRow* row = strip->shownRow();
    // The shown row must carry a loop range at this size; the message names its index when it does
    // not.
    ASSERT_NE(row->loopRange(), nullptr) << "row " << strip->shownIndex();
    EXPECT_TRUE(row->loopRange()->isVisible());
    EXPECT_EQ(row->loopText()->text(), QStringLiteral("Loop 0:00.2\u20130:00.7"));
    // The range and its cross lie whole inside the strip, which lies inside the panel.
    QToolButton* remove = row->removeLoopButton();
    ASSERT_TRUE(remove->isVisible());
    // The range, in the strip's coordinates, must lie inside the strip, and the strip inside the
    // sound panel.
    const QRect range(row->loopRange()->mapTo(strip, QPoint(0, 0)), row->loopRange()->size());
    EXPECT_TRUE(strip->rect().contains(range))
        << range.x() << " + " << range.width() << " in " << strip->width();
    EXPECT_TRUE(page->soundPanel()->rect().contains(
        QRect(strip->mapTo(page->soundPanel(), QPoint(0, 0)), strip->size())));
    // Nothing in the row overlaps the range.
    for (QWidget* w : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w != row->loopRange() && w->isVisible()) {
            // No other visible child of the row may overlap the range.
            EXPECT_FALSE(w->geometry().intersects(row->loopRange()->geometry()))
                << w->metaObject()->className();
        }
    std::filesystem::create_directories(testOutputFolder() / "screenshots");
    grabTo(&t.window(), "screenshots/window-1120x800-loop");
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_FALSE(t.model().loop().has_value());
    QApplication::processEvents();
    // shownRow is asked again, since removing the loop can change which row fits; that row has no
    // range or keeps it hidden.
    EXPECT_FALSE(strip->shownRow()->loopRange() && strip->shownRow()->loopRange()->isVisible());
}
