// The Compare page's player row on a fake player: what is usable in each phase, play and pause, the time
// text, seeking by mouse and the Original / Cleaned up switch with the requests the model refuses.

#include "AppTestEnvironment.hpp"
#include "Look/Palette.hpp"
#include "Look/SeekBar.hpp"
#include "Look/SegmentedPicker.hpp"
#include "ModelTestDoubles.hpp"
#include "Sound/PlayerControls.hpp"
#include "Values/EngineError.hpp"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using namespace oskel;
using namespace oskel::test;

namespace {

// A 100 s cleaned recording in the ready phase on the fake player, with the row laid over the
// whole of a 700 × 40 host in the light sky palette.
struct RowFixture {
    FakeModel fake;
    QWidget host;
    PlayerControls* row;

    RowFixture() {
        fake.show(100, Phase::ready());
        fake->setIsCleaned(true);
        // The host is the Qt parent and deletes the row with it; the test reads the row's parts
        // through this pointer.
        row = new PlayerControls(*fake.model, &host);
        host.setPalette(Palette::qtPalette(Skin::sky, false));
        host.resize(700, 40);
        row->setGeometry(0, 0, 700, 40);
        host.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    OskelModel& model() const { return *fake.model; }
    // Segment 0 asks for the original (ListenMode::before) and segment 1 for the cleaned sound
    // (ListenMode::after).
    void click(int segment) const {
        QTest::mouseClick(row->listenSwitch()->segment(segment), Qt::LeftButton);
    }
};

} // namespace

TEST(PlayerControls, EverythingIsDisabledOutsideReady) {
    struct Case {
        const char* name;
        Phase phase;
        bool usable;
    };
    const Case cases[] = {{"empty", Phase::empty(), false},
                          {"loading", Phase::loading(), false},
                          {"original", Phase::original(), false},
                          {"cleaning", Phase::cleaning(0.3), false},
                          {"ready", Phase::ready(), true}};
    // One fixture serves every phase; setPhase alone must be enough to update the row.
    RowFixture f;
    for (const auto& c : cases) {
        f.model().setPhase(c.phase);
        EXPECT_EQ(f.row->playButton()->isEnabled(), c.usable) << c.name;
        EXPECT_EQ(f.row->seekBar()->isEnabled(), c.usable) << c.name;
        EXPECT_EQ(f.row->listenSwitch()->segment(0)->isEnabled(), c.usable) << c.name;
        EXPECT_EQ(f.row->listenSwitch()->segment(1)->isEnabled(), c.usable) << c.name;
    }
    // A disabled row asks nothing of the model.
    f.model().setPhase(Phase::original());
    QTest::mouseClick(f.row->playButton(), Qt::LeftButton);
    QTest::mouseClick(f.row->seekBar(), Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_FALSE(f.model().isPlaying());
    EXPECT_TRUE(f.fake.player->seeks.empty());
}

TEST(PlayerControls, PlayPausesAndRestartsFromTheStartAtTheEnd) {
    RowFixture f;
    RoundPlayButton* play = f.row->playButton();
    EXPECT_EQ(play->symbol(), "play.fill");
    EXPECT_EQ(play->accessibleName(), "Play");

    // At the very end (100 of 100 s) play starts again from 0 and the time text reads 0:00.
    f.model().setPosition(100);
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_TRUE(f.model().isPlaying());
    EXPECT_EQ(f.model().position(), 0);
    EXPECT_EQ(f.row->timeText()->text(), "0:00");
    EXPECT_EQ(play->symbol(), "pause.fill");
    EXPECT_EQ(play->accessibleName(), "Pause");

    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_FALSE(f.model().isPlaying());
    EXPECT_EQ(play->symbol(), "play.fill");

    // A failing start is the model's banner; the button keeps offering to play.
    f.fake.player->playFails = EngineError::couldNotStart();
    QTest::mouseClick(play, Qt::LeftButton);
    EXPECT_FALSE(f.model().isPlaying());
    EXPECT_EQ(play->symbol(), "play.fill");
    ASSERT_TRUE(f.model().errorMessage());
    EXPECT_TRUE(f.model().errorMessage()->starts_with("Vantor couldn't start playback: "));
}

TEST(PlayerControls, TheTimeShowsThePositionOnly) {
    struct Case {
        double seconds;
        const char* text;
    };
    RowFixture f;
    // A 4000 s recording lets the hours show; 75.9 s shows as 1:15, so fractions are cut off, not
    // rounded.
    f.fake.show(4000, Phase::ready());
    for (const Case c : {Case{0, "0:00"}, Case{75.9, "1:15"}, Case{3725, "1:02:05"}}) {
        f.model().setPosition(c.seconds);
        EXPECT_EQ(f.row->timeText()->text(), c.text) << c.seconds;
        // The bar's progress is position over length: 3725 / 4000 ≈ 0.931.
        EXPECT_DOUBLE_EQ(f.row->seekBar()->progress(), c.seconds / 4000) << c.seconds;
    }
}

TEST(PlayerControls, DraggingPastEitherEndSeeksToTheStartOrTheEnd) {
    RowFixture f;
    SeekBar* bar = f.row->seekBar();
    // Pressing at half the track comes within half a second of 50 s.
    const int w = bar->width() - SeekBar::overhang; // the track
    // A move with the left button held and no button changing, as a drag delivers it.
    auto drag = [&](QPoint at) {
        QMouseEvent move(QEvent::MouseMove, at, bar->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
    };
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(w / 2, 12));
    EXPECT_NEAR(f.model().position(), 50, 0.5);
    // Dragging 200 px past either end stops at 100 s or 0 s, and the release keeps the last seek
    // at 0.
    drag(QPoint(w + 200, 12));
    EXPECT_EQ(f.model().position(), 100);
    drag(QPoint(-200, 12));
    EXPECT_EQ(f.model().position(), 0);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-200, 12));
    EXPECT_EQ(f.fake.player->seeks.back(), 0);
    EXPECT_EQ(f.row->timeText()->text(), "0:00");
}

