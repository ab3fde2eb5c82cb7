/*
 * Checks playback control on OskelModel: where Play starts, how a failed start is reported and how
 * reloading the listening audio picks the Before sound. It also covers Before/After switching,
 * loops, seeking, the visible window, zooming and the periodic tick. The tick follows the player,
 * lets the level meter decay and keeps a video picture in step with the sound. FakeModel supplies
 * a fake player that records its calls and seeks and can be told to fail on play, plus a clock
 * that tests advance by hand before each tick. FakeVideoPicture holds its seeks until
 * completeSeeks runs and moves only through advance. Durations are in seconds and the player's
 * loop bounds are in samples at 48 kHz.
 */
#include "AppTestEnvironment.hpp"
#include "Model/OskelModel.hpp"
#include "ModelTestDoubles.hpp"
#include "TestValues.hpp"

#include <QSignalSpy>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

using namespace oskel;
using namespace oskel::test;
using Prop = OskelModel::Prop;

namespace {

using oskel::test::notANumber;
// Used with notANumber to feed non-finite inputs to seeking, view and loop calls.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Plain loop ends for the case tables, where an optional range is needed.
struct Span {
    double start, end;
};

// A shown cleaned result: `frames` samples on each side, the matched original's scale optional.
void showCleaned(FakeModel& model, std::size_t frames, std::optional<float> matchedScale = {}) {
    // Duration is frames at 48 kHz, so 48'000 frames is a 1 s recording.
    model.show(static_cast<double>(frames) / 48'000, Phase::ready());
    CleanedAudio cleaned;
    // The dry and wet buffers hold different constant values, so a test can tell which one reached
    // the player.
    cleaned.dry = makeSamples(std::vector<float>(frames, 0.1f));
    cleaned.wet = makeSamples(std::vector<float>(frames, 0.2f));
    model->cleaned = cleaned;
    model->setIsCleaned(true);
    model->matchedOriginalScale = matchedScale;
}

} // namespace

// Play starts at the playhead unless a rewind or a loop entry applies. Within 0.05 s of the end it
// restarts from 0; for example, 9.96 s is 0.04 s from the 10 s end. With looping on, a playhead
// outside the loop, or at its end, moves to the loop start. When both apply, the rewind seek to 0
// comes first and the loop entry seek to 2 follows.
TEST(Playback, PlayStartsAtThePlayheadAfterRewindAndLoopEntry) {
    struct Case {
        const char* name;
        double position;
        std::optional<Span> loop;
        bool looping;
        double startsAt;
        std::vector<double> seeks;
    };
    const Case cases[] = {
        {"from the playhead", 3, {}, false, 3, {}},
        {"within 0.05 s of the end: from 0", 9.96, {}, false, 0, {0}},
        {"at the end after finishing: from 0", 10, {}, false, 0, {0}},
        {"at the loop's end: from its start", 4, Span{2, 4}, true, 2, {2}},
        {"at the loop's start: from there", 2, Span{2, 4}, true, 2, {}},
        {"a kept loop that is off is ignored", 5, Span{2, 4}, false, 5, {}},
        {"near the end with a loop: rewind, then into the loop", 9.98, Span{2, 4}, true, 2, {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.show(10);
        model->setPosition(c.position);
        if (c.loop) model->setLoop(c.loop->start, c.loop->end);
        model->setLooping(c.looping);
        // Seeks made while setting up are dropped, so only the seeks caused by togglePlayback are
        // compared.
        model.player->seeks.clear();

        model->togglePlayback();
        EXPECT_TRUE(model->isPlaying());
        EXPECT_EQ(model.player->count("play"), 1);
        EXPECT_DOUBLE_EQ(model->position(), c.startsAt);
        EXPECT_EQ(model.player->seeks, c.seeks);
    }
}

// In the empty, loading and cleaning phases, togglePlayback neither plays nor calls the player at
// all.
TEST(Playback, PlayAndPauseActOnlyInPlayablePhases) {
    for (Phase phase : {Phase::empty(), Phase::loading(), Phase::cleaning(0.3)}) {
        FakeModel model;
        model.show(10, phase);
        model->togglePlayback();
        EXPECT_FALSE(model->isPlaying());
        EXPECT_TRUE(model.player->calls.empty());
    }
    FakeModel model;
    auto picture = std::make_shared<FakeVideoPicture>();
    model.show(10, Phase::ready());
    model->setVideoPlayer(picture);
    model->togglePlayback();
    // The picture starts only once its seek completes, so the test completes it before checking
    // that it plays.
    picture->completeSeeks();
    ASSERT_TRUE(picture->playing);
    model.player->position = 4.2;
    // The tick copies the player's 4.2 s into the model, and pausing keeps that position.
    model->tick();
    model->togglePlayback();
    EXPECT_FALSE(model->isPlaying());
    EXPECT_EQ(model.player->count("pause"), 1);
    EXPECT_FALSE(picture->playing);
    EXPECT_DOUBLE_EQ(model->position(), 4.2);
}

// When the player fails to start, the model stays paused and shows a banner: a fixed prefix
// followed by the engine error's text. A rewind or loop entry made before the attempt is kept, and
// the picture is never seeked.
TEST(Playback, APlayerThatCannotStartShowsTheBannerAndStaysPaused) {
    struct Case {
        const char* name;
        double position;
        bool looping;
        double positionAfter; // a rewind or loop entry already made stays
    };
    const Case cases[] = {
        {"at the playhead", 3, false, 3},
        {"after the rewind", 9.99, false, 0},
        {"after entering the loop", 7, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        auto picture = std::make_shared<FakeVideoPicture>();
        model.show(10);
        model->setVideoPlayer(picture);
        // setLoop also turns looping on, so the 7 s playhead is moved into the 2–4 s loop before
        // the failing play.
        if (c.looping) model->setLoop(2, 4);
        model->setPosition(c.position);
        model.player->playFails = EngineError::couldNotStart();

        model->togglePlayback();
        EXPECT_FALSE(model->isPlaying());
        EXPECT_EQ(model->errorMessage(),
                  std::string("Vantor couldn't start playback: ") + EngineError::couldNotStart().what());
        EXPECT_DOUBLE_EQ(model->position(), c.positionAfter);
        EXPECT_TRUE(picture->seeks.empty());
    }
}

// Reloading hands the cleaned dry and wet buffers to the player and seeks to the current position.
// The dry gain is the matched original scale only when matched listening is on and a scale exists;
// otherwise it is 1. The case with listening on and scale 0.4 gives gain 0.4, and the other two
// give 1.
TEST(Playback, ReloadingChoosesTheBeforeSoundAndRestoresTheState) {
    struct Case {
        const char* name;
        bool matchedListening;
        std::optional<float> matchedScale;
        float dryGain;
    };
    const Case cases[] = {
        {"matched listening", true, 0.4f, 0.4f},
        {"matched listening off", false, 0.4f, 1},
        {"no scale measured yet", true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        showCleaned(model, 48'000, c.matchedScale);
        model->setMatchedListening(c.matchedListening);
        model->setListenMode(ListenMode::after);
        model->setPosition(0.6);
        // Assigning matchedListening reloads the player already; count only the reload below.
        model.player->calls.clear();
        model.player->seeks.clear();

        // Reloading sets strength and enhancement once each, keeps After, and does not start play
        // because playback was paused.
        model->reloadListeningAudio();
        ASSERT_TRUE(model.player->dry && model.player->wet);
        // The player shares the model's buffers; nothing is copied.
        EXPECT_EQ(model.player->dry, model->cleaned->dry);
        EXPECT_EQ(model.player->dryGain, c.dryGain);
        EXPECT_EQ(model.player->wet, model->cleaned->wet);
        EXPECT_EQ(model.player->seeks, std::vector<double>{0.6});
        EXPECT_TRUE(model.player->after);
        EXPECT_EQ(model.player->count("setStrength"), 1);
        EXPECT_EQ(model.player->count("setEnhancement"), 1);
        EXPECT_EQ(model.player->count("play"), 0); // it was not playing
    }
}

// Reloading during playback plays again, so play is called twice counting the first start. A
// failed resume leaves playback off and shows the bare error text, without the prefix
// togglePlayback adds.
TEST(Playback, ReloadingWhilePlayingResumesOrReportsTheFailure) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the resume fails" : "the resume works");
        FakeModel model;
        showCleaned(model, 48'000);
        model->togglePlayback();
        ASSERT_TRUE(model->isPlaying());
        if (fails) model.player->playFails = EngineError::couldNotStart();

        model->reloadListeningAudio();
        EXPECT_EQ(model.player->count("play"), 2);
        EXPECT_EQ(model->isPlaying(), !fails);
        if (fails) {
            EXPECT_EQ(model->errorMessage(), std::string(EngineError::couldNotStart().what()));
        } else {
            EXPECT_FALSE(model->errorMessage());
        }
    }
}

// setMode refuses After until a cleanup exists and refuses any change while a blind test is
// present. Only an accepted change tells the player, along with one strength and one enhancement
// update.
TEST(Playback, BeforeAndAfter) {
    struct Case {
        const char* name;
        bool cleaned;
        bool blindTest;
        ListenMode from;
        ListenMode to;
        ListenMode result;
        bool tellsPlayer;
    };
    const Case cases[] = {
        {"After before any cleanup is refused", false, false, ListenMode::before, ListenMode::after,
         ListenMode::before, false},
        {"Before without a cleanup", false, false, ListenMode::after, ListenMode::before, ListenMode::before,
         true},
        {"After once cleaned", true, false, ListenMode::before, ListenMode::after, ListenMode::after, true},
        {"a blind test owns the player", true, true, ListenMode::before, ListenMode::after,
         ListenMode::before, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        if (c.cleaned) showCleaned(model, 48'000);
        model->setListenMode(c.from);
        // With a blind test present, reloadListeningAudio below must also leave the player
        // untouched.
        if (c.blindTest) model->setBlindTest(BlindTest{}); // as the workspace capture sets it

        model->setMode(c.to);
        EXPECT_EQ(model->listenMode(), c.result);
        EXPECT_EQ(model.player->count("setListeningAfter"), c.tellsPlayer ? 1 : 0);
        if (c.tellsPlayer) {
            EXPECT_EQ(model.player->after, c.result == ListenMode::after);
            EXPECT_EQ(model.player->count("setStrength"), 1);
            EXPECT_EQ(model.player->count("setEnhancement"), 1);
        }
        if (c.blindTest) {
            model->reloadListeningAudio();
            EXPECT_TRUE(model.player->calls.empty());
        }
    }
    // Starting from the default After mode, toggleMode switches to Before in the ready phase. It
    // does nothing during cleaning.
    FakeModel model;
    showCleaned(model, 48'000);
    model->toggleMode();
    EXPECT_EQ(model->listenMode(), ListenMode::before);
    model->setPhase(Phase::cleaning(0.5));
    model->toggleMode(); // only in ready
    EXPECT_EQ(model->listenMode(), ListenMode::before);
}

// With no kept range, turning looping on makes a 5 s range from the playhead, shifted back to fit
// inside the recording. At 58 s in 60 s this gives 55–60; a 3 s recording loops whole; at 0.2 s no
// loop is made. The player is told in every case, in samples: 2–7 s becomes 96'000–336'000.
TEST(Playback, LoopingMakesAFiveSecondRangeWhereNoneIsKept) {
    struct Case {
        const char* name;
        double duration;
        double position;
        std::optional<Span> loop;
    };
    const Case cases[] = {
        {"60 s at 2 s", 60, 2, Span{2, 7}},
        {"60 s at 58 s", 60, 58, Span{55, 60}},
        {"3 s", 3, 1, Span{0, 3}},
        {"0.2 s: no loop", 0.2, 0.1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.show(c.duration);
        model->setPosition(c.position);
        model->setLooping(true);
        EXPECT_EQ(model->isLooping(), c.loop.has_value());
        ASSERT_EQ(model->loop().has_value(), c.loop.has_value());
        // loopSet shows the player was told even when no loop was made, in which case its loop is
        // cleared.
        ASSERT_TRUE(model.player->loopSet);
        if (!c.loop) {
            EXPECT_FALSE(model.player->loop);
            continue;
        }
        EXPECT_DOUBLE_EQ(model->loop()->start, c.loop->start);
        EXPECT_DOUBLE_EQ(model->loop()->end, c.loop->end);
        EXPECT_EQ(model.player->loop, model->loop()->samples(48'000));
    }
}

// setLoop orders its ends and turns looping on. Turning looping off keeps the range but clears it
// in the player, and turning it on again reuses the range rather than making a new one at the
// playhead. 10–15 s is 480'000–720'000 samples, and Play from 40 s, outside the loop, starts at 10
// s.
TEST(Playback, AKeptRangeIsReusedAndClearingRemovesIt) {
    FakeModel model;
    model.show(60);
    model->setLoop(15, 10); // ends in either order
    EXPECT_EQ(model->loop(), (LoopRange{10, 15}));
    EXPECT_TRUE(model->isLooping());

    model->setLooping(false);
    EXPECT_FALSE(model->isLooping());
    EXPECT_EQ(model->loop(), (LoopRange{10, 15}));
    EXPECT_FALSE(model.player->loop);

    model->setPosition(40);
    model->setLooping(true);
    EXPECT_EQ(model->loop(), (LoopRange{10, 15}));
    EXPECT_EQ(model.player->loop, (PlaybackCursor::Loop{480'000, 720'000}));
    model->togglePlayback();
    EXPECT_DOUBLE_EQ(model->position(), 10);

    // Loop ends that are not finite leave the loop as it was.
    for (auto [from, to] : {std::pair{notANumber, 3.0}, std::pair{1.0, infinity}, std::pair{-infinity, 2.0}})
        model->setLoop(from, to);
    EXPECT_EQ(model->loop(), (LoopRange{10, 15}));

    model->clearLoop();
    EXPECT_FALSE(model->loop());
    EXPECT_FALSE(model->isLooping());
    EXPECT_FALSE(model.player->loop);
}

// Each seek clamps to 0 through the 10 s duration, with NaN and negative values going to 0, and
// sets the model and the player to the same position. The picture is seeked once, to position +
// audioStartOffset. The loop and the visible window are left alone.
TEST(Playback, Seeking) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> seek;
        double position;
    };
    const Case cases[] = {
        {"fraction 0.25", [](OskelModel& m) { m.seekToFraction(0.25); }, 2.5},
        {"fraction 1.5 goes to the end", [](OskelModel& m) { m.seekToFraction(1.5); }, 10},
        {"fraction NaN goes to 0", [](OskelModel& m) { m.seekToFraction(notANumber); }, 0},
        {"fraction -0.5", [](OskelModel& m) { m.seekToFraction(-0.5); }, 0},
        {"fraction +inf", [](OskelModel& m) { m.seekToFraction(infinity); }, 10},
        {"fraction -inf", [](OskelModel& m) { m.seekToFraction(-infinity); }, 0},
        {"7 s", [](OskelModel& m) { m.seekToSeconds(7); }, 7},
        {"past the end", [](OskelModel& m) { m.seekToSeconds(25); }, 10},
        {"before the start", [](OskelModel& m) { m.seekToSeconds(-3); }, 0},
        {"NaN seconds", [](OskelModel& m) { m.seekToSeconds(notANumber); }, 0},
        {"+inf seconds", [](OskelModel& m) { m.seekToSeconds(infinity); }, 10},
        {"jump to -inf", [](OskelModel& m) { m.jumpToSeconds(-infinity); }, 0},
        {"jump to NaN", [](OskelModel& m) { m.jumpToSeconds(notANumber); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        auto picture = std::make_shared<FakeVideoPicture>();
        model.show(10);
        model->setVideoPlayer(picture);
        model->audioStartOffset = 0.5;
        model->setPosition(5);
        model->setLoop(1, 3);
        const SoundTimeline view = model->timeline();

        c.seek(*model.model);
        EXPECT_DOUBLE_EQ(model->position(), c.position);
        EXPECT_DOUBLE_EQ(model.player->position, c.position);
        ASSERT_EQ(picture->seeks.size(), 1u);
        EXPECT_DOUBLE_EQ(picture->seeks[0], c.position + 0.5);
        EXPECT_EQ(model->loop(), (LoopRange{1, 3}));
        EXPECT_EQ(model->timeline(), view);
    }

    FakeModel model;
    auto picture = std::make_shared<FakeVideoPicture>();
    model.show(10);
    model->setVideoPlayer(picture);
    // 0.2 s of sound with a −1 s offset gives −0.8 s, and the picture's seek is clamped to 0.
    model->audioStartOffset = -1; // the sound starts before the picture
    model->seekToSeconds(0.2);
    EXPECT_DOUBLE_EQ(picture->seeks.at(0), 0);

    // A zero-length recording ignores both kinds of seek without calling the player.
    FakeModel empty;
    empty.show(0);
    empty->seekToSeconds(1);
    empty->jumpToSeconds(1);
    EXPECT_TRUE(empty.player->calls.empty());
}

// A jump leaves a whole-recording view as it is. In a zoomed 10 s view, jumping to 30 s moves the
// window to start at 29.5 s, putting the playhead 0.5 s inside the left edge.
TEST(Playback, JumpingMovesAZoomedViewToThePlayhead) {
    FakeModel model;
    model.show(60);
    model->jumpToSeconds(30); // the whole recording never moves
    EXPECT_EQ(model->timeline(), SoundTimeline(60));

    SoundTimeline zoomed(60);
    zoomed.span = 10;
    model->setTimeline(zoomed);
    model->jumpToSeconds(30);
    EXPECT_DOUBLE_EQ(model->timeline().start, 29.5);
    EXPECT_DOUBLE_EQ(model->timeline().span, 10);
}

// centerView starts the window half a span before the given time, and moveView starts it at the
// given time. Both clamp the start to 0 through duration − span (60 − 10 = 50), and non-finite
// input goes to 0. Centering on 58 would start at 53, which is clamped to 50.
TEST(Playback, TheVisibleWindow) {
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> move;
        double start;
    };
    // 60 s with a 10 s window starting at 20.
    const Case cases[] = {
        {"centre on 30", [](OskelModel& m) { m.centerView(30); }, 25},
        {"centre near the end", [](OskelModel& m) { m.centerView(58); }, 50},
        {"centre on NaN", [](OskelModel& m) { m.centerView(notANumber); }, 0},
        {"centre on +inf", [](OskelModel& m) { m.centerView(infinity); }, 0},
        {"move to 40", [](OskelModel& m) { m.moveView(40); }, 40},
        {"move before the start", [](OskelModel& m) { m.moveView(-3); }, 0},
        {"move past the end", [](OskelModel& m) { m.moveView(55); }, 50},
        {"move to NaN", [](OskelModel& m) { m.moveView(notANumber); }, 0},
        {"move to -inf", [](OskelModel& m) { m.moveView(-infinity); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        model.show(60);
        SoundTimeline view(60);
        view.start = 20;
        view.span = 10;
        model->setTimeline(view);
        c.move(*model.model);
        EXPECT_DOUBLE_EQ(model->timeline().start, c.start);
        EXPECT_DOUBLE_EQ(model->timeline().span, 10);
    }
    FakeModel model;
    model.show(60);
    SoundTimeline view(60);
    view.start = 20;
    view.span = 10;
    model->setTimeline(view);
    model->showWholeRecording();
    EXPECT_EQ(model->timeline(), SoundTimeline(60));
}

// Each zoomIn halves the span, down to a 2 s floor: 60, 30, 15, 7.5, 3.75, then 2. Each zoomOut
// widens it again until the whole recording is shown. A recording already under 2 s stays whole.
TEST(Playback, Zooming) {
    {
        SCOPED_TRACE("repeated zooming stops at 2 s, and out again at the whole recording");
        FakeModel model;
        model.show(60);
        for (int i = 0; i < 10; ++i)
            model->zoomIn();
        EXPECT_DOUBLE_EQ(model->timeline().span, 2);
        for (int i = 0; i < 10; ++i)
            model->zoomOut();
        EXPECT_EQ(model->timeline(), SoundTimeline(60));
    }
    {
        SCOPED_TRACE("a recording under 2 s stays whole");
        FakeModel model;
        model.show(1.5);
        model->zoomIn();
        EXPECT_DOUBLE_EQ(model->timeline().span, 1.5);
    }
    {
        // Zooming is ignored in the empty phase but allowed while cleaning.
        SCOPED_TRACE("nothing in phase empty, but while cleaning");
        FakeModel model;
        model.show(60, Phase::empty());
        model->zoomIn();
        EXPECT_DOUBLE_EQ(model->timeline().span, 60);
        model->setPhase(Phase::cleaning(0.2));
        model->zoomIn();
        EXPECT_DOUBLE_EQ(model->timeline().span, 30);
    }
    {
        SCOPED_TRACE("around the playhead in view, else around the middle");
        struct Case {
            double position;
            double start;
        };
        // If the playhead is in view, it keeps its fraction of the window: 22 s sits 10% into
        // 20–40, so the new 10 s window starts at 22 − 1 = 21. If it is out of view, as at 5 s,
        // the zoom centres on the window's middle at 30 s, giving a start of 25.
        for (const Case c : {Case{22, 21}, Case{5, 25}, Case{30, 25}}) {
            FakeModel model;
            model.show(60);
            SoundTimeline view(60);
            view.start = 20;
            view.span = 20;
            model->setTimeline(view);
            model->setPosition(c.position);
            model->zoomIn();
            EXPECT_DOUBLE_EQ(model->timeline().span, 10) << c.position;
            EXPECT_DOUBLE_EQ(model->timeline().start, c.start) << c.position;
        }
    }
}

// One tick copies the player's position and peak into the model. When the player reports finished,
// the tick stops playback at the exact end and pauses the picture.
TEST(Ticker, AStepFollowsThePlayerAndSeesTheEndOnce) {
    FakeModel model;
    auto picture = std::make_shared<FakeVideoPicture>();
    model.show(60);
    SoundTimeline view(60);
    view.span = 10;
    model->setTimeline(view);
    model->setVideoPlayer(picture);
    model->togglePlayback();
    picture->completeSeeks();

    // 12 s is past the 0–10 s window, so the window turns to start at 11.5 s.
    model.player->position = 12; // past the window: it turns a page
    model.player->peak = 0.5f;
    model.clock.advance(0.033);
    model->tick();
    EXPECT_DOUBLE_EQ(model->position(), 12);
    EXPECT_DOUBLE_EQ(model->timeline().start, 11.5);
    EXPECT_FLOAT_EQ(model->meter().levelDB, LevelMeter::decibels(0.5f));

    model.player->position = 59.99;
    // A finished player at 59.99 s snaps the position to the 60 s duration.
    model.player->finished = true;
    model.clock.advance(0.033);
    model->tick();
    EXPECT_FALSE(model->isPlaying());
    EXPECT_DOUBLE_EQ(model->position(), 60);
    EXPECT_FALSE(picture->playing);

    // The next play starts from the top.
    model->togglePlayback();
    // Play from the end restarts from 0 by the rewind rule.
    EXPECT_DOUBLE_EQ(model->position(), 0);
}

// After a pause the meter decays tick by tick. Each tick until it is silent emits exactly one
// change, for the meter and nothing else, and later ticks emit nothing.
TEST(Ticker, AfterAPauseTheMeterFallsToRestAndThenNothingIsWritten) {
    FakeModel model;
    model.show(60);
    model->togglePlayback();
    model.player->peak = 1.0f;
    model.player->position = 0.5;
    model.clock.advance(0.033);
    model->tick();
    ASSERT_GT(model->meter().levelDB, -1);
    model->togglePlayback();

    QSignalSpy spy(model.model.get(), &ObservableState::changed);
    int steps = 0;
    // The cap of 1000 steps stops the loop if the meter never came to rest; the assertion after
    // the loop then fails.
    while (!model->meter().isSilent() && steps < 1000) {
        model.clock.advance(0.033);
        model->tick();
        ++steps;
    }
    ASSERT_TRUE(model->meter().isSilent());
    EXPECT_EQ(signalsFor(spy, Prop::meter), steps); // every step until rest wrote it
    EXPECT_EQ(spy.count(), steps);
    for (int i = 0; i < 60; ++i) {
        model.clock.advance(0.033);
        model->tick();
    }
    EXPECT_EQ(spy.count(), steps);
}

// 400 ticks let the meter decay to rest first, so the final tick, with the position unchanged,
// must emit nothing.
TEST(Ticker, APlayingStepWhereNothingMovedNotifiesNobody) {
    FakeModel model;
    model.show(60);
    model->togglePlayback();
    model.player->position = 3;
    model.clock.advance(0.033);
    model->tick();
    // The meter falls on its own: let it reach rest first.
    for (int i = 0; i < 400; ++i) {
        model.clock.advance(0.033);
        model->tick();
    }
    QSignalSpy spy(model.model.get(), &ObservableState::changed);
    model.clock.advance(0.033);
    model->tick();
    EXPECT_EQ(spy.count(), 0);
}

TEST(Ticker, APictureThatLagsIsCorrectedAtMostEveryPointSixSeconds) {
    FakeModel model;
    auto picture = std::make_shared<FakeVideoPicture>();
    model.show(60);
    model->setVideoPlayer(picture);
    model->audioStartOffset = 1;
    model->togglePlayback();
    picture->completeSeeks();
    picture->seeks.clear();

    auto stepWithLag = [&](double soundAt, double lag, double after) {
        model.clock.advance(after);
        model.player->position = soundAt;
        picture->time = soundAt + 1 - lag;
        model->tick();
    };
    struct Step {
        const char* name;
        double clockStep;
        double lag;
        std::size_t corrections;
    };
    const Step steps[] = {
        {"0.3 s behind: corrected at once", 0.1, 0.3, 1},
        {"in step", 0.1, 0.0, 1},
        {"0.15 s behind is within the limit", 0.1, 0.15, 1},
        {"behind again 0.4 s after the correction: waits", 0.2, 0.3, 1},
        {"0.6 s after: still waits", 0.2, 0.3, 1},
        {"past 0.6 s: corrected", 0.05, 0.3, 2},
    };
    double soundAt = 10;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        soundAt += s.clockStep;
        const std::size_t before = picture->seeks.size();
        stepWithLag(soundAt, s.lag, s.clockStep);
        EXPECT_EQ(picture->seeks.size(), s.corrections);
        // To the sound's time on the picture's clock, at the movie timescale.
        if (picture->seeks.size() > before) {
            // The correction seeks to the sound's time plus the offset, rounded to whole 1/600 s
            // steps.
            EXPECT_DOUBLE_EQ(picture->seeks.back(), std::round((soundAt + 1) * 600) / 600);
        }
    }
    // A paused picture (rate 0) is not corrected.
    picture->playing = false;
    // A paused picture is not corrected, even with a 0.5 s lag and a full second since the last
    // correction.
    stepWithLag(soundAt + 1, 0.5, 1);
    EXPECT_EQ(picture->seeks.size(), 2u);
}

// Play seeks the picture to position + offset (3 + 0.25 = 3.25) without starting it. The completed
// seek starts the picture only if playback is still on when it lands.
TEST(Ticker, ThePictureStartsOnlyOnceItsSeekIsDoneAndStillPlaying) {
    for (bool pausedMeanwhile : {false, true}) {
        SCOPED_TRACE(pausedMeanwhile ? "paused before the frame was ready" : "still playing");
        FakeModel model;
        auto picture = std::make_shared<FakeVideoPicture>();
        model.show(60);
        model->setVideoPlayer(picture);
        model->audioStartOffset = 0.25;
        model->setPosition(3);
        model->togglePlayback();
        ASSERT_EQ(picture->seeks, std::vector<double>{3.25});
        EXPECT_FALSE(picture->playing);
        if (pausedMeanwhile) model->togglePlayback();
        picture->completeSeeks();
        EXPECT_EQ(picture->playing, !pausedMeanwhile);
    }
    // A model gone before the frame is ready starts nothing.
    auto picture = std::make_shared<FakeVideoPicture>();
    {
        FakeModel model;
        model.show(60);
        model->setVideoPlayer(picture);
        model->togglePlayback();
    }
    // The picture outlives its model here, and a seek completing after the model is gone must not
    // start it.
    picture->completeSeeks();
    EXPECT_FALSE(picture->playing);
}

// A seek right after Play replaces the start's pending picture seek. Once the seek completes, 60
// ticks of 1/30 s each give 2 s of play, and the sound must sit at soundFrom + 2. The picture must
// stay within pictureDriftLimit of sound + 0.25 and still be moving.
TEST(Ticker, ASeekRightAfterPlayStillStartsThePictureWhereTheSeekLanded) {
    // Play, then at once a key or a click: the picture drops the start's seek for the newer one.
    struct Case {
        const char* name;
        std::function<void(OskelModel&)> seek;
        double soundFrom;
    };
    const Case cases[] = {
        {"5 s on (the right arrow)", [](OskelModel& m) { m.jumpToSeconds(m.position() + 5); }, 5},
        {"to the start (Home)", [](OskelModel& m) { m.jumpToSeconds(0); }, 0},
        {"a click on the waveform", [](OskelModel& m) { m.seekToSeconds(5); }, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        auto picture = std::make_shared<FakeVideoPicture>();
        model.show(10);
        model->setVideoPlayer(picture);
        model->audioStartOffset = 0.25;
        // The Home case starts from 3 s, so jumping to 0 is a real move away from the start
        // position.
        if (c.soundFrom == 0) model->setPosition(3);
        model->togglePlayback();
        c.seek(*model.model);
        picture->completeSeeks();
        EXPECT_TRUE(picture->playing);

        // Two seconds of playing, a tick at a time.
        for (int i = 0; i < 60; ++i) {
            model.player->position += 1.0 / 30;
            picture->advance(1.0 / 30);
            model.clock.advance(1.0 / 30);
            model->tick();
        }
        EXPECT_NEAR(model->position(), c.soundFrom + 2, 1e-9);
        EXPECT_NEAR(picture->currentTime(), c.soundFrom + 2 + 0.25, OskelModel::pictureDriftLimit);
        EXPECT_GT(picture->rate(), 0);
    }
}

// Runs the real ticker with a 5 ms period. A second startTicker replaces the first. After
// cancelTicker, 50 ms pass with the player at 8 s while the model stays at 7.
TEST(Ticker, StepsRunUntilCancelled) {
    ModelTiming timing;
    timing.tickerPeriod = std::chrono::milliseconds(5);
    FakeModel model(timing);
    model.show(60);
    model->togglePlayback();
    model->startTicker();
    model->startTicker(); // replaces the running one
    model.player->position = 7;
    ASSERT_TRUE(waitFor([&] { return model->position() == 7; }));

    model->cancelTicker();
    EXPECT_FALSE(model->tickerRunning());
    model.player->position = 8;
    QTest::qWait(50);
    EXPECT_DOUBLE_EQ(model->position(), 7);
}