TEST(PlayerControls, TheSwitchShowsWhatTheModelPlays) {
    struct Case {
        const char* name;
        bool cleaned;
        bool blindTest;
        ListenMode from;
        int click;
        ListenMode expected;
    };
    const Case cases[] = {
        {"to original", true, false, ListenMode::after, 0, ListenMode::before},
        {"to cleaned", true, false, ListenMode::before, 1, ListenMode::after},
        {"cleaned refused before any cleanup", false, false, ListenMode::before, 1, ListenMode::before},
        {"original refused in a blind test", true, true, ListenMode::after, 0, ListenMode::after},
        {"cleaned refused in a blind test", true, true, ListenMode::before, 1, ListenMode::before},
    };
    // A fresh fixture for each case keeps the mode, cleaned state and blind test from carrying
    // over.
    for (const Case& c : cases) {
        RowFixture f;
        f.model().setMode(c.from);
        f.model().setIsCleaned(c.cleaned);
        if (c.blindTest) f.model().setBlindTest(BlindTest{});
        // Counting calls before the click shows whether a refused request ever reached the player.
        const int callsBefore = f.fake.player->count("setListeningAfter");
        f.click(c.click);
        EXPECT_EQ(f.model().listenMode(), c.expected) << c.name;
        // The switch must show what the model now plays, whether or not the request went through.
        const int shown = c.expected == ListenMode::after ? 1 : 0;
        EXPECT_EQ(f.row->listenSwitch()->current(), shown) << c.name;
        EXPECT_TRUE(f.row->listenSwitch()->segment(shown)->isChecked()) << c.name;
        EXPECT_FALSE(f.row->listenSwitch()->segment(1 - shown)->isChecked()) << c.name;
        if (c.from == c.expected) {
            // A refused request reaches neither the switch nor the sound.
            EXPECT_EQ(f.fake.player->count("setListeningAfter"), callsBefore) << c.name;
        }
    }
    RowFixture f;
    EXPECT_EQ(f.row->listenSwitch()->accessibleName(), "Listen to");
    // The switch keeps the row's fixed width, and a mode set directly on the model shows there
    // too.
    EXPECT_EQ(f.row->listenSwitch()->width(), PlayerControls::listenWidth);
    // A change made elsewhere shows too.
    f.model().setMode(ListenMode::before);
    EXPECT_EQ(f.row->listenSwitch()->current(), 0);
}
